#include "framework/telemetry/request_framing.h"

#include <strings.h>

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace framework::telemetry {
namespace {

// The longest chunk-size line a chunked body may carry, extensions included.
constexpr size_t kMaxChunkLine = 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view TrimHeaderBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

size_t RequestFraming::ReadCap() const {
  return limits_.max_head_bytes + 2 * limits_.max_body_bytes + kMaxChunkLine;
}

RequestFraming::Verdict RequestFraming::Scan(std::string_view bytes) {
  if (verdict_ != Verdict::kMore) return verdict_;
  if (head_end_ == 0) {
    if (const Verdict head = ScanHead(bytes); head != Verdict::kWhole) return head;
  }
  if (chunked_ && request_end_ == std::string::npos) {
    switch (ScanChunks(bytes)) {
      case ChunkScan::kMore:
        break;
      case ChunkScan::kTooLarge:
        return RefuseBody();
      case ChunkScan::kMalformed:
        return Refuse(400, "malformed request: a bad chunk of the body\n");
      case ChunkScan::kWhole:
        break;
    }
  }
  if (bytes.size() < request_end_) {
    // Chunk-size lines and trailers may add to a body without limit; the bytes held stay bounded.
    if (bytes.size() > ReadCap()) return RefuseBody();
    return Verdict::kMore;
  }
  return verdict_ = Verdict::kWhole;
}

// kWhole once the head has arrived and says how the body is framed.
RequestFraming::Verdict RequestFraming::ScanHead(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  size_t separator = 4;
  if (const size_t bare = bytes.find("\n\n"); bare < end) {
    end = bare;
    separator = 2;
  }
  if (end == std::string_view::npos || end + separator > limits_.max_head_bytes) {
    if (bytes.size() > limits_.max_head_bytes) {
      return Refuse(
          431, fmt::format("the request head is larger than {} bytes\n", limits_.max_head_bytes));
    }
    return Verdict::kMore;
  }
  head_end_ = end + separator;
  const std::string_view head = bytes.substr(0, end);
  bool has_length = false;
  uint64_t length = 0;
  size_t line_start = head.find('\n');
  while (line_start != std::string_view::npos) {
    const size_t next = head.find('\n', line_start + 1);
    const std::string_view line =
        head.substr(line_start + 1, next == std::string_view::npos ? next : next - line_start - 1);
    line_start = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimHeaderBlanks(line.substr(0, colon));
    const std::string_view value = TrimHeaderBlanks(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      chunked_ = chunked_ || ContainsIgnoringCase(value, "chunked");
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || error != std::errc() || at != value.data() + value.size()) {
        return Refuse(400, "malformed request: a bad Content-Length\n");
      }
      has_length = true;
    }
  }
  if (chunked_) {
    chunk_at_ = head_end_;
  } else if (has_length && length > limits_.max_body_bytes) {
    return RefuseBody();
  } else {
    request_end_ = head_end_ + (has_length ? static_cast<size_t>(length) : 0);
  }
  return Verdict::kWhole;
}

RequestFraming::ChunkScan RequestFraming::ScanChunks(std::string_view bytes) {
  for (;;) {
    const size_t line_end = bytes.find("\r\n", chunk_at_);
    if (line_end == std::string_view::npos) {
      // A "\r" that came without its "\n" yet may be the start of the line's end, not part of it.
      size_t held = bytes.size() - chunk_at_;
      if (held > 0 && bytes.back() == '\r') --held;
      return held > kMaxChunkLine ? ChunkScan::kMalformed : ChunkScan::kMore;
    }
    // A line is as long as it is however it arrived: judged whole the same as in pieces.
    if (line_end - chunk_at_ > kMaxChunkLine) return ChunkScan::kMalformed;
    const std::string_view line = bytes.substr(chunk_at_, line_end - chunk_at_);
    const std::string_view digits = TrimHeaderBlanks(line.substr(0, line.find(';')));
    uint64_t size = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return ChunkScan::kMalformed;
    }
    if (size > limits_.max_body_bytes - body_bytes_) return ChunkScan::kTooLarge;
    const size_t data_at = line_end + 2;
    if (size == 0) {
      // The last chunk: trailer lines, then an empty line.
      if (bytes.substr(data_at, 2) == "\r\n") {
        request_end_ = data_at + 2;
        return ChunkScan::kWhole;
      }
      const size_t trailers_end = bytes.find("\r\n\r\n", data_at);
      if (trailers_end == std::string_view::npos) return ChunkScan::kMore;
      request_end_ = trailers_end + 4;
      return ChunkScan::kWhole;
    }
    if (bytes.size() < data_at + size + 2) return ChunkScan::kMore;
    body_bytes_ += size;
    chunk_at_ = data_at + size + 2;
  }
}

RequestFraming::Verdict RequestFraming::Refuse(int status, std::string text) {
  refusal_status_ = status;
  refusal_text_ = std::move(text);
  return verdict_ = Verdict::kRefused;
}

RequestFraming::Verdict RequestFraming::RefuseBody() {
  return Refuse(413,
                fmt::format("the request body is larger than {} bytes\n", limits_.max_body_bytes));
}

}  // namespace framework::telemetry
