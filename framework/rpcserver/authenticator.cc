#include "framework/rpcserver/authenticator.h"

#include <grpcpp/support/status_code_enum.h>

#include <utility>

namespace framework::rpcserver {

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
  const std::vector<std::string> apps = ctx.MetadataValues("app");
  const std::vector<std::string> tokens = ctx.MetadataValues("token");
  if (apps.empty() || tokens.empty() || apps.front().empty() || tokens.front().empty()) {
    return Error::WithCode(grpc::StatusCode::UNAUTHENTICATED, "app/token required");
  }
  const std::string& app = apps.front();
  Result<std::string> expected =
      cache_->Take(app, [&] { return client_->Hget(CallContext::Background(), key_, app); });
  if (!expected.ok()) {
    if (strict_) {
      return Error::Wrap(expected.error(), expected.error().Text(), grpc::StatusCode::INTERNAL);
    }
    return Error::WithCode(grpc::StatusCode::UNAUTHENTICATED, "access denied");
  }
  if (!TokensEqual(tokens.front(), expected.value())) {
    return Error::WithCode(grpc::StatusCode::UNAUTHENTICATED, "access denied");
  }
  return {};
}

}  // namespace framework::rpcserver
