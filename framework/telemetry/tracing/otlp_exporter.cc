/*
 * Converts spans to one OTLP protobuf request and delivers it by gRPC or by HTTP POST. OtlpRequest
 * sorts the spans under their resource and scope and uses Fill for each; both exporters call it,
 * so the two routes carry the same message. Each exporter prepares its headers once at
 * construction and reuses them, while the request is built anew for each batch.
 */
#include "framework/telemetry/tracing/otlp_exporter.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <utility>

#include "framework/telemetry/tracing/collector_post.h"
#include "framework/telemetry/tracing/proto/otlp_trace.grpc.pb.h"

namespace framework::telemetry {

namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

void SetValue(const AttributeValue& value, otlp::AnyValue& out) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out.set_string_value(*text);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out.set_bool_value(*flag);
  } else if (const auto* number = std::get_if<int64_t>(&value)) {
    out.set_int_value(*number);
  } else {
    // The remaining alternative is double; std::get would throw if another type were added to
    // AttributeValue without a branch here.
    out.set_double_value(std::get<double>(value));
  }
}

template <typename Repeated>
void AddAttributes(const std::vector<Attribute>& attributes, Repeated& out) {
  for (const Attribute& attribute : attributes) {
    otlp::KeyValue* pair = out.Add();
    pair->set_key(attribute.key);
    SetValue(attribute.value, *pair->mutable_value());
  }
}

// The length is passed explicitly because an identifier may contain zero bytes, which would end a
// C string early.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void Fill(const SpanData& span, otlp::Span& out) {
  out.set_trace_id(Bytes(span.identity.trace_id));
  out.set_span_id(Bytes(span.identity.span_id));
  // A root span leaves the field unset, which OTLP reads as having no parent.
  if (span.HasParent()) out.set_parent_span_id(Bytes(span.parent_span_id));
  out.set_name(span.name);
  // The cast copies the number, so SpanKind must number its kinds as the protobuf enum does. The
  // status code below relies on the same match.
  out.set_kind(static_cast<otlp::Span::SpanKind>(span.kind));
  out.set_start_time_unix_nano(UnixNanos(span.start));
  out.set_end_time_unix_nano(UnixNanos(span.end));
  AddAttributes(span.attributes, *out.mutable_attributes());
  for (const SpanEvent& event : span.events) {
    otlp::Span::Event* added = out.add_events();
    added->set_time_unix_nano(UnixNanos(event.time));
    added->set_name(event.name);
    AddAttributes(event.attributes, *added->mutable_attributes());
  }
  // An unset status is left out of the message, and with it the description.
  if (span.status != SpanStatus::kUnset) {
    out.mutable_status()->set_code(static_cast<otlp::Status::StatusCode>(span.status));
    out.mutable_status()->set_message(span.status_description);
  }
  out.set_flags(span.identity.flags);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// gRPC takes metadata keys only in lower case.
HeaderList LowerCaseKeys(const Headers& headers) {
  HeaderList metadata;
  for (const auto& [name, value] : headers) {
    std::string key = name;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    metadata.emplace_back(std::move(key), value);
  }
  return metadata;
}

// Holds one stub for its whole life, so calls share a channel. The channel connects lazily: an
// unreachable endpoint shows up as an error from Export, not at construction.
class GrpcExporter : public SpanExporter {
 public:
  GrpcExporter(std::string endpoint, const Headers& headers)
      : endpoint_(std::move(endpoint)),
        metadata_(LowerCaseKeys(headers)),
        stub_(otlp::TraceService::NewStub(
            grpc::CreateChannel(endpoint_, grpc::InsecureChannelCredentials()))) {}

  Error Export(const std::vector<SpanData>& spans, std::chrono::milliseconds time_limit) override {
    // A ClientContext serves a single call and cannot be reused, so the deadline and metadata are
    // set on a new one each time.
    grpc::ClientContext context;
    // gRPC wants a point in time, not a duration, so the limit is counted from now and covers the
    // whole call.
    context.set_deadline(std::chrono::system_clock::now() + time_limit);
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    otlp::ExportTraceServiceResponse response;
    const grpc::Status status = stub_->Export(&context, OtlpRequest(spans), &response);
    if (!status.ok()) {
      return Error::New(fmt::format("traces export to {}: {} (code {})", endpoint_,
                                    status.error_message(), static_cast<int>(status.error_code())));
    }
    // A collector can answer OK and still refuse some spans, so a successful status alone does not
    // mean that all were accepted.
    if (response.partial_success().rejected_spans() > 0) {
      return Error::New(fmt::format("traces export to {}: {} spans rejected: {}", endpoint_,
                                    response.partial_success().rejected_spans(),
                                    response.partial_success().error_message()));
    }
    return {};
  }

 private:
  // Members are initialised in the order declared here: stub_ is built from endpoint_, which must
  // therefore stay above it.
  const std::string endpoint_;
  const HeaderList metadata_;
  const std::unique_ptr<otlp::TraceService::Stub> stub_;
};

// The content type comes first and the given headers follow unchanged; one that also names a
// content type is added, not merged.
HeaderList WithContentType(const Headers& headers) {
  HeaderList list{{"Content-Type", "application/x-protobuf"}};
  list.insert(list.end(), headers.begin(), headers.end());
  return list;
}

class HttpExporter : public SpanExporter {
 public:
  HttpExporter(std::string url, const Headers& headers)
      : url_(std::move(url)), headers_(WithContentType(headers)) {}

  Error Export(const std::vector<SpanData>& spans, std::chrono::milliseconds time_limit) override {
    return PostToCollector(url_, headers_, OtlpRequest(spans).SerializeAsString(), time_limit);
  }

 private:
  const std::string url_;
  const HeaderList headers_;
};

}  // namespace

// Groups spans by resource, then by scope within it, in order of first appearance. Three spans of
// one resource with scopes "a", "b", "a" give one ResourceSpans with two ScopeSpans, the first
// holding spans one and three.
otlp::ExportTraceServiceRequest OtlpRequest(const std::vector<SpanData>& spans) {
  otlp::ExportTraceServiceRequest request;
  // Spans of one batch nearly always share resource and scope: a linear search stays short.
  std::vector<std::pair<const Resource*, otlp::ResourceSpans*>> resources;
  // The search lists keep pointers into the request. They stay valid as it grows, because
  // protobuf's repeated message fields do not move their elements.
  std::vector<std::tuple<otlp::ResourceSpans*, std::string, otlp::ScopeSpans*>> scopes;
  for (const SpanData& span : spans) {
    // Resources are compared by address, not content: two equal ones held separately get separate
    // groups. Spans without a resource share the null key and a group whose resource stays unset.
    const Resource* resource = span.resource.get();
    auto found = std::find_if(resources.begin(), resources.end(),
                              [&](const auto& entry) { return entry.first == resource; });
    otlp::ResourceSpans* resource_spans = nullptr;
    if (found == resources.end()) {
      resource_spans = request.add_resource_spans();
      if (resource != nullptr) {
        AddAttributes(resource->attributes,
                      *resource_spans->mutable_resource()->mutable_attributes());
      }
      resources.emplace_back(resource, resource_spans);
    } else {
      resource_spans = found->second;
    }
    // The scope name alone is not enough as a key, since the same scope can occur under several
    // resources.
    auto scope = std::find_if(scopes.begin(), scopes.end(), [&](const auto& entry) {
      return std::get<0>(entry) == resource_spans && std::get<1>(entry) == span.scope;
    });
    otlp::ScopeSpans* scope_spans = nullptr;
    if (scope == scopes.end()) {
      scope_spans = resource_spans->add_scope_spans();
      scope_spans->mutable_scope()->set_name(span.scope);
      scopes.emplace_back(resource_spans, span.scope, scope_spans);
    } else {
      scope_spans = std::get<2>(*scope);
    }
    Fill(span, *scope_spans->add_spans());
  }
  return request;
}

std::unique_ptr<SpanExporter> NewOtlpGrpcExporter(const std::string& endpoint, Headers headers) {
  return std::make_unique<GrpcExporter>(endpoint, headers);
}

std::unique_ptr<SpanExporter> NewOtlpHttpExporter(const std::string& endpoint,
                                                  const std::string& path, Headers headers) {
  std::string url = endpoint.find("://") == std::string::npos ? "http://" + endpoint : endpoint;
  if (path.empty()) {
    url += "/v1/traces";
  } else {
    // A missing leading slash is supplied: "custom/traces" and "/custom/traces" give the same URL.
    url += path.front() == '/' ? path : "/" + path;
  }
  return std::make_unique<HttpExporter>(std::move(url), headers);
}

}  // namespace framework::telemetry
