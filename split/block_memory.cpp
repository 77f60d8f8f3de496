/*
 * Each buffer is handed out 32 bytes into a raw block whose head holds a BlockRecord with the
 * block's full size and whether it was mapped. acquire maps fresh, pre-populated pages only when
 * the calling thread has a live OwnPages scope and the block is at least 128 KiB; otherwise it
 * takes 32-byte-aligned heap memory. release reads the record back, so it needs no scope and can
 * run on any thread. available probes with a throwaway mapping or allocation that it frees at
 * once.
 */
#include "split/block_memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__unix__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define BLOCK_MEMORY_MAPS_PAGES 1
#endif

namespace block_memory {
namespace {

constexpr std::size_t blockHeader = 32;
// The heap's own default point for mapping a block: below it the pages are worth sharing.
constexpr std::size_t mappedMinimum = std::size_t{128} << 10;

// Counts the live OwnPages scopes on this thread; nested scopes add up, and mapping stays on until
// the count returns to zero.
thread_local unsigned ownPagesScopes = 0;

// What a block's header keeps.
struct BlockRecord {
  std::size_t blockBytes;
  bool mapped;
};

bool mapsPages(std::size_t blockBytes) {
#if defined(BLOCK_MEMORY_MAPS_PAGES)
  return ownPagesScopes > 0 && blockBytes >= mappedMinimum;
#else
  // Under the address sanitizer every block stays on the heap it watches.
  static_cast<void>(blockBytes);
  return false;
#endif
}

}  // namespace

void* acquire(std::size_t bytes) {
  // Capping the request at half of size_t keeps bytes + blockHeader from wrapping around.
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
  static_assert(sizeof(BlockRecord) <= blockHeader, "the header keeps the record");
  // The threshold is tested on the size with its header: a request of 131040 bytes becomes 131072
  // and is mapped.
  const BlockRecord record{bytes + blockHeader, mapsPages(bytes + blockHeader)};
  const std::size_t blockBytes = record.blockBytes;
  void* block = nullptr;
  if (record.mapped) {
#if defined(BLOCK_MEMORY_MAPS_PAGES)
    block = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) return nullptr;
#endif
  } else if (posix_memalign(&block, blockHeader, blockBytes) != 0) {
    return nullptr;
  }
  std::memcpy(block, &record, sizeof record);
  return static_cast<char*>(block) + blockHeader;
}

void release(void* memory) {
  if (memory == nullptr) return;
  void* block = static_cast<char*>(memory) - blockHeader;
  BlockRecord record{};
  std::memcpy(&record, block, sizeof record);
  if (record.mapped) {
#if defined(BLOCK_MEMORY_MAPS_PAGES)
    munmap(block, record.blockBytes);
#endif
    return;
  }
  std::free(block);
}

bool available(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) return false;
#if defined(BLOCK_MEMORY_MAPS_PAGES)
  // One extra byte means a zero-byte query still asks for a real, non-empty mapping; without
  // MAP_POPULATE its pages are never touched.
  void* block = mmap(nullptr, bytes + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  munmap(block, bytes + 1);
  return true;
#else
  void* block = std::malloc(bytes + 1);
  std::free(block);
  return block != nullptr;
#endif
}

OwnPages::OwnPages() { ++ownPagesScopes; }

OwnPages::~OwnPages() { --ownPagesScopes; }

}  // namespace block_memory
