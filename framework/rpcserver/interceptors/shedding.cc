#include "framework/rpcserver/interceptors/shedding.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryShedding(std::shared_ptr<resilience::AdaptiveShedder> shedder,
                               std::shared_ptr<resilience::SheddingStat> stat,
                               std::function<void()> count_drop) {
  return [shedder, stat, count_drop = std::move(count_drop)](
             CallContext& ctx, const Message& request, const UnaryServerInfo&,
             const UnaryHandler& next) -> UnaryResult {
    stat->IncrementTotal();
    resilience::AdaptiveShedder::Admission admission = shedder->Allow();
    if (!admission.ok()) {
      if (count_drop) count_drop();
      stat->IncrementDrop();
      return admission.error();
    }
    UnaryResult result = next(ctx, request);
    if (!result.ok() && result.error().Is(ErrDeadlineExceeded()) && !result.error().Code()) {
      admission.Fail();
    } else {
      stat->IncrementPass();
      admission.Pass();
    }
    return result;
  };
}

}  // namespace framework::rpcserver::interceptors
