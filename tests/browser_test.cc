// The operations page in a real browser: Debian's headless Chromium, driven over WebDriver by
// Debian's chromedriver, opens /ops of the built program while calls arrive, and the test reads
// what the page shows through its DOM. Skipped where Chromium or its driver is not installed.
// With OPS_SCREENSHOT set to a file path, the screenshot of the run is also kept there.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "testing/files.h"
#include "testing/http_peer.h"
#include "testing/process.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";

std::string DecodeBase64(const std::string& text) {
  std::string out;
  int bits = 0;
  uint32_t buffer = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) continue;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// One WebDriver session of chromedriver over a fresh headless Chromium profile. The session, and
// Chromium with it, is ended when this goes, before the driver is.
class Browser {
 public:
  explicit Browser(const std::string& profile_dir) {
    // Through a shell whose exec leaves the driver's output (and so Chromium's, which inherits it)
    // on /dev/null: a browser that outlives the driver then holds no pipe of this test open.
    auto driver = testing_support::StartListening(
        "/bin/sh",
        [this](int port) {
          port_ = port;
          return std::vector<std::string>{"-c", std::string("exec ") + kDriver + " --port=" +
                                                    std::to_string(port) + " >/dev/null 2>&1"};
        },
        {}, seconds(20));
    if (!driver.ok()) {
      ADD_FAILURE() << "chromedriver did not start: " << driver.error().Text();
      return;
    }
    driver_ = std::move(driver).value();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    // Without the background flags Chromium keeps trying services outside this machine.
    const nlohmann::json args = {"--headless",
                                 "--no-sandbox",
                                 "--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--window-size=1500,1000",
                                 "--user-data-dir=" + profile_dir};
    const nlohmann::json session =
        Send("POST", "/session",
             {{"capabilities",
               {{"alwaysMatch",
                 {{"browserName", "chrome"},
                  {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}});
    if (session.contains("value") && session["value"].contains("sessionId")) {
      session_ = session["value"]["sessionId"];
    }
    EXPECT_FALSE(session_.empty()) << "no session: " << session.dump();
  }
  ~Browser() {
    if (!session_.empty()) Send("DELETE", "/session/" + session_, nullptr);
  }

  bool ok() const { return !session_.empty(); }

  // The command's "value"; null after an error, which fails the test.
  nlohmann::json Command(const std::string& method, const std::string& path,
                         const nlohmann::json& body) {
    const nlohmann::json answer = Send(method, "/session/" + session_ + path, body);
    return answer.contains("value") ? answer["value"] : nlohmann::json();
  }

  // Runs `script` (a function body) in the page and gives what it returns.
  nlohmann::json Evaluate(const std::string& script) {
    return Command("POST", "/execute/sync",
                   {{"script", script}, {"args", nlohmann::json::array()}});
  }

 private:
  nlohmann::json Send(const std::string& method, const std::string& path,
                      const nlohmann::json& body) {
    httplib::Result answer = method == "DELETE" ? client_->Delete(path.c_str())
                             : method == "GET"
                                 ? client_->Get(path.c_str())
                                 : client_->Post(path.c_str(), body.dump(), "application/json");
    if (!answer) {
      ADD_FAILURE() << method << " " << path << ": no answer from chromedriver";
      return nullptr;
    }
    nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
    EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
    return parsed.is_discarded() ? nlohmann::json() : parsed;
  }

  int port_ = 0;
  std::unique_ptr<testing_support::Process> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

// What the page shows, read from its DOM: the Ping row's calls/s, every breaker cell, the slow
// calls' methods and the status line.
constexpr const char* kReadPage = R"js(
  const ping = document.querySelector('#methods tr[data-method="/action.Action/Ping"] td.rate');
  return {
    ping_rate: ping ? Number(ping.textContent) : -1,
    breakers: Array.from(document.querySelectorAll('#methods td.breaker'), td => td.textContent),
    slow: Array.from(document.querySelectorAll('#slow tbody tr'), tr => tr.cells[1].textContent),
    server: Array.from(document.querySelectorAll('#server tr'), tr => tr.dataset.member),
    status: document.getElementById('status').textContent,
    charts: document.querySelectorAll('#methods svg polyline').length,
  };
)js";

TEST_F(ServiceTest, TheOperationsPageShowsLiveFiguresInABrowser) {
  for (const char* program : {kChromium, kDriver}) {
    if (access(program, X_OK) != 0) {
      GTEST_SKIP() << program << " is not installed: the browser test needs Debian's chromium and "
                   << "chromium-driver (scripts/install-deps.sh installs them)";
    }
  }
  // The remote log service answers at once, but for the entry "slow".
  testing_support::HttpPeer remote;
  remote.SetResponder([](const testing_support::HttpPeer::Received& received) {
    testing_support::HttpPeer::Answer answer{200, R"({"code":200,"msg":"ok","data":true})"};
    if (received.body.find("slow") != std::string::npos) answer.delay = milliseconds(300);
    return answer;
  });
  const int dev_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(dev_port, 0);
  edit_config_ = [&](std::string config) {
    config.replace(config.find("DatabaseStorageType: 0"), 22, "DatabaseStorageType: 1");
    const std::string url = "http://127.0.0.1:1/add";
    config.replace(config.find(url), url.size(), remote.Url() + "/add");
    return config;
  };
  auto process =
      StartService("pro", "Log:\n  Mode: file\n  Path: " + dir_ + "/logs\n" +
                              "Middlewares:\n  StatConf:\n    SlowThreshold: 200ms\n" +
                              "DevServer:\n  Enabled: true\n  Host: 127.0.0.1\n  Port: " +
                              std::to_string(dev_port) + "\n");
  ASSERT_NE(process, nullptr);

  // Pings arrive all along, so that the page has figures to change.
  auto stub = action::Action::NewStub(Channel());
  std::atomic<bool> done{false};
  std::thread caller([&] {
    while (!done.load()) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + seconds(10));
      action::Response response;
      (void)stub->Ping(&context, action::Request(), &response);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done.store(true);
      thread.join();
    }
  } join{done, caller};

  testing_support::TempDir profile("chromium-profile");
  Browser browser(profile.path());
  ASSERT_TRUE(browser.ok());
  browser.Command("POST", "/url",
                  {{"url", "http://127.0.0.1:" + std::to_string(dev_port) + "/ops"}});

  nlohmann::json page;
  std::string first_status;
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        page = browser.Evaluate(kReadPage);
        if (!page.is_object()) return false;
        if (first_status.empty()) first_status = page["status"];
        return page["ping_rate"].get<double>() > 0 && page["status"] != first_status;
      },
      seconds(20)))
      << page.dump(2);
  EXPECT_EQ(page["status"].get<std::string>().rfind("updated ", 0), 0u) << page["status"];
  // The breaker of every method with calls, each closed.
  ASSERT_FALSE(page["breakers"].empty()) << page.dump(2);
  for (const auto& breaker : page["breakers"]) EXPECT_EQ(breaker, "closed") << page.dump(2);
  // A Ping may be slow on a loaded machine; the remote add is slow only when the test makes it.
  const auto slow_adds = [&] {
    return std::count(page["slow"].begin(), page["slow"].end(), "/action.Action/AddActionLog");
  };
  EXPECT_EQ(slow_adds(), 0) << page.dump(2);
  EXPECT_GE(page["charts"].get<int>(), 2);
  for (const char* member : {"cpu", "handlers", "remote_exchanges", "sql_pools", "trace_export"}) {
    EXPECT_NE(std::find(page["server"].begin(), page["server"].end(), member), page["server"].end())
        << member;
  }

  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    action::AddActionLogRequest request;
    request.set_id("slow-1");
    request.set_data("slow one");
    action::AddActionLogResponse response;
    grpc::Status status = stub->AddActionLog(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        page = browser.Evaluate(kReadPage);
        return page.is_object() && slow_adds() == 1;
      },
      seconds(10)))
      << page.dump(2);

  const std::string png =
      DecodeBase64(browser.Command("GET", "/screenshot", nullptr).get<std::string>());
  ASSERT_GT(png.size(), 10000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::ofstream(dir_ + "/ops.png", std::ios::binary) << png;
  if (const char* keep = std::getenv("OPS_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << png;
  }
}

}  // namespace
