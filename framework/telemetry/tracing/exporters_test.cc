#include <arpa/inet.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "framework/telemetry/tracing/file_exporter.h"
#include "framework/telemetry/tracing/jaeger_exporter.h"
#include "framework/telemetry/tracing/otlp_exporter.h"
#include "framework/telemetry/tracing/propagation.h"
#include "framework/telemetry/tracing/proto/otlp_trace.grpc.pb.h"
#include "framework/telemetry/tracing/trace_export.h"
#include "framework/telemetry/tracing/zipkin_exporter.h"
#include "testing/files.h"
#include "testing/http_peer.h"

namespace framework::telemetry {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;
using std::chrono::milliseconds;
using testing_support::HttpPeer;

constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kCaller[] = "00f067aa0ba902b7";

// A span as every exporter's receiver decodes it, values as text.
struct Decoded {
  std::string name, trace_id, span_id, parent_id, kind;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> events;  // name, then "key=value" of each attribute, joined by " "
  std::string status;               // "error: <description>", "ok" or ""
  std::string service;

  std::string Attr(const std::string& key) const {
    auto found = attributes.find(key);
    return found == attributes.end() ? "<absent>" : found->second;
  }
};

// A call's server span, continuing a caller's trace, and the statement span under it.
std::vector<SpanData> Batch() {
  auto resource = std::make_shared<Resource>();
  resource->attributes = {{"service.name", std::string("action.rpc")},
                          {"team", std::string("audit")}};
  const SpanIdentity caller =
      *ParseTraceParent(std::string("00-") + kTrace + "-" + kCaller + "-01");
  const auto start = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);

  SpanData server;
  server.name = "action.Action/AddActionLog";
  server.kind = SpanKind::kServer;
  server.identity = caller;
  server.identity.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  server.parent_span_id = caller.span_id;
  server.start = start;
  server.end = start + milliseconds(12);
  server.attributes = {{"rpc.system", std::string("grpc")},
                       {"net.peer.port", int64_t{50000}},
                       {"sampled.ratio", 0.5},
                       {"retry", false}};
  server.events = {
      {"message", start, {{"message.type", std::string("RECEIVED")}, {"message.id", int64_t{1}}}},
      {"message", start + milliseconds(11), {{"message.type", std::string("SENT")}}}};
  server.status = SpanStatus::kError;
  server.status_description = "the store is down";
  server.scope = "framework/rpcserver";
  server.resource = resource;

  SpanData statement;
  statement.name = "sql";
  statement.kind = SpanKind::kClient;
  statement.identity = server.identity;
  statement.identity.span_id = {9, 9, 9, 9, 9, 9, 9, 9};
  statement.parent_span_id = server.identity.span_id;
  statement.start = start + milliseconds(1);
  statement.end = start + milliseconds(5);
  statement.attributes = {{"sql.method", std::string("Exec")}};
  statement.status = SpanStatus::kOk;
  statement.scope = "framework/sql";
  statement.resource = resource;
  return {server, statement};
}

// What every exporter must carry over from Batch().
void ExpectBatch(const std::vector<Decoded>& spans) {
  ASSERT_EQ(spans.size(), 2u);
  const Decoded& server = spans[0];
  EXPECT_EQ(server.name, "action.Action/AddActionLog");
  EXPECT_EQ(server.trace_id, kTrace);
  EXPECT_EQ(server.span_id, "0102030405060708");
  EXPECT_EQ(server.parent_id, kCaller);
  EXPECT_EQ(server.kind, "SERVER");
  EXPECT_EQ(server.Attr("rpc.system"), "grpc");
  EXPECT_EQ(server.Attr("net.peer.port"), "50000");
  EXPECT_EQ(server.Attr("sampled.ratio"), "0.5");
  EXPECT_EQ(server.Attr("retry"), "false");
  EXPECT_EQ(server.events, (std::vector<std::string>{"message message.id=1 message.type=RECEIVED",
                                                     "message message.type=SENT"}));
  EXPECT_EQ(server.status, "error: the store is down");
  EXPECT_EQ(server.service, "action.rpc");

  const Decoded& statement = spans[1];
  EXPECT_EQ(statement.name, "sql");
  EXPECT_EQ(statement.trace_id, kTrace);
  EXPECT_EQ(statement.parent_id, "0102030405060708");
  EXPECT_EQ(statement.kind, "CLIENT");
  EXPECT_EQ(statement.Attr("sql.method"), "Exec");
  EXPECT_EQ(statement.status, "ok");
}

std::string EventText(const std::string& name,
                      const std::map<std::string, std::string>& attributes) {
  std::string text = name;
  for (const auto& [key, value] : attributes)
    text.append(" ").append(key).append("=").append(value);
  return text;
}

std::string BytesHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Exports Batch() with the exporter that `conf` names; gives the one request `peer` got then.
std::optional<HttpPeer::Received> ExportTo(const HttpPeer& peer,
                                           const config::TelemetryConf& conf) {
  auto exporter = NewExporter(conf);
  if (!exporter.ok()) {
    ADD_FAILURE() << exporter.error().Text();
    return std::nullopt;
  }
  if (Error error = exporter.value()->Export(Batch(), milliseconds(10000))) {
    ADD_FAILURE() << error.Text();
    return std::nullopt;
  }
  const auto requests = peer.Requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.size() != 1) return std::nullopt;
  return requests[0];
}

// --- OTLP -----------------------------------------------------------------------------------

std::string AnyText(const otlp::AnyValue& value) {
  switch (value.value_case()) {
    case otlp::AnyValue::kStringValue:
      return value.string_value();
    case otlp::AnyValue::kBoolValue:
      return value.bool_value() ? "true" : "false";
    case otlp::AnyValue::kIntValue:
      return std::to_string(value.int_value());
    case otlp::AnyValue::kDoubleValue:
      return AttributeText(value.double_value());
    default:
      return "<unset>";
  }
}

template <typename Repeated>
std::map<std::string, std::string> KeyValues(const Repeated& pairs) {
  std::map<std::string, std::string> out;
  for (const auto& pair : pairs) out[pair.key()] = AnyText(pair.value());
  return out;
}

std::vector<Decoded> DecodeOtlp(const otlp::ExportTraceServiceRequest& request) {
  static const std::map<int, std::string> kKinds{{2, "SERVER"}, {3, "CLIENT"}};
  std::vector<Decoded> out;
  for (const auto& resource_spans : request.resource_spans()) {
    const auto resource = KeyValues(resource_spans.resource().attributes());
    for (const auto& scope_spans : resource_spans.scope_spans()) {
      for (const auto& span : scope_spans.spans()) {
        Decoded decoded;
        decoded.name = span.name();
        decoded.trace_id = BytesHex(span.trace_id());
        decoded.span_id = BytesHex(span.span_id());
        decoded.parent_id = BytesHex(span.parent_span_id());
        decoded.kind = kKinds.count(span.kind()) ? kKinds.at(span.kind()) : "?";
        decoded.attributes = KeyValues(span.attributes());
        for (const auto& event : span.events()) {
          decoded.events.push_back(EventText(event.name(), KeyValues(event.attributes())));
        }
        if (span.status().code() == otlp::Status::STATUS_CODE_ERROR) {
          decoded.status = "error: " + span.status().message();
        } else if (span.status().code() == otlp::Status::STATUS_CODE_OK) {
          decoded.status = "ok";
        }
        decoded.service = resource.count("service.name") ? resource.at("service.name") : "";
        out.push_back(decoded);
      }
    }
  }
  return out;
}

class TraceReceiver : public otlp::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* context, const otlp::ExportTraceServiceRequest* request,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(*request);
    for (const auto& [key, value] : context->client_metadata()) {
      metadata_[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
    }
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::vector<otlp::ExportTraceServiceRequest> requests_;
  std::map<std::string, std::string> metadata_;
};

TEST(OtlpExporterTest, GrpcDeliversTheBatchWithTheHeaders) {
  TraceReceiver receiver;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&receiver);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  config::TelemetryConf conf;
  conf.Batcher = "otlpgrpc";
  conf.Endpoint = "127.0.0.1:" + std::to_string(port);
  conf.OtlpHeaders = {{"X-Tenant", "audit"}};
  auto exporter = NewExporter(conf);
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  ASSERT_FALSE(exporter.value()->Export(Batch(), milliseconds(10000)));
  server->Shutdown();

  std::lock_guard<std::mutex> lock(receiver.mu_);
  ASSERT_EQ(receiver.requests_.size(), 1u);
  ExpectBatch(DecodeOtlp(receiver.requests_[0]));
  EXPECT_EQ(receiver.metadata_["x-tenant"], "audit");
}

TEST(OtlpExporterTest, HttpPostsProtobufToTheTracesPath) {
  struct Case {
    std::string path, want;
  };
  for (const Case& c : {Case{"", "/v1/traces"}, Case{"/otel/spans", "/otel/spans"}}) {
    HttpPeer peer;
    config::TelemetryConf conf;
    conf.Batcher = "otlphttp";
    conf.Endpoint = "127.0.0.1:" + std::to_string(peer.Port());
    conf.OtlpHttpPath = c.path;
    conf.OtlpHeaders = {{"Authorization", "Bearer t"}};
    const auto received = ExportTo(peer, conf);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->method, "POST");
    EXPECT_EQ(received->path, c.want);
    EXPECT_EQ(HttpPeer::Header(*received, "content-type"), "application/x-protobuf");
    EXPECT_EQ(HttpPeer::Header(*received, "authorization"), "Bearer t");
    otlp::ExportTraceServiceRequest request;
    ASSERT_TRUE(request.ParseFromString(received->body));
    ExpectBatch(DecodeOtlp(request));
  }
}

TEST(OtlpExporterTest, ARefusedBatchIsAnError) {
  HttpPeer peer;
  peer.SetAnswer({503, "{}", "application/json", "Service Unavailable"});
  auto exporter = NewOtlpHttpExporter("127.0.0.1:" + std::to_string(peer.Port()), "", {});
  const Error error = exporter->Export(Batch(), milliseconds(10000));
  EXPECT_EQ(error.Text(),
            "traces export to " + peer.Url() + "/v1/traces: status 503 Service Unavailable");
}

// --- Zipkin ---------------------------------------------------------------------------------

TEST(ZipkinExporterTest, PostsVersionTwoJson) {
  HttpPeer peer;
  peer.SetAnswer({202, "", "text/plain", "Accepted"});
  config::TelemetryConf conf;
  conf.Batcher = "zipkin";
  conf.Endpoint = peer.Url() + "/api/v2/spans";
  const auto received = ExportTo(peer, conf);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->path, "/api/v2/spans");
  EXPECT_EQ(HttpPeer::Header(*received, "content-type"), "application/json");
  const auto body = nlohmann::json::parse(received->body);
  std::vector<Decoded> spans;
  for (const auto& span : body) {
    Decoded decoded;
    decoded.name = span["name"];
    decoded.trace_id = span["traceId"];
    decoded.span_id = span["id"];
    decoded.parent_id = span.value("parentId", "");
    decoded.kind = span.value("kind", "");
    decoded.service = span["localEndpoint"]["serviceName"];
    for (const auto& [key, value] : span["tags"].items()) decoded.attributes[key] = value;
    const std::string code = decoded.Attr("otel.status_code");
    decoded.status = code == "ERROR" ? "error: " + decoded.Attr("error") : code == "OK" ? "ok" : "";
    for (const auto& annotation : span.value("annotations", nlohmann::json::array())) {
      // "<name> <attributes as a JSON object>"
      const std::string value = annotation["value"];
      const size_t space = value.find(' ');
      std::map<std::string, std::string> attributes;
      const auto parsed = nlohmann::json::parse(value.substr(space + 1));
      for (const auto& [key, item] : parsed.items()) {
        attributes[key] = item.is_string() ? item.get<std::string>() : item.dump();
      }
      decoded.events.push_back(EventText(value.substr(0, space), attributes));
    }
    spans.push_back(decoded);
  }
  ExpectBatch(spans);
  EXPECT_EQ(body[0]["timestamp"], 1700000000000000);
  EXPECT_EQ(body[0]["duration"], 12000);
}

// --- Jaeger ---------------------------------------------------------------------------------

// A Thrift value as decoded without its schema.
struct Thrift {
  int64_t number = 0;
  double real = 0;
  std::string text;
  std::map<int, Thrift> fields;
  std::vector<Thrift> items;
};

class ThriftReader {
 public:
  ThriftReader(const std::string& data, bool compact) : data_(data), compact_(compact) {}

  // The compact one-way message header; gives the method name.
  std::string CompactMessage() {
    EXPECT_EQ(Byte(), 0x82);
    EXPECT_EQ(Byte(), 0x81);  // version 1, one-way
    Varint();
    return String();
  }
  Thrift Struct() {
    Thrift value;
    int last = 0;
    while (true) {
      const uint8_t header = Byte();
      if (header == 0) return value;
      if (!ok_) return value;
      if (!compact_) {
        const int id = static_cast<int16_t>(Big(2));
        value.fields[id] = Value(header);
        continue;
      }
      const int type = header & 0x0f;
      const int id = (header >> 4) != 0 ? last + (header >> 4) : static_cast<int>(ZigZag(Varint()));
      last = id;
      if (type == 1 || type == 2) {
        value.fields[id].number = type == 1;
      } else {
        value.fields[id] = Value(type);
      }
    }
  }
  bool Ok() const { return ok_ && position_ == data_.size(); }

 private:
  uint8_t Byte() {
    if (position_ >= data_.size()) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint8_t>(data_[position_++]);
  }
  uint64_t Big(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | Byte();
    return value;
  }
  uint64_t Varint() {
    uint64_t value = 0;
    for (int shift = 0; ok_; shift += 7) {
      const uint8_t byte = Byte();
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }
  static int64_t ZigZag(uint64_t value) {
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
  }
  std::string String() {
    const size_t size = compact_ ? Varint() : Big(4);
    if (position_ + size > data_.size()) {
      ok_ = false;
      return {};
    }
    position_ += size;
    return data_.substr(position_ - size, size);
  }
  Thrift Value(int type) {
    Thrift value;
    if (compact_) {
      switch (type) {
        case 5:
        case 6:
          value.number = ZigZag(Varint());
          break;
        case 7: {
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(Byte()) << (8 * i);
          std::memcpy(&value.real, &bits, 8);
          break;
        }
        case 8:
          value.text = String();
          break;
        case 9: {
          const uint8_t header = Byte();
          const size_t size = (header >> 4) == 15 ? Varint() : header >> 4;
          for (size_t i = 0; i < size && ok_; ++i) value.items.push_back(Value(header & 0x0f));
          break;
        }
        case 12:
          value = Struct();
          break;
        default:
          ok_ = false;
      }
      return value;
    }
    switch (type) {
      case 2:
        value.number = Byte();
        break;
      case 4: {
        const uint64_t bits = Big(8);
        std::memcpy(&value.real, &bits, 8);
        break;
      }
      case 8:
        value.number = static_cast<int32_t>(Big(4));
        break;
      case 10:
        value.number = static_cast<int64_t>(Big(8));
        break;
      case 11:
        value.text = String();
        break;
      case 12:
        value = Struct();
        break;
      case 15: {
        const uint8_t element = Byte();
        const size_t size = Big(4);
        for (size_t i = 0; i < size && ok_; ++i) value.items.push_back(Value(element));
        break;
      }
      default:
        ok_ = false;
    }
    return value;
  }

  const std::string& data_;
  const bool compact_;
  size_t position_ = 0;
  bool ok_ = true;
};

std::string Hex64(int64_t value) {
  std::ostringstream out;
  out << std::hex;
  out.width(16);
  out.fill('0');
  out << static_cast<uint64_t>(value);
  return out.str();
}

std::map<std::string, std::string> Tags(const Thrift& list) {
  std::map<std::string, std::string> tags;
  for (const Thrift& tag : list.items) {
    const std::string key = tag.fields.at(1).text;
    switch (tag.fields.at(2).number) {
      case 0:
        tags[key] = tag.fields.at(3).text;
        break;
      case 1:
        tags[key] = AttributeText(tag.fields.at(4).real);
        break;
      case 2:
        tags[key] = tag.fields.at(5).number ? "true" : "false";
        break;
      default:
        tags[key] = std::to_string(tag.fields.at(6).number);
    }
  }
  return tags;
}

std::vector<Decoded> DecodeJaeger(const Thrift& batch) {
  std::vector<Decoded> out;
  const Thrift& process = batch.fields.at(1);
  EXPECT_EQ(Tags(process.fields.at(2)), (std::map<std::string, std::string>{{"team", "audit"}}));
  for (const Thrift& span : batch.fields.at(2).items) {
    Decoded decoded;
    decoded.trace_id = Hex64(span.fields.at(2).number) + Hex64(span.fields.at(1).number);
    decoded.span_id = Hex64(span.fields.at(3).number);
    decoded.parent_id = Hex64(span.fields.at(4).number);
    decoded.name = span.fields.at(5).text;
    EXPECT_EQ(span.fields.at(7).number, 1);  // sampled
    decoded.attributes = Tags(span.fields.at(10));
    decoded.kind = decoded.Attr("span.kind") == "server" ? "SERVER" : "CLIENT";
    const std::string code = decoded.Attr("otel.status_code");
    decoded.status = code == "ERROR" ? "error: " + decoded.Attr("otel.status_description")
                     : code == "OK"  ? "ok"
                                     : "";
    if (span.fields.count(11)) {
      for (const Thrift& log : span.fields.at(11).items) {
        auto fields = Tags(log.fields.at(2));
        const std::string name = fields["event"];
        fields.erase("event");
        decoded.events.push_back(EventText(name, fields));
      }
    }
    decoded.service = process.fields.at(1).text;
    out.push_back(decoded);
  }
  return out;
}

TEST(JaegerExporterTest, CollectorGetsThriftBinaryOverHttp) {
  HttpPeer peer;
  config::TelemetryConf conf;
  conf.Batcher = "jaeger";
  conf.Endpoint = peer.Url() + "/api/traces";
  const auto received = ExportTo(peer, conf);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->path, "/api/traces");
  EXPECT_EQ(HttpPeer::Header(*received, "content-type"), "application/x-thrift");
  ThriftReader reader(received->body, false);
  const Thrift batch = reader.Struct();
  ASSERT_TRUE(reader.Ok());
  ExpectBatch(DecodeJaeger(batch));
}

TEST(JaegerExporterTest, AgentGetsThriftCompactOverUdp) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  timeval wait{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  config::TelemetryConf conf;
  conf.Batcher = "jaeger";
  conf.Endpoint = "udp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto exporter = NewExporter(conf);
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  ASSERT_FALSE(exporter.value()->Export(Batch(), milliseconds(10000)));

  std::string datagram(70000, '\0');
  const ssize_t received = ::recv(socket, datagram.data(), datagram.size(), 0);
  ::close(socket);
  ASSERT_GT(received, 0);
  datagram.resize(static_cast<size_t>(received));
  ThriftReader reader(datagram, true);
  EXPECT_EQ(reader.CompactMessage(), "emitBatch");
  const Thrift arguments = reader.Struct();
  ASSERT_TRUE(reader.Ok());
  ExpectBatch(DecodeJaeger(arguments.fields.at(1)));
}

// --- File and the choice of exporter ---------------------------------------------------------

TEST(FileExporterTest, AppendsOneJsonObjectPerSpan) {
  testing_support::TempDir dir("trace-file");
  const std::string path = dir.Write("spans.json", "earlier\n");
  config::TelemetryConf conf;
  conf.Batcher = "file";
  conf.Endpoint = path;
  auto exporter = NewExporter(conf);
  ASSERT_TRUE(exporter.ok());
  ASSERT_FALSE(exporter.value()->Export(Batch(), milliseconds(10000)));
  ASSERT_FALSE(exporter.value()->Shutdown());

  std::istringstream lines(testing_support::ReadFile(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "earlier");
  std::vector<Decoded> spans;
  while (std::getline(lines, line)) {
    const auto object = nlohmann::json::parse(line);
    Decoded decoded;
    decoded.name = object["name"];
    decoded.trace_id = object["traceId"];
    decoded.span_id = object["spanId"];
    decoded.parent_id = object["parentSpanId"];
    decoded.kind = object["kind"];
    for (const auto& [key, value] : object["attributes"].items()) {
      decoded.attributes[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    for (const auto& event : object["events"]) {
      std::map<std::string, std::string> attributes;
      for (const auto& [key, value] : event["attributes"].items()) {
        attributes[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
      decoded.events.push_back(EventText(event["name"], attributes));
    }
    const std::string code = object["status"]["code"];
    decoded.status = code == "Error"
                         ? "error: " + object["status"]["description"].get<std::string>()
                     : code == "Ok" ? "ok"
                                    : "";
    decoded.service = object["resource"]["service.name"];
    spans.push_back(decoded);
  }
  ExpectBatch(spans);
}

TEST(NewExporterTest, TellsWhatCannotBeMade) {
  config::TelemetryConf conf;
  conf.Batcher = "carrier-pigeon";
  conf.Endpoint = "127.0.0.1:1";
  EXPECT_EQ(NewExporter(conf).error().Text(), "unknown exporter: carrier-pigeon");
  conf.Batcher = "file";
  conf.Endpoint = "/nonexistent-folder/spans.json";
  EXPECT_EQ(NewExporter(conf).error().Text(),
            "file exporter endpoint error: open /nonexistent-folder/spans.json: No such file or "
            "directory");
}

}  // namespace
}  // namespace framework::telemetry
