// The published address and the versions the client takes; no server needed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/registry/address.h"
#include "framework/registry/etcd_client.h"

namespace framework::registry {
namespace {

TEST(PublishedAddressTest, OnlyAMissingOrWildcardHostIsReplaced) {
  const struct {
    const char* listen_on;
    const char* local;  // the machine's address as found
    const char* published;
  } cases[] = {
      {"0.0.0.0:8080", "10.1.2.3", "10.1.2.3:8080"},
      {":8080", "10.1.2.3", "10.1.2.3:8080"},
      {"0.0.0.0:8080", "", "0.0.0.0:8080"},
      {":8080", "", ":8080"},
      {"127.0.0.1:8080", "10.1.2.3", "127.0.0.1:8080"},
      {"rpc.example.internal:8080", "10.1.2.3", "rpc.example.internal:8080"},
      // Every field after the first is kept, whatever it holds.
      {"0.0.0.0:8080:extra", "10.1.2.3", "10.1.2.3:8080:extra"},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const std::string published = PublishedAddress(c.listen_on, [&] {
      ++asked;
      return std::string(c.local);
    });
    EXPECT_EQ(published, c.published) << c.listen_on << " with " << c.local;
    // The machine's address is looked up only for a host that needs replacing.
    const std::string listen_on = c.listen_on;
    EXPECT_EQ(asked, listen_on.rfind("0.0.0.0:", 0) == 0 || listen_on[0] == ':' ? 1 : 0)
        << c.listen_on;
  }
}

TEST(PublishedAddressTest, PodIpComesFirstThenTheFirstInterface) {
  ASSERT_EQ(setenv("POD_IP", "10.1.2.3", 1), 0);
  EXPECT_EQ(PublishedAddress("0.0.0.0:8080"), "10.1.2.3:8080");
  EXPECT_EQ(PublishedAddress("127.0.0.1:8080"), "127.0.0.1:8080");

  ASSERT_EQ(unsetenv("POD_IP"), 0);
  const std::string interface = FirstInterfaceIPv4();
  EXPECT_EQ(PublishedAddress("0.0.0.0:8080"),
            (interface.empty() ? "0.0.0.0" : interface) + ":8080");
  if (!interface.empty()) {
    EXPECT_NE(interface.rfind("127.", 0), 0u) << interface;
    EXPECT_EQ(interface.find(':'), std::string::npos) << interface;
  }
}

TEST(SupportedVersionTest, ClustersFromThreeTwoOnAreTaken) {
  const struct {
    const char* version;
    bool supported;
  } cases[] = {
      {"3.2.0", true},   {"3.4.23", true}, {"3.10.1", true}, {"4.0.0", true},
      {"3.1.20", false}, {"2.3.8", false}, {"", false},      {"three", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportedVersion(c.version), c.supported) << c.version;
}

}  // namespace
}  // namespace framework::registry
