#include "framework/rpcserver/listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace framework::rpcserver {
namespace {

TEST(ListenAddressTest, TcpHostAndPortOnly) {
  struct Case {
    std::string text;
    std::string grpc;  // empty: refused with `why`
    std::string why;
  };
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
      ASSERT_FALSE(address.ok()) << c.text;
      EXPECT_EQ(address.error().Text(), "cannot listen on \"" + c.text + "\": " + c.why);
    } else {
      ASSERT_TRUE(address.ok()) << c.text << ": " << address.error().Text();
      EXPECT_EQ(address.value().grpc, c.grpc);
    }
  }
}

TEST(ListenAddressTest, ProbeNamesTheSystemsReason) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string text = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Result<ListenAddress> address = ParseListenAddress(text);
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(ProbeListen(text, address.value()).Text(),
            "cannot listen on \"" + text + "\": Address already in use");
  close(taken);
  EXPECT_TRUE(ProbeListen(text, address.value()).ok());
}

}  // namespace
}  // namespace framework::rpcserver
