#include "framework/http/client.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/http_peer.h"

namespace framework::http {
namespace {

using testing_support::HttpPeer;

std::string Header(const HttpPeer::Received& received, const std::string& name) {
  return HttpPeer::Header(received, name);
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  HttpPeer peer;
  ASSERT_GT(peer.Port(), 0);
  peer.SetAnswer({500, "{\"a\":1}", "application/json", "Internal Server Error"});
  struct Case {
    std::string method;
    std::string body;
    std::string sent_method;
    std::string content_length;
  };
  const Case cases[] = {
      {"POST", "{\"x\":\"<y>\"}", "POST", "11"},
      {"", "", "GET", "<absent>"},
      {"GET", "q", "GET", "1"},
      {"PUT", "", "PUT", "0"},
  };
  for (const Case& c : cases) {
    Request request{
        c.method, peer.Url() + "/a/b?c=d", {{"X-Source-Ip", ""}, {"X-Two", "2"}}, c.body};
    Result<Reply> reply = Send(request);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply.value().status, 500);
    EXPECT_EQ(reply.value().reason, "Internal Server Error");
    EXPECT_EQ(reply.value().body, "{\"a\":1}");
    const HttpPeer::Received got = peer.Requests().back();
    EXPECT_EQ(got.method, c.sent_method) << c.method;
    EXPECT_EQ(got.path, "/a/b?c=d");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(Header(got, "X-Source-Ip"), "") << c.method;
    EXPECT_EQ(Header(got, "X-Two"), "2");
    EXPECT_EQ(Header(got, "Content-Length"), c.content_length) << c.method;
    EXPECT_EQ(Header(got, "Expect"), "<absent>");
    EXPECT_EQ(Header(got, "Content-Type"), "<absent>") << c.method;
  }
}

TEST(HttpClientTest, ReusesTheConnectionOfTheThread) {
  HttpPeer peer;
  ASSERT_TRUE(Send({"POST", peer.Url(), {}, "1"}).ok());
  ASSERT_TRUE(Send({"POST", peer.Url(), {}, "2"}).ok());
  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
}

TEST(HttpClientTest, FailuresNameTheExchange) {
  HttpPeer peer;
  peer.SetAnswer({200, std::string(2000, 'x')});
  Request large{"POST", peer.Url() + "/big", {}, "", std::chrono::seconds(5), 1000};
  Result<Reply> reply = Send(large);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Text(),
            "POST " + peer.Url() + "/big: the reply body is larger than 1000 bytes");

  peer.SetAnswer({200, "late", "text/plain", "OK", std::chrono::milliseconds(2000)});
  reply = Send({"GET", peer.Url() + "/slow", {}, "", std::chrono::milliseconds(100)});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Text().rfind("GET " + peer.Url() + "/slow: ", 0), 0u)
      << reply.error().Text();

  int closed_port = 0;
  {
    HttpPeer gone;
    closed_port = gone.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  reply = Send({"POST", url, {}, "b"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Text().rfind("POST " + url + ": ", 0), 0u) << reply.error().Text();
  // Credentials in the URL stay out of the error, which reaches logs and callers.
  reply =
      Send({"POST", "http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/x", {}, "b"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Text().rfind("POST " + url + ": ", 0), 0u) << reply.error().Text();
}

// Every caller gets these refusals, configured trace and report endpoints as much as the remote
// log service; nothing reaches the peer.
TEST(HttpClientTest, RefusesRequestsThatMustNotGoOut) {
  HttpPeer peer;
  struct Case {
    Request request;
    std::string error;
  };
  const Case cases[] = {
      {{"PO ST", peer.Url(), {}, ""}, "invalid HTTP method \"PO ST\""},
      {{"POST", "file:///etc/passwd", {}, ""},
       "invalid URL \"file:///etc/passwd\": only http and https are served"},
      {{"GET", "ftp://127.0.0.1/x", {}, ""},
       "invalid URL \"ftp://127.0.0.1/x\": only http and https are served"},
      {{"POST", peer.Url(), {{"X-Source-Ip", "1.2.3.4\r\nX-Evil: 1"}}, ""},
       "invalid value for header X-Source-Ip: it holds a line break or NUL"},
      {{"POST", peer.Url(), {{"X-Evil: 1\r\nX-Source-Ip", "1"}}, ""},
       "invalid header name \"X-Evil: 1\r\nX-Source-Ip\""},
      {{"GET", "ftp://user:secret@127.0.0.1/x", {}, ""},
       "invalid URL \"ftp://127.0.0.1/x\": only http and https are served"},
  };
  for (const Case& c : cases) {
    Result<Reply> reply = Send(c.request);
    ASSERT_FALSE(reply.ok()) << c.request.url;
    EXPECT_EQ(reply.error().Text(), c.error);
  }
  EXPECT_TRUE(peer.Requests().empty());
}

}  // namespace
}  // namespace framework::http
