#pragma once
// Where the matrix library's buffers come from (it is configured to call these two for every
// matrix, column and row it allocates; see CMakeLists.txt).
//
// While an OwnPages scope is alive on a thread, the large buffers that thread acquires get
// their own pages from the system, present from the start (they are filled at once), and give
// them back when released, so their placement does not depend on what the process allocated
// before, and the memory a sweep holds at any time is that of the buffers alive then. Every
// other buffer comes from the heap, whose reuse of freed blocks spares a repeated training the
// cost of fresh pages. Every buffer starts blockHeader bytes into its block, where the block's
// size and where it came from are kept, so it stays 32-byte aligned and may be released on any
// thread, inside a scope or not. A null result means that no memory could be had.

#include <cstddef>

namespace block_memory {

void* acquire(std::size_t bytes);
// Takes what acquire returned, or null.
void release(void* memory);
// Whether a block of `bytes` could be had now; its pages are neither touched nor kept.
bool available(std::size_t bytes);

// Scopes nest; each lasts as long as the object.
class OwnPages {
 public:
  OwnPages();
  ~OwnPages();
  OwnPages(const OwnPages&) = delete;
  OwnPages& operator=(const OwnPages&) = delete;
};

}  // namespace block_memory
