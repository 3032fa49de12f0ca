// A real server of testing/ shared by the tests of one suite: started in the suite's
// SetUpTestSuite, deleted in its TearDownTestSuite.
// Thread-safety: for a suite's set-up, which gtest runs on one thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "framework/core/error.h"

namespace testing_support {

// The server that `started` holds, now owned by the suite; null, with the failure reported to the
// suite, when it did not start.
template <typename Server>
Server* KeptForSuite(framework::Result<std::unique_ptr<Server>> started) {
  if (!started.ok()) {
    ADD_FAILURE() << started.error().Text();
    return nullptr;
  }
  return std::move(started).value().release();
}

}  // namespace testing_support
