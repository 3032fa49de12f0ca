/*
 * Throws four kinds of value and checks the error that the two panic functions together make of
 * each.
 */
#include "framework/rpcserver/panic.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace framework::rpcserver {
namespace {

TEST(PanicTest, AnyThrownValueBecomesInternalPanicWithItsText) {
  struct Case {
    std::function<void()> thrower;
    std::string answer;
  };
  // The int and the std::string do not derive from std::exception, so their values are not shown
  // in the answer.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "panic: boom"},
      {[] { throw std::out_of_range("index 7"); }, "panic: index 7"},
      {[] { throw 42; }, "panic: unknown exception"},
      {[] { throw std::string("not an exception type"); }, "panic: unknown exception"},
  };
  for (const Case& c : cases) {
    Error error;
    try {
      c.thrower();
    } catch (...) {
      error = PanicError(CurrentExceptionText());
    }
    // A missing code compares as -1, which is no gRPC status, so the check fails cleanly.
    EXPECT_EQ(error.Code().value_or(-1), grpc::StatusCode::INTERNAL) << c.answer;
    EXPECT_EQ(error.Text(), c.answer);
  }
}

}  // namespace
}  // namespace framework::rpcserver
