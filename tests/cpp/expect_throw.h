#pragma once
// Test helper shared by the C++ suites: a call must throw an exception of type E (or derived)
// whose message is exactly the expected text.
#include <gtest/gtest.h>

#include <exception>
#include <string>

template <class E = std::exception, class Call>
void expectThrowsWithMessage(Call&& call, const std::string& message) {
  try {
    call();
  } catch (const std::exception& error) {
    EXPECT_NE(dynamic_cast<const E*>(&error), nullptr)
        << "wrong exception type, message: " << error.what();
    EXPECT_EQ(std::string(error.what()), message);
    return;
  }
  ADD_FAILURE() << "expected an exception with message: " << message;
}
