#include "framework/telemetry/request_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::telemetry {
namespace {

using Verdict = RequestFraming::Verdict;

constexpr RequestFraming::Limits kSmall{256, 1024};

struct Framed {
  Verdict verdict = Verdict::kMore;
  size_t end = 0;  // the request's length, or the refusal's status
};

// The bytes given to one framing `step` at a time, as a connection delivers them.
Framed Frame(const std::string& bytes, size_t step) {
  RequestFraming framing(kSmall);
  Verdict verdict = Verdict::kMore;
  for (size_t arrived = std::min(step, bytes.size()); verdict == Verdict::kMore;
       arrived = std::min(arrived + step, bytes.size())) {
    verdict = framing.Scan(std::string_view(bytes).substr(0, arrived));
    if (arrived == bytes.size()) break;
  }
  if (verdict == Verdict::kWhole) return {verdict, framing.RequestEnd()};
  if (verdict == Verdict::kRefused) return {verdict, static_cast<size_t>(framing.RefusalStatus())};
  return {verdict, 0};
}

TEST(RequestFramingTest, FindsTheEndOfARequestHoweverItArrives) {
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n";
  const std::string extension = ";" + std::string(1000, 'e');
  struct Case {
    std::string bytes;
    Verdict verdict;
    size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next", Verdict::kWhole, 27},
      {"GET / HTTP/1.0\n\n", Verdict::kWhole, 16},
      {"POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nhelloGET", Verdict::kWhole, 45},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", Verdict::kMore, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", Verdict::kRefused, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", Verdict::kRefused, 413},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), Verdict::kRefused, 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", Verdict::kRefused, 431},
      {chunked + "5\r\nhello\r\n0\r\n\r\nnext", Verdict::kWhole, chunked.size() + 15},
      {chunked + "5;x=1\r\nhello\r\n0\r\nX: y\r\n\r\n", Verdict::kWhole, chunked.size() + 25},
      {chunked + "zz\r\n", Verdict::kRefused, 400},
      {chunked + "401\r\n", Verdict::kRefused, 413},
      {chunked + "1" + std::string(1100, ';') + "\r\nx\r\n", Verdict::kRefused, 400},
      // A chunk-size line of the longest length allowed, also when its "\r" comes alone.
      {chunked + "5;" + std::string(1022, 'e') + "\r\nhello\r\n0\r\n\r\n", Verdict::kWhole,
       chunked.size() + 1038},
      // Trailers and chunk extensions carry no body, but what is held for them stays bounded.
      {chunked + "0\r\nX: " + std::string(4000, 't'), Verdict::kRefused, 413},
      {chunked + "1" + extension + "\r\nx\r\n1" + extension + "\r\nx\r\n1" + extension +
           "\r\nx\r\n1" + extension + "\r\nx\r\n",
       Verdict::kRefused, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
      const Framed framed = Frame(c.bytes, step);
      EXPECT_EQ(framed.verdict, c.verdict) << "in pieces of " << step;
      EXPECT_EQ(framed.end, c.end) << "in pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace framework::telemetry
