// RequestFraming: where one HTTP/1.1 request ends among the bytes that have arrived on its
// connection, and the refusal owed when it breaks a bound or cannot be framed.
//
// Scan is given the connection's bytes so far, each time with more appended, and picks up where
// the last call left off. It reads only what frames a request: the end of the head ("\r\n\r\n",
// or "\n\n"), Content-Length, and Transfer-Encoding: chunked with its chunk-size lines and
// trailers; the request line and the other headers are the handler's to read.
// Bounds: a head larger than max_head_bytes (431), a body larger than max_body_bytes by its
// Content-Length or, chunked, as it arrives (413), and never more than ReadCap() bytes held for a
// request that is not yet whole (413), whatever its chunk-size lines or trailers carry.
// Not thread-safe: one per connection, used by the thread that reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework::telemetry {

class RequestFraming {
 public:
  struct Limits {
    size_t max_head_bytes = size_t{16} << 10;
    size_t max_body_bytes = size_t{64} << 10;
  };
  enum class Verdict { kMore, kWhole, kRefused };

  explicit RequestFraming(Limits limits) : limits_(limits) {}

  // REQUIRES: `bytes` begins with the bytes of the previous call. Once the verdict is kWhole or
  // kRefused, later calls give it again.
  Verdict Scan(std::string_view bytes);
  // With kWhole: the request's length; bytes after it would be a next request.
  size_t RequestEnd() const { return request_end_; }
  // With kRefused: the answer's status (400, 413 or 431) and its text.
  int RefusalStatus() const { return refusal_status_; }
  const std::string& RefusalText() const { return refusal_text_; }
  // The most bytes worth holding for one request: enough for any refusal to be told.
  size_t ReadCap() const;

 private:
  enum class ChunkScan { kWhole, kMore, kTooLarge, kMalformed };

  Verdict ScanHead(std::string_view bytes);
  ChunkScan ScanChunks(std::string_view bytes);
  Verdict Refuse(int status, std::string text);
  Verdict RefuseBody();

  const Limits limits_;
  Verdict verdict_ = Verdict::kMore;
  size_t head_end_ = 0;                     // 0 until the head has arrived
  size_t request_end_ = std::string::npos;  // known once the head says how long the body is
  bool chunked_ = false;
  size_t chunk_at_ = 0;    // where the next chunk-size line begins
  size_t body_bytes_ = 0;  // chunk data seen so far
  int refusal_status_ = 0;
  std::string refusal_text_;
};

}  // namespace framework::telemetry
