#include "framework/rpcserver/authenticator.h"

#include <grpcpp/support/status_code_enum.h>

#include <utility>

namespace framework::rpcserver {
namespace {

// The first value of `key` in the caller's metadata, without copying; null when there is none.
const std::string* FirstValue(const CallContext::Metadata& metadata, const std::string& key) {
  auto found = metadata.lower_bound(key);
  return found != metadata.end() && found->first == key ? &found->second : nullptr;
}

}  // namespace

bool TokensEqual(std::string_view presented, std::string_view expected) {
  if (expected.empty()) return presented.empty();
  // Every byte of `presented` is compared, against `expected` repeated, so that the time spent
  // tells nothing of where the two first differ or of how long `expected` is.
  unsigned char difference = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}

Authenticator::Authenticator(std::unique_ptr<redis::Client> client, std::string key, bool strict,
                             std::unique_ptr<TokenCache> cache)
    : client_(std::move(client)), key_(std::move(key)), strict_(strict), cache_(std::move(cache)) {}

Result<std::unique_ptr<Authenticator>> Authenticator::New(const config::RedisConf& conf,
                                                          bool strict,
                                                          redis::Client::Options options) {
  auto client = redis::Client::New(conf, std::move(options));
  if (!client.ok()) return client.error();
  auto cache = TokenCache::Start({});
  if (!cache.ok()) return cache.error();
  return std::make_unique<Authenticator>(std::move(client).value(), conf.Key, strict,
                                         std::move(cache).value());
}

Error Authenticator::Check(const CallContext& ctx) const {
  static const std::string kApp = "app";
  static const std::string kToken = "token";
  const std::string* app = FirstValue(ctx.IncomingMetadata(), kApp);
  const std::string* token = FirstValue(ctx.IncomingMetadata(), kToken);
  if (app == nullptr || token == nullptr || app->empty() || token->empty()) {
    return Error::WithCode(grpc::StatusCode::UNAUTHENTICATED, "app/token required");
  }
  Result<std::string> expected =
      cache_->Take(*app, [&] { return client_->Hget(CallContext::Background(), key_, *app); });
  if (!expected.ok()) {
    if (strict_) {
      return Error::Wrap(expected.error(), expected.error().Text(), grpc::StatusCode::INTERNAL);
    }
    return Error::WithCode(grpc::StatusCode::UNAUTHENTICATED, "access denied");
  }
  if (!TokensEqual(*token, expected.value())) {
    return Error::WithCode(grpc::StatusCode::UNAUTHENTICATED, "access denied");
  }
  return {};
}

}  // namespace framework::rpcserver
