#include "framework/rpcserver/interceptors/stat.h"

#include <chrono>
#include <set>

#include "framework/logging/context_logger.h"
#include "framework/rpcserver/interceptors/content_json.h"

namespace framework::rpcserver::interceptors {

namespace {

constexpr std::chrono::milliseconds kSlow{500};

void LogCall(const CallContext& ctx, const Message& request, std::chrono::nanoseconds duration,
             bool with_content, std::chrono::nanoseconds slow_threshold) {
  const std::string peer = PeerAddress(ctx.Peer());
  logging::ContextLogger logger(ctx);
  if (with_content) {
    Result<std::string> content = ContentJson(request);
    if (!content.ok()) {
      logger.Errorf("%s - %s", peer, content.error().Text());
    } else if (duration > kSlow) {
      logger.WithDuration(duration).Slowf("[RPC] slowcall - %s - %s - %s", peer, ctx.Method(),
                                          content.value());
    } else {
      logger.WithDuration(duration).Infof("%s - %s - %s", peer, ctx.Method(), content.value());
    }
    return;
  }
  if (duration > kSlow || (slow_threshold.count() > 0 && duration > slow_threshold)) {
    logger.WithDuration(duration).Slowf("[RPC] slowcall - %s - %s", peer, ctx.Method());
  }
}

}  // namespace

std::string PeerAddress(const std::string& peer) {
  for (const char* scheme : {"ipv4:", "ipv6:"}) {
    if (peer.rfind(scheme, 0) == 0) return peer.substr(5);
  }
  return peer.rfind("unix:", 0) == 0 ? peer.substr(5) : "";
}

UnaryInterceptor UnaryStat(std::shared_ptr<telemetry::StatCollector> collector,
                           const config::StatConf& conf) {
  const std::set<std::string> ignored(conf.IgnoreContentMethods.begin(),
                                      conf.IgnoreContentMethods.end());
  const std::chrono::nanoseconds slow_threshold = conf.SlowThreshold;
  return [collector, ignored, slow_threshold](CallContext& ctx, const Message& request,
                                              const UnaryServerInfo& info,
                                              const UnaryHandler& next) -> UnaryResult {
    const auto start = std::chrono::steady_clock::now();
    const auto record = [&] {
      const auto duration = std::chrono::steady_clock::now() - start;
      collector->Add({false, duration});
      LogCall(ctx, request, duration, ignored.count(info.full_method) == 0, slow_threshold);
    };
    try {
      UnaryResult result = next(ctx, request);
      record();
      return result;
    } catch (...) {
      record();
      throw;
    }
  };
}

}  // namespace framework::rpcserver::interceptors
