// The matrix library's buffers come straight from the heap that AddressSanitizer watches, so a
// write just before a buffer's first element is reported as the fault it is. Meaningful only
// in the sanitizer build; elsewhere the test is skipped.

#include <armadillo>

#include <gtest/gtest.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MATRIX_BUFFERS_WATCHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MATRIX_BUFFERS_WATCHED 1
#endif
#endif

namespace {

#if defined(MATRIX_BUFFERS_WATCHED)
// Writes `before` floats in front of element 0 of a matrix large enough to live on the heap.
void writeBeforeFirstElement(std::ptrdiff_t before) {
  arma::Mat<float> values(8, 64, arma::fill::zeros);
  float* volatile first = values.memptr();
  for (std::ptrdiff_t offset = 1; offset <= before; ++offset) first[-offset] = 1.0f;
}
#endif

TEST(MatrixBufferSanitizerDeathTest, AnUnderflowOfAMatrixBufferIsReported) {
#if defined(MATRIX_BUFFERS_WATCHED)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::ptrdiff_t before : {1, 8}) {
    SCOPED_TRACE(before);
    EXPECT_DEATH(writeBeforeFirstElement(before), "heap-buffer-overflow");
  }
#else
  GTEST_SKIP() << "needs the AddressSanitizer build";
#endif
}

}  // namespace
