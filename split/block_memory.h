#pragma once
// Where the matrix library's buffers come from (it is configured to call these two for every
// matrix, column and row it allocates; see CMakeLists.txt).
//
// Large buffers get their own pages from the system, present from the start (they are filled
// at once), and give them back when released, so
// their placement does not depend on what the process allocated before, and the memory a
// sweep or a training holds at any time is that of the buffers alive then. Small buffers come
// from the heap. Every buffer starts blockHeader bytes into its block, where its block's size
// is kept, so it stays 32-byte aligned. A null result means that no memory could be had.

#include <cstddef>

namespace block_memory {

void* acquire(std::size_t bytes);
// Takes what acquire returned, or null.
void release(void* memory);
// Whether a block of `bytes` could be had now; its pages are neither touched nor kept.
bool available(std::size_t bytes);

}  // namespace block_memory
