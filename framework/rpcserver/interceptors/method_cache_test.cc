#include "framework/rpcserver/interceptors/method_cache.h"

#include <gtest/gtest.h>

namespace framework::rpcserver::interceptors {
namespace {

TEST(MethodCacheTest, OneValuePerMethodWhicheverCopyAsks) {
  const MethodCache<int> prototype;
  int made = 0;
  const auto make = [&made] { return ++made; };
  // As the dispatcher composes them: a copy for each method.
  const MethodCache<int> first(prototype);
  const MethodCache<int> second(prototype);
  EXPECT_EQ(first.Get("/s/A", make), 1);
  EXPECT_EQ(first.Get("/s/A", make), 1);
  EXPECT_EQ(second.Get("/s/B", make), 2);
  // A copy asked for another method than its own gives that method's value.
  EXPECT_EQ(first.Get("/s/B", make), 2);
  EXPECT_EQ(second.Get("/s/A", make), 1);
  const MethodCache<int> later(first);
  EXPECT_EQ(later.Get("/s/B", make), 2);
  EXPECT_EQ(made, 2) << "each method's value is made once";
}

}  // namespace
}  // namespace framework::rpcserver::interceptors
