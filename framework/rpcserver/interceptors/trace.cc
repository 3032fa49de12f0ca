#include "framework/rpcserver/interceptors/trace.h"

#include <atomic>
#include <charconv>

#include "framework/core/host_port.h"
#include "framework/rpcserver/interceptors/stat.h"
#include "framework/telemetry/tracing/propagation.h"
#include "framework/telemetry/tracing/provider.h"

namespace framework::rpcserver::interceptors {

namespace {

using telemetry::Attribute;
using telemetry::Span;

// The peer as the transport reports it, "127.0.0.1:5000" or "[::1]:5000"; one without a port
// gets no address attributes.
constexpr HostPortRules kPeerAddress{.brackets = HostPortRules::Brackets::kStripped,
                                     .port = HostPortRules::Port::kText,
                                     .empty_host = "127.0.0.1"};

constexpr char kReceived[] = "RECEIVED";
constexpr char kSent[] = "SENT";

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The size of the status message (code 1, message 2) that carries `error` to the caller.
int64_t EncodedStatusSize(int code, const std::string& message) {
  size_t size = 0;
  if (code != 0) size += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(code)));
  if (!message.empty()) size += 1 + VarintSize(message.size()) + message.size();
  return static_cast<int64_t>(size);
}

// `name` is the method's name without the leading slash: "<service>/<method>".
std::vector<Attribute> CallAttributes(const std::string& name, const std::string& peer) {
  std::vector<Attribute> attributes{{"rpc.system", std::string("grpc")}};
  if (const size_t slash = name.find('/'); slash != std::string::npos) {
    if (slash > 0) attributes.push_back({"rpc.service", name.substr(0, slash)});
    if (slash + 1 < name.size()) attributes.push_back({"rpc.method", name.substr(slash + 1)});
  }
  auto split = SplitHostPort(PeerAddress(peer), kPeerAddress);
  if (HostPort* parts = std::get_if<HostPort>(&split)) {
    const std::string& port = *parts->port;
    attributes.push_back({"net.peer.ip", std::move(parts->host)});
    int64_t number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error == std::errc() && end == port.data() + port.size()) {
      attributes.push_back({"net.peer.port", number});
    } else {
      attributes.push_back({"net.peer.port", port});
    }
  }
  return attributes;
}

// The call's span, started from the caller's metadata. While it lives, the context carries the
// span and the caller's baggage for the rest of the chain; the layers outside get their own
// annotations back when it ends, also through an exception.
class CallSpan {
 public:
  CallSpan(CallContext& ctx, const std::string& full_method) : ctx_(ctx) {
    telemetry::Extracted extracted = telemetry::Extract(ctx.IncomingMetadata());
    telemetry::SpanStart start;
    start.scope = kTraceScope;
    const std::string name = full_method.substr(full_method.rfind('/', 0) == 0 ? 1 : 0);
    start.name = name;
    start.kind = telemetry::SpanKind::kServer;
    start.parent = extracted.remote;
    span_ = telemetry::StartSpan(std::move(start));
    // Only a recorded span pays for its attributes: without an exporter, or sampled out, a span
    // gets its identifiers alone.
    if (span_->IsRecording()) {
      for (Attribute& attribute : CallAttributes(name, ctx.Peer())) {
        span_->SetAttribute(std::move(attribute.key), std::move(attribute.value));
      }
    }
    outer_ = ctx.ExchangeAnnotations(
        {span_, span_->Identity(), std::move(extracted.baggage), ctx.LogFields()});
  }
  ~CallSpan() { ctx_.ExchangeAnnotations(std::move(outer_)); }
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;

  Span& operator*() const { return *span_; }
  Span* operator->() const { return span_.get(); }

 private:
  CallContext& ctx_;
  std::shared_ptr<Span> span_;
  CallContext::Annotations outer_;
};

// Every message of this server is a protocol buffer, so every event carries its size.
void AddMessageEvent(Span& span, const char* type, int64_t id, int64_t size) {
  span.AddEvent("message", {{"message.type", std::string(type)},
                            {"message.id", id},
                            {"message.uncompressed_size", size}});
}

// Sets the span's status and status code for how the call ended; true when the error carries a
// gRPC status (so that what was sent can be described).
bool SetOutcome(Span& span, const Error& error) {
  if (!error) {
    span.SetAttribute("rpc.grpc.status_code", int64_t{0});
    return true;
  }
  span.SetStatus(telemetry::SpanStatus::kError, error.Text());
  if (!error.Code()) return false;
  span.SetAttribute("rpc.grpc.status_code", int64_t{*error.Code()});
  return true;
}

// The handler's side of a traced stream: every message that goes through adds an event.
class TracedStream : public ServerStream {
 public:
  TracedStream(ServerStream& inner, Span& span) : inner_(inner), span_(span) {}

  Error Recv(Message& message) override {
    Error error = inner_.Recv(message);
    if (!error && span_.IsRecording()) {
      AddMessageEvent(span_, kReceived, ++received_, static_cast<int64_t>(message.ByteSizeLong()));
    }
    return error;
  }
  Error Send(const Message& message) override {
    Error error = inner_.Send(message);
    if (span_.IsRecording()) {
      AddMessageEvent(span_, kSent, ++sent_, static_cast<int64_t>(message.ByteSizeLong()));
    }
    return error;
  }

 private:
  ServerStream& inner_;
  Span& span_;
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> sent_{0};
};

// Runs the rest of the chain; a call that throws past the recovery interceptor (or without one)
// still ends its span, marked as failed.
template <typename Next>
auto RunEnding(Span& span, Next&& next) -> decltype(next()) {
  try {
    return next();
  } catch (...) {
    span.SetStatus(telemetry::SpanStatus::kError, "panic");
    span.End();
    throw;
  }
}

}  // namespace

UnaryInterceptor UnaryTrace() {
  return [](CallContext& ctx, const Message& request, const UnaryServerInfo& info,
            const UnaryHandler& next) -> UnaryResult {
    CallSpan span(ctx, info.full_method);
    if (span->IsRecording()) {
      AddMessageEvent(*span, kReceived, 1, static_cast<int64_t>(request.ByteSizeLong()));
    }
    UnaryResult result = RunEnding(*span, [&] { return next(ctx, request); });
    if (span->IsRecording() && SetOutcome(*span, result.error())) {
      const int64_t size = result.ok()
                               ? static_cast<int64_t>(result.value()->ByteSizeLong())
                               : EncodedStatusSize(*result.error().Code(), result.error().Text());
      AddMessageEvent(*span, kSent, 1, size);
    }
    span->End();
    return result;
  };
}

StreamInterceptor StreamTrace() {
  return [](CallContext& ctx, ServerStream& stream, const StreamServerInfo& info,
            const StreamHandler& next) -> Error {
    CallSpan span(ctx, info.full_method);
    TracedStream traced_stream(stream, *span);
    Error error = RunEnding(*span, [&] { return next(ctx, traced_stream); });
    if (span->IsRecording()) SetOutcome(*span, error);
    span->End();
    return error;
  };
}

}  // namespace framework::rpcserver::interceptors
