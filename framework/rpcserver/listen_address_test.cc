/*
 * Checks which listen addresses are accepted, how they are rewritten for gRPC, and the exact
 * wording of each refusal, then probes a port that is really taken and later freed.
 */
#include "framework/rpcserver/listen_address.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/process.h"

namespace framework::rpcserver {
namespace {

TEST(ListenAddressTest, TcpHostAndPortOnly) {
  struct Case {
    std::string text;
    std::string grpc;  // empty: refused with `why`
    std::string why;
  };
  // The port limit is tested on both sides, 65535 and 65536. A colon with nothing after it counts
  // as a bad port, while no colon at all counts as a missing one.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", ""},
      {":8080", "[::]:8080", ""},
      {"localhost:0", "localhost:0", ""},
      {"[::1]:65535", "[::1]:65535", ""},
      {"127.0.0.1:99999", "", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:", "", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:-1", "", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:http", "", "the port must be a number from 0 to 65535"},
      {"127.0.0.1", "", "the port is missing (host:port)"},
      {"", "", "the port is missing (host:port)"},
      {"unix:/tmp/action.sock", "", "only a TCP address, host:port, can be served"},
      {"::1:8080", "", "an IPv6 host goes in brackets, as [::1]:port"},
      {"[::1]8080", "", "an IPv6 host in brackets is followed by :port"},
  };
  for (const auto& c : cases) {
    Result<ListenAddress> address = ParseListenAddress(c.text);
    if (c.grpc.empty()) {
      // Asserted, not expected, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(address.ok()) << c.text;
      EXPECT_EQ(address.error().Text(), "cannot listen on \"" + c.text + "\": " + c.why);
    } else {
      ASSERT_TRUE(address.ok()) << c.text << ": " << address.error().Text();
      EXPECT_EQ(address.value().grpc, c.grpc);
    }
  }
}

// The listener is held by pointer so that it can be dropped halfway: the same address must fail
// while it lives and succeed afterwards.
TEST(ListenAddressTest, ProbeNamesTheSystemsReason) {
  auto taken = std::make_unique<testing_support::LoopbackListener>();
  // With port 0 the probe would bind to some free port and succeed, so the test would prove
  // nothing.
  ASSERT_NE(taken->Port(), 0);
  const std::string text = "127.0.0.1:" + std::to_string(taken->Port());

  Result<ListenAddress> address = ParseListenAddress(text);
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(ProbeListen(text, address.value()).Text(),
            "cannot listen on \"" + text + "\": Address already in use");
  taken.reset();
  EXPECT_TRUE(ProbeListen(text, address.value()).ok());
}

}  // namespace
}  // namespace framework::rpcserver
