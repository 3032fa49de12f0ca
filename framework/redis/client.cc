#include "framework/redis/client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace framework::redis {
namespace {

constexpr int kMaxRedirects = 5;

std::string Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> SplitSeeds(const std::string& hosts) {
  std::vector<std::string> seeds;
  size_t start = 0;
  while (start <= hosts.size()) {
    const size_t comma = std::min(hosts.find(',', start), hosts.size());
    std::string seed = Trim(std::string_view(hosts).substr(start, comma - start));
    if (!seed.empty()) seeds.push_back(std::move(seed));
    start = comma + 1;
  }
  return seeds;
}

}  // namespace

const Error& ErrNil() {
  static const Error nil = Error::New("redis: nil");
  return nil;
}

Result<std::unique_ptr<Client>> Client::New(const config::RedisNodeConf& conf, Options options) {
  if (conf.Type != "node" && conf.Type != "cluster") {
    return Error::New("redis: unknown type \"" + conf.Type + "\", want node or cluster");
  }
  const bool cluster = conf.Type == "cluster";
  std::vector<std::string> seeds = cluster ? SplitSeeds(conf.Host) : std::vector{conf.Host};
  if (seeds.empty() || seeds.front().empty()) return Error::New("empty redis host");
  for (const std::string& seed : seeds) {
    if (auto checked = SplitAddress(seed); !checked.ok()) return checked.error();
  }
  options.connection.password = conf.Pass;
  if (conf.Tls) {
    auto tls = TlsSettings::New(options.tls_ca_file);
    if (!tls.ok()) return tls.error();
    options.connection.tls = std::move(tls).value();
  }
  std::unique_ptr<Client> client(new Client(cluster, std::move(seeds), std::move(options)));
  if (!conf.NonBlock) {
    const CallContext ctx = CallContext::Background().WithTimeout(
        std::chrono::duration_cast<CallContext::Duration>(conf.PingTimeout));
    if (Error error = client->Ping(ctx)) {
      return Error::Wrap(error, "redis connect error, addr: " + conf.Host + ": " + error.Text());
    }
  }
  return client;
}

Client::Client(bool cluster, std::vector<std::string> seeds, Options options)
    : cluster_(cluster),
      seeds_(std::move(seeds)),
      options_(std::move(options)),
      breaker_(options_.breaker) {}

Result<std::string> Client::Hget(const CallContext& ctx, std::string_view key,
                                 std::string_view field) {
  auto reply = Do(ctx, {"HGET", key, field});
  if (!reply.ok()) return reply.error();
  switch (reply.value().type) {
    case Reply::Type::kNil:
      return ErrNil();
    case Reply::Type::kString:
      return std::move(reply.value().text);
    default:
      return Error::New("redis: HGET gave a reply that is not a text");
  }
}

Error Client::Ping(const CallContext& ctx) {
  auto reply = Do(ctx, {"PING"});
  if (!reply.ok()) return reply.error();
  if (reply.value().type != Reply::Type::kStatus || reply.value().text != "PONG") {
    return Error::New("redis: PING was not answered PONG");
  }
  return {};
}

Result<Reply> Client::Do(const CallContext& ctx, const Connection::Command& command) {
  resilience::Breaker::Admission admission = breaker_.Allow();
  if (!admission.ok()) {
    CountOutcome(admission.error());
    return admission.error();
  }
  Result<Reply> reply = Route(ctx, command);
  if (reply.ok() && reply.value().type == Reply::Type::kError) {
    reply = Error::New(reply.value().text);
  }
  admission.Finish(reply.error(), !reply.ok());
  CountOutcome(reply.error());
  return reply;
}

void Client::CountOutcome(const Error& error) {
  std::lock_guard<Mutex> hold(status_mu_);
  ++status_.commands;
  status_.last_failed = !error.ok();
  if (error.ok()) return;
  ++status_.failures;
  status_.last_error = error.Text();
}

Client::Status Client::CurrentStatus() const {
  Status status;
  {
    std::lock_guard<Mutex> hold(status_mu_);
    status = status_;
  }
  status.breaker_refusal_ratio = breaker_.Snapshot().refusal_ratio;
  return status;
}

Result<Reply> Client::Route(const CallContext& ctx, const Connection::Command& command) {
  if (cluster_) return RouteInCluster(ctx, command);
  auto replies = RunAt(ctx, seeds_.front(), {command});
  if (!replies.ok()) return replies.error();
  return std::move(replies.value().back());
}

Result<Reply> Client::RouteInCluster(const CallContext& ctx, const Connection::Command& command) {
  const bool keyed = command.size() > 1;
  const std::string_view key = keyed ? command[1] : std::string_view();
  std::string target;
  bool asking = false;
  bool retried = false;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (target.empty()) {
      auto owner = OwnerOf(ctx, key, keyed);
      if (!owner.ok()) return owner.error();
      target = std::move(owner).value();
    }
    std::vector<Connection::Command> commands;
    if (asking) commands.push_back({"ASKING"});
    commands.push_back(command);
    auto replies = RunAt(ctx, target, commands);
    if (!replies.ok()) {
      // The node may have left the cluster: read the table again and try once more.
      if (ctx.Done() || retried) return replies.error();
      retried = true;
      {
        std::lock_guard lock(slots_mu_);
        slots_stale_ = true;
      }
      target.clear();
      asking = false;
      continue;
    }
    Reply reply = std::move(replies.value().back());
    if (reply.type != Reply::Type::kError) return reply;
    const std::optional<Redirect> redirect = ParseRedirect(reply.text, target);
    if (!redirect) return reply;
    if (!redirect->ask) {
      std::lock_guard lock(slots_mu_);
      slots_.SetOwner(redirect->slot, redirect->address);
      slots_stale_ = true;
    }
    target = redirect->address;
    asking = redirect->ask;
  }
  return Error::New("redis: more than " + std::to_string(kMaxRedirects) +
                    " cluster redirections for one command");
}

Result<std::vector<Reply>> Client::RunAt(const CallContext& ctx, const std::string& address,
                                         const std::vector<Connection::Command>& commands) {
  Pool& pool = PoolFor(address);
  bool fresh = false;
  for (;;) {
    auto lease = pool.Acquire(ctx, fresh);
    if (!lease.ok()) return lease.error();
    auto replies = lease.value()->Exchange(ctx, commands);
    if (replies.ok() || !lease.value().Reused() || fresh || ctx.Done()) return replies;
    fresh = true;
  }
}

Pool& Client::PoolFor(const std::string& address) {
  std::lock_guard lock(pools_mu_);
  std::unique_ptr<Pool>& pool = pools_[address];
  if (pool == nullptr) {
    pool = std::make_unique<Pool>(address, options_.connection, options_.pool);
  }
  return *pool;
}

Result<std::string> Client::OwnerOf(const CallContext& ctx, std::string_view key, bool keyed) {
  bool refresh = false;
  {
    std::lock_guard lock(slots_mu_);
    refresh = slots_stale_ || slots_.Empty();
  }
  if (refresh) {
    Error error = RefreshSlots(ctx);
    std::lock_guard lock(slots_mu_);
    // A table read before still routes while the cluster cannot be asked.
    if (error && slots_.Empty()) return error;
  }
  std::lock_guard lock(slots_mu_);
  if (!keyed) return slots_.Nodes().front();
  const uint16_t slot = KeySlot(key);
  const std::string& owner = slots_.Owner(slot);
  if (owner.empty())
    return Error::New("redis: no cluster node serves slot " + std::to_string(slot));
  return owner;
}

Error Client::RefreshSlots(const CallContext& ctx) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(slots_mu_);
    candidates = slots_.Nodes();
  }
  for (const std::string& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  Error last;
  for (const std::string& address : candidates) {
    auto replies = RunAt(ctx, address, {{"CLUSTER", "SLOTS"}});
    if (!replies.ok()) {
      last = replies.error();
      if (ctx.Done()) return last;
      continue;
    }
    auto table = SlotTable::FromReply(replies.value().back(), address);
    if (!table.ok()) {
      last = table.error();
      continue;
    }
    if (table.value().Empty()) {
      last = Error::New("redis " + address + ": the cluster has no slots assigned");
      continue;
    }
    std::lock_guard lock(slots_mu_);
    slots_ = std::move(table).value();
    slots_stale_ = false;
    return {};
  }
  return last;
}

}  // namespace framework::redis
