// Authenticator: decides whether a caller may call, from its "app" and "token" metadata and the
// tokens stored in a Redis hash.
//
// The expected token of an application is the field named after it in the hash `key`, read with
// HGET without the call's time limit (the Redis client's own limits bound it) and kept in the
// token cache. Outcomes, as the status errors callers receive:
//   - no "app" or "token" value, or an empty first one: Unauthenticated "app/token required";
//   - the lookup failed (Redis unreachable, the field absent as "redis: nil", ...): in strict
//     mode Internal with the lookup error's text, otherwise Unauthenticated "access denied";
//   - the token differs from the expected one: Unauthenticated "access denied".
// Tokens are compared in constant time for a given length, and neither a token nor the Redis
// password is ever logged or put in an error.
// Thread-safety: Check from any number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "framework/config/redis_conf.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/redis/client.h"
#include "framework/rpcserver/token_cache.h"

namespace framework::rpcserver {

class Authenticator {
 public:
  Authenticator(std::unique_ptr<redis::Client> client, std::string key, bool strict,
                std::unique_ptr<TokenCache> cache);

  // The authenticator of the server's settings: the Redis client (which pings at creation when
  // NonBlock is false) and a token cache with its task.
  static Result<std::unique_ptr<Authenticator>> New(const config::RedisConf& conf, bool strict,
                                                    redis::Client::Options options);

  // Empty when the call's caller may call; otherwise the error to answer with.
  Error Check(const CallContext& ctx) const;

  // How the Redis lookups went (operations page).
  redis::Client::Status RedisStatus() const { return client_->CurrentStatus(); }

 private:
  std::unique_ptr<redis::Client> client_;
  const std::string key_;
  const bool strict_;
  std::unique_ptr<TokenCache> cache_;
};

// Whether `presented` equals `expected`, taking the same time for every `presented` of one
// length whatever `expected` holds.
bool TokensEqual(std::string_view presented, std::string_view expected);

}  // namespace framework::rpcserver
