/*
 * Checks that block_memory::acquire returns writable, 32-byte-aligned blocks from one byte up to 5
 * MiB, both with and without an OwnPages object alive, and that release accepts null and any
 * block, including blocks from scopes that have already ended. It also checks that a request near
 * the size_t limit fails while available(64 MiB) holds, and that Armadillo matrices built inside a
 * scope keep their copy semantics.
 */
#include "split/block_memory.h"

#include <gtest/gtest.h>

#include <armadillo>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

// Records a failure and returns null instead of writing through a null block; the final-byte check
// shows the whole requested length is writable.
void* writtenBlock(size_t bytes) {
  void* memory = block_memory::acquire(bytes);
  EXPECT_NE(memory, nullptr);
  if (memory == nullptr) return nullptr;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 32, 0u);
  std::memset(memory, 0xAB, bytes);
  EXPECT_EQ(static_cast<unsigned char*>(memory)[bytes - 1], 0xABu);
  return memory;
}

// The sizes run from one byte to 5 << 20 = 5242880 bytes, with 1000 and 128 << 10 = 131072 between
// them.
const std::vector<size_t> kBlockSizes{size_t{1}, size_t{1000}, size_t{128} << 10, size_t{5} << 20};

TEST(BlockMemory, SmallAndLargeBlocksAreAlignedWritableAndReleased) {
  for (const bool inScope : {false, true}) {
    for (const size_t bytes : kBlockSizes) {
      SCOPED_TRACE(testing::Message() << bytes << (inScope ? " in a scope" : ""));
      std::optional<block_memory::OwnPages> scope;
      if (inScope) scope.emplace();
      block_memory::release(writtenBlock(bytes));
    }
  }
  block_memory::release(nullptr);
}

TEST(BlockMemory, ABlockIsReleasedWhereverItCameFrom) {
  std::vector<void*> fromScope;
  {
    // Two nested scopes are alive while the blocks are acquired, and both end at the closing
    // brace, before any block is released.
    const block_memory::OwnPages outer;
    const block_memory::OwnPages nested;
    for (const size_t bytes : kBlockSizes) fromScope.push_back(writtenBlock(bytes));
  }
  std::vector<void*> fromHeap;
  for (const size_t bytes : kBlockSizes) fromHeap.push_back(writtenBlock(bytes));
  // A fresh scope is alive while the blocks from the ended scopes and the plain heap blocks are
  // released.
  const block_memory::OwnPages scope;
  for (void* memory : fromScope) block_memory::release(memory);
  for (void* memory : fromHeap) block_memory::release(memory);
}

TEST(BlockMemory, ARequestBeyondAnyMemoryGetsNullAndIsNotAvailable) {
  // Asks for max - 8 bytes, which no system can supply, so acquire must report failure by
  // returning null.
  EXPECT_EQ(block_memory::acquire(std::numeric_limits<size_t>::max() - 8), nullptr);
  EXPECT_FALSE(block_memory::available(std::numeric_limits<size_t>::max() - 8));
  EXPECT_TRUE(block_memory::available(size_t{64} << 20));
}

TEST(BlockMemory, MatricesLiveInItsBlocks) {
  const block_memory::OwnPages scope;
  arma::Mat<float> large(100, 5000, arma::fill::ones);  // 2 MB: its own pages
  arma::Mat<float> copy = large;
  copy(99, 4999) = 3.0f;
  EXPECT_EQ(arma::accu(large), 500000.0f);
  EXPECT_EQ(arma::accu(copy), 500002.0f);
}

}  // namespace
