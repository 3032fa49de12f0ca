/*
 * Encodes spans by hand as Thrift structs and sends them by one of two routes chosen from the
 * endpoint's prefix. WriteBatch does the encoding for both: the collector route posts the bare
 * struct, while the agent route wraps it in a one-way message and sends it on a connected UDP
 * socket. Field numbers are written as literals and must match the receiver's Thrift definitions.
 * Structs are closed by explicit StructEnd calls, so each StructBegin needs its partner.
 */
#include "framework/telemetry/tracing/jaeger_exporter.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "framework/core/host_port.h"
#include "framework/telemetry/tracing/collector_post.h"
#include "framework/telemetry/tracing/provider.h"

namespace framework::telemetry {

namespace {

constexpr size_t kMaxDatagram = 65000;

// These numbers go out as field 2 of a tag, so they are part of the wire format and must not be
// renumbered.
enum TagType : int32_t { kString = 0, kDouble = 1, kBool = 2, kLong = 3 };

// Reads eight bytes, most significant first, so offset + 8 must not exceed N. Bytes ending in 01
// 02 after six zeros give 258. The result is signed because Thrift has no unsigned integers; a set
// top bit gives a negative number with the same bits.
template <size_t N>
int64_t BigEndianAt(const std::array<uint8_t, N>& bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = offset; i < offset + 8; ++i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

// The value's type decides both the number in field 2 and which field holds the value: the boolean
// true becomes type 2 with field 5 set, the integer 7 becomes type 3 with field 6 set.
void WriteTag(ThriftWriter& out, const std::string& key, const AttributeValue& value) {
  out.StructBegin();
  out.FieldString(1, key);
  if (const auto* text = std::get_if<std::string>(&value)) {
    out.FieldI32(2, kString);
    out.FieldString(3, *text);
  } else if (const auto* number = std::get_if<double>(&value)) {
    out.FieldI32(2, kDouble);
    out.FieldDouble(4, *number);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out.FieldI32(2, kBool);
    out.FieldBool(5, *flag);
  } else {
    out.FieldI32(2, kLong);
    out.FieldI64(6, std::get<int64_t>(value));
  }
  out.StructEnd();
}

void WriteTags(ThriftWriter& out, int16_t field, const std::vector<Attribute>& tags) {
  out.FieldBegin(field, ThriftType::kList);
  // The list header carries the element count, so exactly that many structs must follow.
  out.ListBegin(ThriftType::kStruct, tags.size());
  for (const Attribute& tag : tags) WriteTag(out, tag.key, tag.value);
}

std::string LowerKind(SpanKind kind) {
  std::string name = SpanKindName(kind);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

void WriteSpan(ThriftWriter& out, const SpanData& span) {
  const auto& trace_id = span.identity.trace_id;
  const int64_t parent = span.HasParent() ? BigEndianAt(span.parent_span_id, 0) : 0;
  out.StructBegin();
  // The trace identifier is split in two, low half first: bytes 8 to 15 go in field 1 and bytes 0
  // to 7 in field 2. The reference below repeats the same order in its fields 2 and 3.
  out.FieldI64(1, BigEndianAt(trace_id, 8));
  out.FieldI64(2, BigEndianAt(trace_id, 0));
  out.FieldI64(3, BigEndianAt(span.identity.span_id, 0));
  out.FieldI64(4, parent);
  out.FieldString(5, span.name);
  // A root span has parent 0 and gets no reference list; a child names its parent both in field 4
  // and in this one-element list.
  if (parent != 0) {
    out.FieldBegin(6, ThriftType::kList);
    out.ListBegin(ThriftType::kStruct, 1);
    out.StructBegin();
    out.FieldI32(1, 0);  // child of
    out.FieldI64(2, BigEndianAt(trace_id, 8));
    out.FieldI64(3, BigEndianAt(trace_id, 0));
    out.FieldI64(4, parent);
    out.StructEnd();
  }
  out.FieldI32(7, span.identity.flags);
  out.FieldI64(8, UnixMicros(span.start));
  // Sent as a duration, not an end time. An end before the start, as after a clock step, counts as
  // 0 instead of going negative.
  out.FieldI64(9, std::max<int64_t>(0, UnixMicros(span.end) - UnixMicros(span.start)));
  // A copy, because the derived tags are added to it. It must be complete before WriteTags, which
  // writes the count first.
  std::vector<Attribute> tags = span.attributes;
  tags.push_back({"span.kind", LowerKind(span.kind)});
  if (!span.scope.empty()) tags.push_back({"otel.library.name", span.scope});
  if (span.status != SpanStatus::kUnset) {
    tags.push_back(
        {"otel.status_code", std::string(span.status == SpanStatus::kOk ? "OK" : "ERROR")});
  }
  if (span.status == SpanStatus::kError) {
    tags.push_back({"otel.status_description", span.status_description});
    tags.push_back({"error", true});
  }
  WriteTags(out, 10, tags);
  if (!span.events.empty()) {
    out.FieldBegin(11, ThriftType::kList);
    out.ListBegin(ThriftType::kStruct, span.events.size());
    for (const SpanEvent& event : span.events) {
      std::vector<Attribute> fields{{"event", event.name}};
      fields.insert(fields.end(), event.attributes.begin(), event.attributes.end());
      out.StructBegin();
      out.FieldI64(1, UnixMicros(event.time));
      WriteTags(out, 2, fields);
      out.StructEnd();
    }
  }
  out.StructEnd();
}

// The process is described once for the batch, from the first span's resource. An empty batch or a
// span without a resource falls back to an empty Resource.
void WriteBatch(ThriftWriter& out, const std::vector<const SpanData*>& spans) {
  const Resource empty;
  const Resource& resource =
      !spans.empty() && spans.front()->resource ? *spans.front()->resource : empty;
  std::vector<Attribute> process_tags;
  for (const Attribute& attribute : resource.attributes) {
    // The service name has its own field in the process struct, so it is left out of the tags to
    // avoid sending it twice.
    if (attribute.key != "service.name") process_tags.push_back(attribute);
  }
  out.StructBegin();
  out.FieldBegin(1, ThriftType::kStruct);
  out.StructBegin();
  out.FieldString(1, ServiceName(resource));
  WriteTags(out, 2, process_tags);
  out.StructEnd();
  out.FieldBegin(2, ThriftType::kList);
  out.ListBegin(ThriftType::kStruct, spans.size());
  for (const SpanData* span : spans) WriteSpan(out, *span);
  out.StructEnd();
}

// The pointers refer into the given vector, which must outlive them. They let Send split a batch
// without copying spans.
std::vector<const SpanData*> Pointers(const std::vector<SpanData>& spans) {
  std::vector<const SpanData*> pointers;
  pointers.reserve(spans.size());
  for (const SpanData& span : spans) pointers.push_back(&span);
  return pointers;
}

class CollectorExporter : public SpanExporter {
 public:
  explicit CollectorExporter(std::string url) : url_(std::move(url)) {}

  Error Export(const std::vector<SpanData>& spans, std::chrono::milliseconds time_limit) override {
    return PostToCollector(url_, {{"Content-Type", "application/x-thrift"}},
                           JaegerBatch(spans, ThriftWriter::Protocol::kBinary), time_limit);
  }

 private:
  const std::string url_;
};

class AgentExporter : public SpanExporter {
 public:
  AgentExporter(std::string address, int fd) : address_(std::move(address)), fd_(fd) {}
  ~AgentExporter() override { AgentExporter::Shutdown(); }

  Error Export(const std::vector<SpanData>& spans, std::chrono::milliseconds) override {
    return Send(Pointers(spans));
  }

  // May be called again, as the destructor does. Once the descriptor is -1, a later send fails and
  // is reported as an error.
  Error Shutdown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  std::string Datagram(const std::vector<const SpanData*>& spans) {
    ThriftWriter out(ThriftWriter::Protocol::kCompact);
    // The number rises with each encoding, including one that proves too large and is split, so
    // the numbers the agent sees can have gaps.
    out.MessageBegin("emitBatch", ThriftWriter::kOneway, ++sequence_);
    out.StructBegin();
    out.FieldBegin(1, ThriftType::kStruct);
    WriteBatch(out, spans);
    out.StructEnd();
    return out.Bytes();
  }

  // Halves a batch until each part fits in a datagram.
  Error Send(const std::vector<const SpanData*>& spans) {
    if (spans.empty()) return {};
    const std::string datagram = Datagram(spans);
    // The size is known only after encoding, so a batch that is too large is encoded again in
    // parts. With two or more spans both halves are non-empty, so the recursion ends: 5 spans
    // split into 2 and 3, and a single span that is too large becomes an error.
    if (datagram.size() > kMaxDatagram) {
      if (spans.size() == 1) {
        return Error::New(fmt::format("span {} of {} bytes is too large for the agent at {}",
                                      spans.front()->name, datagram.size(), address_));
      }
      const auto middle = spans.begin() + static_cast<std::ptrdiff_t>(spans.size() / 2);
      Error first = Send({spans.begin(), middle});
      // The second half is sent even when the first failed, so one oversized span does not hold
      // back the others. Only the first error is returned.
      Error second = Send({middle, spans.end()});
      return first ? first : second;
    }
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) {
      return Error::New(fmt::format("send to the agent at {}: {}", address_, std::strerror(errno)));
    }
    return {};
  }

  const std::string address_;
  int fd_;
  int32_t sequence_ = 0;
};

// The agent's address after "udp://": host:port, an IPv6 host perhaps in brackets, and after the
// port anything from a '/' on is ignored.
constexpr HostPortRules kAgentAddress{.brackets = HostPortRules::Brackets::kStripped,
                                      .port = HostPortRules::Port::kText};

Result<std::unique_ptr<SpanExporter>> NewAgentExporter(const std::string& endpoint) {
  auto split = SplitHostPort(std::string_view(endpoint).substr(6), kAgentAddress);
  const HostPort* parts = std::get_if<HostPort>(&split);
  // Without a '/' the search gives npos and substr keeps the whole text; "6831/path" becomes
  // "6831".
  const std::string port = parts == nullptr ? "" : parts->port->substr(0, parts->port->find('/'));
  if (port.empty()) {
    return Error::New("jaeger agent endpoint " + endpoint + ": want udp://host:port");
  }
  const std::string& host = parts->host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int status =
          ::getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &found);
      status != 0) {
    return Error::New("jaeger agent endpoint " + endpoint + ": " + ::gai_strerror(status));
  }
  // Only the first address found is tried. Connecting a UDP socket sends nothing; it fixes the
  // peer so that send needs no address, which also means a silent agent is not noticed here.
  int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  const int saved = errno;
  ::freeaddrinfo(found);
  if (fd < 0) {
    return Error::New("jaeger agent endpoint " + endpoint + ": " + std::strerror(saved));
  }
  return std::unique_ptr<SpanExporter>(std::make_unique<AgentExporter>(host + ":" + port, fd));
}

}  // namespace

std::string JaegerBatch(const std::vector<SpanData>& spans, ThriftWriter::Protocol protocol) {
  ThriftWriter out(protocol);
  // No message header or wrapper: the bytes are the batch struct alone.
  WriteBatch(out, Pointers(spans));
  return out.Bytes();
}

Result<std::unique_ptr<SpanExporter>> NewJaegerExporter(const std::string& endpoint) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (endpoint.rfind("udp://", 0) == 0) return NewAgentExporter(endpoint);
  return std::unique_ptr<SpanExporter>(std::make_unique<CollectorExporter>(endpoint));
}

}  // namespace framework::telemetry
