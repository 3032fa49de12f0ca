/*
 * Runs the client against a live cluster and checks it by asking the cluster's nodes directly, so
 * that what the client claims is compared with what a node holds or answers. The fixture gets a
 * cluster shared between tests and each test builds its own client with a single seed address. The
 * migration test leaves its slot on another node, so a test has to look up a slot's owner through
 * the cluster and may not count on a fixed layout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/redis/client.h"
#include "framework/redis/slots.h"
#include "testing/redis.h"

namespace framework::redis {
namespace {

class ClusterTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use cluster_ without a null
  // check.
  void SetUp() override {
    auto shared = testing_support::SharedRedisCluster();
    ASSERT_TRUE(shared.ok()) << shared.error().Text();
    cluster_ = shared.value();
  }

  // A client that knows the first node only.
  std::unique_ptr<Client> NewClient() const {
    config::RedisNodeConf conf;
    conf.Host = cluster_->Nodes().front()->Address();
    conf.Type = "cluster";
    conf.NonBlock = false;
    conf.PingTimeout = std::chrono::seconds(5);
    auto client = Client::New(conf);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    // ASSERT_ macros work only in functions that return void, so a failure is recorded with
    // EXPECT_ and null is returned; the caller must check for it.
    return client.ok() ? std::move(client).value() : nullptr;
  }

  static std::string Run(const testing_support::RedisServer& node,
                         const std::vector<std::string>& command) {
    auto out = node.Cli(command);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    // Trailing newlines are cut so that callers can compare with a bare "OK" or pass a node id on
    // as an argument.
    std::string text = out.ok() ? out.value() : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  testing_support::RedisCluster* cluster_ = nullptr;
};

TEST_F(ClusterTest, KeysHashToTheSlotsTheClusterUses) {
  // The braces cover the hash tag rules: both user1000 keys hash only "user1000", "foo{}{bar}" has
  // an empty first tag and is hashed whole, and "foo{{bar}}zap" hashes "{bar". The last key has
  // bytes above 0x7f, which would hash differently if read as signed.
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "auth:tokens",
                                         "{user1000}.following",
                                         "{user1000}.followers",
                                         "foo{}{bar}",
                                         "foo{{bar}}zap",
                                         "{}x",
                                         "x{y",
                                         "\xff\xfe binary"};
  for (const std::string& key : keys) {
    auto expected = cluster_->KeySlot(key);
    ASSERT_TRUE(expected.ok()) << expected.error().Text();
    EXPECT_EQ(KeySlot(key), expected.value()) << key;
  }
}

TEST_F(ClusterTest, EveryNodesKeysAreReachedThroughOneSeed) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const CallContext ctx = CallContext::Background();
  // Records which nodes owned a key. If the keys all fell on the seed node, the checks in the loop
  // would pass without a second node being reached.
  std::vector<bool> node_used(cluster_->Nodes().size(), false);
  for (int i = 0; i < 30; ++i) {
    const std::string key = "spread:" + std::to_string(i);
    ASSERT_TRUE(client->Do(ctx, {"HSET", key, "app", key}).ok()) << key;
    const testing_support::RedisServer* owner = cluster_->OwnerOf(KeySlot(key));
    ASSERT_NE(owner, nullptr);
    for (size_t n = 0; n < node_used.size(); ++n) {
      if (cluster_->Nodes()[n].get() == owner) node_used[n] = true;
    }
    EXPECT_EQ(Run(*owner, {"HGET", key, "app"}), key) << "stored on the slot's owner";
    auto got = client->Hget(ctx, key, "app");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), key);
  }
  EXPECT_EQ(node_used, std::vector<bool>(node_used.size(), true));
}

TEST_F(ClusterTest, ASlotMovedAwayIsFollowedDuringAndAfterItsMigration) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const CallContext ctx = CallContext::Background();
  const std::string key = "migrating:app-tokens";
  const uint16_t slot = KeySlot(key);
  ASSERT_TRUE(client->Do(ctx, {"HSET", key, "app", "secret"}).ok());
  // The client has read the table; the slot now leaves its owner for another node.
  const testing_support::RedisServer* source = cluster_->OwnerOf(slot);
  ASSERT_NE(source, nullptr);
  const testing_support::RedisServer* target = nullptr;
  // Takes the last node that is not the source, so the cluster needs at least two nodes.
  for (const auto& node : cluster_->Nodes()) {
    if (node.get() != source) target = node.get();
  }
  const std::string source_id = Run(*source, {"CLUSTER", "MYID"});
  const std::string target_id = Run(*target, {"CLUSTER", "MYID"});
  const std::string slot_text = std::to_string(slot);
  // The target must be importing before the source is migrating; otherwise the source could send a
  // caller on with ASK to a node that does not yet accept the slot.
  EXPECT_EQ(Run(*target, {"CLUSTER", "SETSLOT", slot_text, "IMPORTING", source_id}), "OK");
  EXPECT_EQ(Run(*source, {"CLUSTER", "SETSLOT", slot_text, "MIGRATING", target_id}), "OK");
  // Only the key moves here. The source stays the slot's owner until the SETSLOT NODE commands
  // below.
  EXPECT_EQ(Run(*source, {"MIGRATE", "127.0.0.1", std::to_string(target->Port()), "", "0", "5000",
                          "KEYS", key}),
            "OK");

  // Mid-migration the old owner answers ASK for a key it no longer has.
  EXPECT_EQ(Run(*source, {"HGET", key, "app"}).rfind("ASK ", 0), 0u);
  // The target serves a slot it is importing only after ASKING, so this read succeeds only if the
  // client handles ASK and does not merely repeat the command elsewhere.
  auto during = client->Hget(ctx, key, "app");
  ASSERT_TRUE(during.ok()) << during.error().Text();
  EXPECT_EQ(during.value(), "secret");

  for (const auto& node : cluster_->Nodes()) {
    EXPECT_EQ(Run(*node, {"CLUSTER", "SETSLOT", slot_text, "NODE", target_id}), "OK");
  }
  // Now it answers MOVED, and the client still holds the old table.
  EXPECT_EQ(Run(*source, {"HGET", key, "app"}).rfind("MOVED ", 0), 0u);
  // The first read has to get past the MOVED answer; the second shows that the client still works
  // after whatever the first did to its table.
  for (int i = 0; i < 2; ++i) {
    auto after = client->Hget(ctx, key, "app");
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(after.value(), "secret");
  }
}

}  // namespace
}  // namespace framework::redis
