#include "tao/sweep_memory.h"

#include <cstdlib>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

namespace tao {
namespace {

// A node that at least 1 / largeNodeFraction of the columns reach gives freed pages back after
// its visit.
constexpr size_t largeNodeFraction = 8;
// About what one candidate's training buffers take per care column (the sort's records and
// order, the sorted values, weights and labels): between the trainings of a node, freed pages
// go back when those buffers come to an eighth of X or more. With many features X dwarfs them,
// and giving pages back before every one of the many trainings would cost more in fresh pages
// than it spares.
constexpr size_t candidateBytesPerColumn = 64;
constexpr size_t candidateShareOfX = 8;
// Handing pages back walks the whole heap of the process, whatever the size of the node, so it
// is done only where a node's buffers are large in absolute terms too: on small data it would
// cost more than the sweep itself.
constexpr size_t minimumReleaseBytes = size_t{1} << 20;

bool largeEnough(size_t reached) {
  return reached * candidateBytesPerColumn >= minimumReleaseBytes;
}

void returnFreedPages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

SweepMemory::~SweepMemory() {
  if (largeEnough(columns)) returnFreedPages();
}

void SweepMemory::betweenTrainings(size_t reached) const {
  if (largeEnough(reached) && reached * candidateBytesPerColumn * candidateShareOfX >= bytesOfX) {
    returnFreedPages();
  }
}

void SweepMemory::afterVisit(size_t reached) const {
  if (largeEnough(reached) && reached * largeNodeFraction >= columns) returnFreedPages();
}

bool SweepMemory::roomFor(size_t bytes) {
  if (bytes >= std::numeric_limits<size_t>::max() / 2) return false;
#if defined(__unix__) || defined(__APPLE__)
  void* pages =
      mmap(nullptr, bytes + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return false;
  munmap(pages, bytes + 1);
  return true;
#else
  void* block = std::malloc(bytes + 1);
  std::free(block);
  return block != nullptr;
#endif
}

}  // namespace tao
