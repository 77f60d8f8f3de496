#include "split/block_memory.h"

#include <gtest/gtest.h>

#include <armadillo>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(BlockMemory, SmallAndLargeBlocksAreAlignedWritableAndReleased) {
  for (const size_t bytes : {size_t{1}, size_t{1000}, size_t{128} << 10, size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    void* memory = block_memory::acquire(bytes);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 32, 0u);
    std::memset(memory, 0xAB, bytes);
    EXPECT_EQ(static_cast<unsigned char*>(memory)[bytes - 1], 0xABu);
    block_memory::release(memory);
  }
  block_memory::release(nullptr);
}

TEST(BlockMemory, ARequestBeyondAnyMemoryGetsNullAndIsNotAvailable) {
  EXPECT_EQ(block_memory::acquire(std::numeric_limits<size_t>::max() - 8), nullptr);
  EXPECT_FALSE(block_memory::available(std::numeric_limits<size_t>::max() - 8));
  EXPECT_TRUE(block_memory::available(size_t{64} << 20));
}

TEST(BlockMemory, MatricesLiveInItsBlocks) {
  arma::Mat<float> large(100, 5000, arma::fill::ones);  // 2 MB: its own pages
  arma::Mat<float> copy = large;
  copy(99, 4999) = 3.0f;
  EXPECT_EQ(arma::accu(large), 500000.0f);
  EXPECT_EQ(arma::accu(copy), 500002.0f);
}

}  // namespace
