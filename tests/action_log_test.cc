// The action-log operations as callers meet them: adds, updates and lookups by address in each
// storage mode, with a recording HTTP peer playing the remote log service.
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.pb.h"
#include "testing/action_table.h"
#include "testing/http_peer.h"
#include "testing/mariadb.h"
#include "testing/rpc_fixture.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using testing_support::HttpPeer;

// Changes the first occurrence only. A missing `from` fails the test, so a setting that the
// configuration does not contain cannot go unnoticed; the assertion returns from this function
// alone, and the caller goes on with the text unchanged.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// "2024-03-05 14:07:09"
bool IsLocalTime(const std::string& text) {
  // A 'd' stands for one digit and any other character for itself, so "2024-03-05T14:07:09" fails
  // at index 10. Ranges are not checked: "2024-99-99 99:99:99" passes.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  }
  return true;
}

// The subject id is derived from the id, "r1" giving "s-r1", and the address is fixed; the rows
// and lookups the tests expect are spelled out from these values.
action::AddActionLogRequest AddRequest(const std::string& id, const std::string& data) {
  action::AddActionLogRequest request;
  request.set_id(id);
  request.set_subjectid("s-" + id);
  request.set_ip("10.0.0.1");
  request.set_data(data);
  return request;
}

// The remote log service as the storage tests need it: every add and update succeeds, and a
// lookup finds one entry, "remote".
HttpPeer::Answer RemoteAnswer(const HttpPeer::Received& received) {
  // Only the path decides. The lookup reply has a shape of its own, and any other path gets the
  // success reply that adds and updates share.
  if (received.path == "/query") return {200, R"({"data":{"total":1,"rows":[{"Id":"remote"}]}})"};
  return {200, R"({"code":200,"msg":"ok","data":true})"};
}

action::UpdateActionLogRequest UpdateRequest(const std::string& id, const std::string& name) {
  action::UpdateActionLogRequest request;
  request.set_id(id);
  request.set_subjectid("s-" + id);
  request.set_subjectname(name);
  request.set_ip("10.0.0.1");
  request.set_data("changed " + id);
  return request;
}

action::GetActionLogByIpRequest LookupRequest(const std::string& ip) {
  action::GetActionLogByIpRequest request;
  request.set_ip(ip);
  return request;
}

// The data source text that Start looks for in the configuration, so it must match that text
// exactly. Assigned to data_source_, it is replaced by itself and the service keeps an address it
// cannot reach.
constexpr const char* kUnreachableDatabase = "action:action@tcp(127.0.0.1:1)/actionlog";

// One database serves the whole suite, while each test has an emptied table, its own data source
// text and its own HTTP peer. A test sets data_source_ before Start if it wants another database,
// and uses Call only after Start; the peer's answers may be set before or after.
class ActionLogTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    db_ = testing_support::ActionTableForSuite("actionlog", ACTION_SOURCE_DIR "/model/action.sql");
  }
  static void TearDownTestSuite() { delete db_; }

  void SetUp() override {
    // With no database the test ends here: gtest does not run a test's body after a fatal failure
    // in SetUp, so the bodies can use db_ unchecked.
    ASSERT_NE(db_, nullptr);
    // Rows left by an earlier test would break the exact table contents compared below and turn
    // repeated ids such as "r1" into duplicates.
    ASSERT_TRUE(db_->Execute("truncate table `action`").ok());
    data_source_ = db_->DataSource();
  }

  // The rows of table `action`, one line each: the columns in table order, tab-separated,
  // NULL as NULL.
  static std::string Rows() { return db_->Execute("select * from `action` order by `id`").value(); }

  // Starts the service in `storage` mode on data_source_, with the remote log service at remote_
  // (or `remote_url`) and the settings changed as `settings` says ("Key: value" lines replaced).
  std::unique_ptr<testing_support::Process> Start(
      int storage, const std::vector<std::pair<std::string, std::string>>& settings = {},
      std::string remote_url = "") {
    if (remote_url.empty()) remote_url = remote_.Url();
    // The edit is stored for StartService, so it copies the arguments of Start and does not depend
    // on their lifetime. data_source_ is read through `this`, at the time the edit runs.
    edit_config_ = [=, this](std::string config) {
      Replace(config, "DatabaseStorageType: 0", "DatabaseStorageType: " + std::to_string(storage));
      Replace(config, kUnreachableDatabase, data_source_);
      // This order matters. The real data source is already in place, so a setting may name it in
      // its `from` text; the URLs come last, so a setting may still name their original text.
      for (const auto& [from, to] : settings) Replace(config, from, to);
      for (const char* path : {"/add", "/query", "/update"}) {
        const std::string url = std::string("http://127.0.0.1:1") + path;
        if (config.find(url) != std::string::npos) Replace(config, url, remote_url + path);
      }
      return config;
    };
    return StartService("pro");
  }

  // Takes the bare method name: "AddActionLog" becomes "/action.Action/AddActionLog". The client
  // waits 10 seconds, CallUnary's default; tests that need another limit call CallUnary
  // themselves.
  grpc::Status Call(const std::string& method, const google::protobuf::Message& request,
                    google::protobuf::Message* response) {
    return testing_support::CallUnary(Channel(), "/action.Action/" + method, request, response);
  }

  // Static because gtest makes a new fixture object for each test, while the database has to
  // outlive them all until TearDownTestSuite.
  static testing_support::MariaDb* db_;
  std::string data_source_;
  HttpPeer remote_;
};

testing_support::MariaDb* ActionLogTest::db_ = nullptr;

TEST_F(ActionLogTest, LocalModeKeepsEntriesInTheTableOnly) {
  auto process = Start(0);
  ASSERT_NE(process, nullptr);
  action::AddActionLogResponse added;
  ASSERT_TRUE(Call("AddActionLog", AddRequest("r1", "not stored"), &added).ok());
  EXPECT_EQ(added.ByteSizeLong(), 0u);
  // Twelve columns: id, subject id, three empty, the address, six empty. Fields the request leaves
  // unset are stored as empty texts, not NULL, and the text "not stored" appears in none of them.
  EXPECT_EQ(Rows(), "r1\ts-r1\t\t\t\t10.0.0.1\t\t\t\t\t\t\n");

  grpc::Status duplicate = Call("AddActionLog", AddRequest("r1", ""), &added);
  EXPECT_EQ(duplicate.error_code(), grpc::StatusCode::UNKNOWN);
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // database's message is left open.
  EXPECT_EQ(duplicate.error_message().rfind("Error 1062 (23000): Duplicate entry 'r1'", 0), 0u)
      << duplicate.error_message();

  action::UpdateActionLogResponse updated;
  ASSERT_TRUE(Call("UpdateActionLog", UpdateRequest("r1", "bob"), &updated).ok());
  EXPECT_EQ(updated.ByteSizeLong(), 0u);
  // An update whose id matches no row succeeds too, and it adds none: the table below still holds
  // r1 alone.
  ASSERT_TRUE(Call("UpdateActionLog", UpdateRequest("absent", "carol"), &updated).ok());
  EXPECT_EQ(updated.ByteSizeLong(), 0u);
  EXPECT_EQ(Rows(), "r1\ts-r1\tbob\t\t\t10.0.0.1\t\t\t\t\t\t\n");

  // Rows written by others, with NULL columns, are read as empty texts.
  ASSERT_TRUE(db_->Execute("insert into `action` (`id`, `subject_id`, `object_id`, `ip`) values "
                           "('r2', 's2', 'o2', '10.0.0.1'), ('r3', 's3', 'o3', '10.0.0.1'), "
                           "('r4', 's4', 'o4', '10.0.0.4')")
                  .ok());
  action::GetActionLogByIpResponse found;
  ASSERT_TRUE(Call("GetActionLogByIp", LookupRequest("10.0.0.1"), &found).ok());
  // r4 has another address, so three of the four rows are found. Their NULL columns are missing
  // from the text because an empty string is the field's default, which is not printed.
  EXPECT_EQ(found.ShortDebugString(),
            R"(total: 3 data { id: "r1" subjectId: "s-r1" subjectName: "bob" ip: "10.0.0.1" } )"
            R"(data { id: "r2" subjectId: "s2" ip: "10.0.0.1" objectId: "o2" } )"
            R"(data { id: "r3" subjectId: "s3" ip: "10.0.0.1" objectId: "o3" })");
  ASSERT_TRUE(Call("GetActionLogByIp", LookupRequest("10.9.9.9"), &found).ok());
  // No match is a success with an empty response: a total of 0 is a default value and takes no
  // bytes on the wire.
  EXPECT_EQ(found.ByteSizeLong(), 0u);
  // The peer is reachable in this mode as well, so an empty record shows that local mode does not
  // contact it.
  EXPECT_TRUE(remote_.Requests().empty());
}

// Mode 1 leaves the table alone; every other mode but 0 writes the row, then posts it. Lookups
// are answered by the remote service alone, never from the table.
TEST_F(ActionLogTest, RemoteAndCombinedModesPostEveryChangeAndLookUpRemotely) {
  remote_.SetResponder(RemoteAnswer);
  // This row has the address that is looked up below. If a lookup read the table, r9 would show up
  // in the response next to or instead of "remote".
  const std::string other =
      "r9\ts9\tNULL\tNULL\tNULL\t10.0.0.1\tNULL\to9\tNULL\tNULL\tNULL\tNULL\n";
  for (int storage : {1, 2, -1, 7}) {
    SCOPED_TRACE(storage);
    // The table is refilled on each pass, since r1 left by a combined mode would make the next add
    // a duplicate.
    ASSERT_TRUE(db_->Execute("truncate table `action`; insert into `action` (`id`, `subject_id`, "
                             "`object_id`, `ip`) values ('r9', 's9', 'o9', '10.0.0.1')")
                    .ok());
    // The peer's record grows over the passes, so each pass counts from here: the second starts at
    // 3 and must end at 6.
    const size_t sent = remote_.Requests().size();
    auto process = Start(storage);
    ASSERT_NE(process, nullptr);
    action::AddActionLogResponse added;
    ASSERT_TRUE(Call("AddActionLog", AddRequest("r1", "add r1"), &added).ok());
    EXPECT_EQ(added.ShortDebugString(), R"(success: true msg: "ok" code: 200)");
    action::UpdateActionLogResponse updated;
    ASSERT_TRUE(Call("UpdateActionLog", UpdateRequest("r1", "bob"), &updated).ok());
    EXPECT_EQ(updated.ShortDebugString(), R"(success: true msg: "ok" code: 200)");
    action::GetActionLogByIpResponse found;
    ASSERT_TRUE(Call("GetActionLogByIp", LookupRequest("10.0.0.1"), &found).ok());
    EXPECT_EQ(found.ShortDebugString(), R"(total: 1 data { id: "remote" })");
    // Rows come sorted by id, so r1 precedes r9. In mode 1 only r9 is there, which shows that
    // neither the add nor the update touched the table.
    EXPECT_EQ(Rows(), (storage == 1 ? "" : "r1\ts-r1\tbob\t\t\t10.0.0.1\t\t\t\t\t\t\n") + other);
    const auto requests = remote_.Requests();
    // Each call returns before the next is made, so the three requests stand in call order: add,
    // update, lookup.
    ASSERT_EQ(requests.size(), sent + 3);
    EXPECT_EQ(requests[sent].body, "add r1");
    EXPECT_EQ(requests[sent + 1].body, "changed r1");
    EXPECT_EQ(requests[sent + 2].path, "/query");
  }
}

// With kept statements and grouped inserts, concurrent adds in the combined mode each store their
// row before they post it, and a repeated id fails its own caller only, which posts nothing.
TEST_F(ActionLogTest, GroupedInsertsStoreEachRowBeforeItsPost) {
  remote_.SetResponder(RemoteAnswer);
  // The `from` text holds the real data source, which Start has put in by the time settings are
  // applied. The new lines carry the same two-space indent, so they become neighbours of
  // DataSource in the same section.
  auto process = Start(
      2, {{"  DataSource: " + data_source_,
           "  DataSource: " + data_source_ + "\n  KeepStatements: true\n  GroupInserts: true"}});
  ASSERT_NE(process, nullptr);
  constexpr int kCallers = 40;
  std::vector<grpc::Status> statuses(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // The last caller, number 39, reuses the id of caller 0. Forty callers thus send 39
      // different ids, g0 to g38, with g0 twice; either of the two may lose.
      const std::string id = "g" + std::to_string(i == kCallers - 1 ? 0 : i);
      action::AddActionLogResponse added;
      // Each thread writes only its own element and the vector does not grow meanwhile, so no lock
      // is needed. The statuses are read after all threads are joined.
      statuses[i] = Call("AddActionLog", AddRequest(id, "add " + std::to_string(i)), &added);
    });
  }
  for (auto& caller : callers) caller.join();
  int duplicates = 0;
  for (const grpc::Status& status : statuses) {
    if (status.ok()) continue;
    ++duplicates;
    EXPECT_EQ(status.error_message().rfind("Error 1062 (23000): Duplicate entry 'g0'", 0), 0u)
        << status.error_message();
  }
  // Just one failure means the duplicate did not take down other rows grouped with it. The table
  // and the peer must then both count 39.
  EXPECT_EQ(duplicates, 1);
  EXPECT_EQ(db_->Execute("select count(*) from `action`").value(),
            std::to_string(kCallers - 1) + "\n");
  EXPECT_EQ(remote_.Requests().size(), static_cast<size_t>(kCallers - 1));
}

TEST_F(ActionLogTest, CombinedModesKeepTheRowWhenOnlyTheRemoteServiceFails) {
  // This address equals the start of the configured URLs, so Start leaves them unchanged and the
  // posts go to port 1 instead of to remote_.
  auto remote_down = Start(2, {}, "http://127.0.0.1:1");
  ASSERT_NE(remote_down, nullptr);
  action::AddActionLogResponse added;
  grpc::Status status = Call("AddActionLog", AddRequest("r1", "{}"), &added);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message().rfind("POST http://127.0.0.1:1/add: ", 0), 0u)
      << status.error_message();
  // The call failed, yet its row is there: the insert is not undone when the post after it fails.
  EXPECT_EQ(Rows(), "r1\ts-r1\t\t\t\t10.0.0.1\t\t\t\t\t\t\n");
  remote_down.reset();

  // With the database out of reach nothing is posted.
  data_source_ = kUnreachableDatabase;
  // The service starts although its database is out of reach; the failure shows only in the calls.
  auto database_down = Start(2);
  ASSERT_NE(database_down, nullptr);
  status = Call("AddActionLog", AddRequest("r2", "{}"), &added);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  action::UpdateActionLogResponse updated;
  grpc::Status update_status = Call("UpdateActionLog", UpdateRequest("r1", "bob"), &updated);
  EXPECT_EQ(update_status.error_code(), grpc::StatusCode::UNKNOWN);
  // Equal texts for an add and an update show that both fail for the same reason, before anything
  // particular to either statement matters.
  EXPECT_EQ(update_status.error_message(), status.error_message());
  // This second service does point at remote_, so an empty record proves that a failed write stops
  // the post. The first service's attempts went to port 1 and are not counted here.
  EXPECT_TRUE(remote_.Requests().empty());
}

TEST_F(ActionLogTest, RemoteModeSendsEachRequestAsConfigured) {
  auto process = Start(1, {{"XSourceIp: 127.0.0.1", "XSourceIp: 10.9.8.7"},
                           {"ContentType: application/json", "ContentType: text/x-log"}});
  ASSERT_NE(process, nullptr);
  remote_.SetAnswer({200, R"({"code":200,"msg":"ok","data":true})"});

  action::AddActionLogResponse added;
  // Holds characters that JSON encoders often escape, and text outside ASCII. An add or update
  // posts its data byte for byte as the body, whether or not it is JSON.
  const std::string data = R"({"note":"<a&b> 中文"})";
  ASSERT_TRUE(Call("AddActionLog", AddRequest("r1", data), &added).ok());
  action::UpdateActionLogRequest update;
  update.set_id("r1");
  update.set_data("not json at all");
  action::UpdateActionLogResponse updated;
  ASSERT_TRUE(Call("UpdateActionLog", update, &updated).ok());
  // Set between calls because the lookup expects an object in `data`, where adds and updates
  // expect a truth value.
  remote_.SetAnswer({200, R"({"data":{"total":0,"rows":[]}})"});
  action::GetActionLogByIpRequest lookup;
  lookup.set_ip("10.0.0.1<&>");
  action::GetActionLogByIpResponse found;
  ASSERT_TRUE(Call("GetActionLogByIp", lookup, &found).ok());

  const auto requests = remote_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string port = std::to_string(remote_.Port());
  // Builds the whole expected head, so the order and spelling of the headers are checked as well.
  // Content-Length counts bytes: the two Chinese characters take three each in UTF-8, which makes
  // 23 for the add's data.
  auto head = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nAccept: */*\r\nX-Source-Ip: 10.9.8.7\r\nContent-Type: text/x-log\r\n"
           "Content-Length: " +
           std::to_string(body.size());
  };
  EXPECT_EQ(requests[0].head, head("/add", data));
  EXPECT_EQ(requests[0].body, data);
  EXPECT_EQ(requests[1].head, head("/update", "not json at all"));
  EXPECT_EQ(requests[1].body, "not json at all");
  EXPECT_EQ(requests[2].head, head("/query", requests[2].body));
  const std::string document = requests[2].body;
  const std::string before_to =
      R"({"query":{"from":"2023-12-20 00:00:00","isBatchQuery":false,"queryConditions":)"
      R"([{"fieldName":"Ip","fieldValue":"10.0.0.1\u003c\u0026\u003e","operator":"equal"}],)"
      R"("to":")";
  // 19 is the length of the time and 3 that of the closing quote and two braces. Checking the size
  // first keeps the substr calls below within the text.
  ASSERT_EQ(document.size(), before_to.size() + 19 + 3) << document;
  EXPECT_EQ(document.substr(0, before_to.size()), before_to);
  // The end of the range varies from run to run, so only its form is checked.
  EXPECT_TRUE(IsLocalTime(document.substr(before_to.size(), 19))) << document;
  EXPECT_EQ(document.substr(before_to.size() + 19), "\"}}");

  // The parameters of an add or an update are logged as sent.
  process->Signal(SIGTERM);
  // The output is searched after the process has been waited for, so that lines written late are
  // not missed.
  process->Wait(service_test::kStartTimeout);
  EXPECT_NE(process->Stdout().find(R"(请求接口的参数为：{\"note\":\"\u003ca\u0026b\u003e 中文\"})"),
            std::string::npos)
      << process->Stdout();
  EXPECT_NE(process->Stdout().find("请求接口的参数为：not json at all"), std::string::npos);
}

TEST_F(ActionLogTest, EmptySettingsAndTextsAreSentEmpty) {
  auto process = Start(1, {{"XSourceIp: 127.0.0.1", "XSourceIp: \"\""},
                           {"ContentType: application/json", "ContentType: \"\""},
                           {"PostMethod: POST", "PostMethod: \"\""}});
  ASSERT_NE(process, nullptr);
  action::AddActionLogResponse added;
  ASSERT_TRUE(Call("AddActionLog", AddRequest("r1", ""), &added).ok());
  const auto requests = remote_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Empty settings do not fall back to the configured defaults: both headers are sent without a
  // value, and an empty method goes out as GET. With an empty body there is no Content-Length.
  EXPECT_EQ(requests[0].head,
            "GET /add HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(remote_.Port()) +
                "\r\nAccept: */*\r\nX-Source-Ip:\r\nContent-Type:");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(ActionLogTest, RemoteRepliesMapIntoResponses) {
  auto process = Start(1);
  ASSERT_NE(process, nullptr);
  // JSON numbers decode as float64, so a row whose id is 1 instead of "1" fails with this text.
  // '[0]' is the row's index.
  const std::string decoding =
      "1 error(s) decoding:\n\n* '[0].Id' expected type 'string', got unconvertible type "
      "'float64'";
  // Fields in the order a case reads; the padding of a table of a few cases does not matter.
  struct Case {          // NOLINT(clang-analyzer-optin.performance.Padding)
    std::string method;  // AddActionLog, UpdateActionLog or GetActionLogByIp
    std::string reply;
    int status;
    std::string response;  // the response as text, when the call succeeds
    grpc::StatusCode code;
    std::string message;  // the error's text, or its beginning when it ends in "..."
    bool logged;          // an error line of the service tells the failure
  };
  const auto ok = grpc::StatusCode::OK;
  // The HTTP status does not decide: 500 and 404 replies map as 200 does. Codes lose their
  // fraction, so -7.9 gives -7 and 200.9 counts as 200, a success for an update; the text "200" is
  // no number and gives nothing. Row keys match in any case. A lookup returns as many entries as
  // the larger of total and row count: total 3 with one row gives two empty ones, total 0 with two
  // rows gives both.
  const Case cases[] = {
      {"AddActionLog", R"({"code":200,"msg":"ok","data":true})", 200,
       R"(success: true msg: "ok" code: 200)", ok, "", false},
      {"AddActionLog", R"({"code":"200","data":"true","extra":1})", 200, "", ok, "", false},
      {"AddActionLog", R"({"code":-7.9,"msg":null,"data":false})", 500, "code: -7", ok, "", false},
      // The outcome of an add is the reply's `data`, whatever its code says.
      {"AddActionLog", R"({"code":200,"msg":"refused","data":false})", 200,
       R"(msg: "refused" code: 200)", ok, "", false},
      {"AddActionLog", R"({"code":201,"msg":"stored","data":true})", 200,
       R"(success: true msg: "stored" code: 201)", ok, "", false},
      {"UpdateActionLog", R"({"code":200})", 200, "success: true code: 200", ok, "", false},
      {"UpdateActionLog", R"({"code":200.9,"msg":"x"})", 200, R"(success: true msg: "x" code: 200)",
       ok, "", false},
      {"UpdateActionLog", R"({"code":201})", 200, "code: 201", ok, "", false},
      {"UpdateActionLog", R"({"code":200,"msg":"not found"})", 404,
       R"(success: true msg: "not found" code: 200)", ok, "", false},
      {"UpdateActionLog", "{}", 200, "", ok, "", false},
      {"GetActionLogByIp",
       R"({"data":{"total":2,"rows":[{"id":"a","IP":"127.0.0.1"},{"subjectid":"s"}]}})", 200,
       R"(total: 2 data { id: "a" ip: "127.0.0.1" } data { subjectId: "s" })", ok, "", false},
      {"GetActionLogByIp", R"({"data":{"total":3,"rows":[{"SUBJECTID":"s"}]}})", 200,
       R"(total: 3 data { subjectId: "s" } data { } data { })", ok, "", false},
      {"GetActionLogByIp", R"({"data":{"total":0,"rows":[{"id":"a"},{"id":"b"}]}})", 200,
       R"(data { id: "a" } data { id: "b" })", ok, "", false},
      {"GetActionLogByIp", R"({"data":{}})", 200, "", ok, "", false},
      {"GetActionLogByIp", R"({"data":{"rows":[{"id":1}]}})", 200, "", grpc::StatusCode::UNKNOWN,
       decoding, true},
      {"GetActionLogByIp", "{}", 200, "", grpc::StatusCode::UNKNOWN, "201 - 查询结果为空", false},
      {"GetActionLogByIp", R"({"data":null})", 200, "", grpc::StatusCode::UNKNOWN,
       "201 - 查询结果为空", false},
      {"GetActionLogByIp", R"({"data":[]})", 200, "", grpc::StatusCode::INTERNAL, "panic: ...",
       false},
      {"AddActionLog", "[]", 200, "", grpc::StatusCode::INTERNAL, "panic: ...", false},
      {"UpdateActionLog", "null", 200, "", grpc::StatusCode::INTERNAL, "panic: ...", false},
      {"AddActionLog", "<html><body>Bad Gateway</body></html>", 502, "", grpc::StatusCode::UNKNOWN,
       "the remote log service's reply is not JSON: parse error ...", false},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.reply);
    // One service process handles all cases and only the peer's answer changes, so the log checks
    // after the loop cover the whole table.
    remote_.SetAnswer({c.status, c.reply});
    action::AddActionLogResponse added;
    action::UpdateActionLogResponse updated;
    action::GetActionLogByIpResponse found;
    // Points at the response the case fills, so one comparison serves all three types. The other
    // branches reassign it inside the call's argument list.
    google::protobuf::Message* response = &added;
    grpc::Status status;
    if (c.method == "AddActionLog") {
      status = Call(c.method, AddRequest("a", "{}"), &added);
    } else if (c.method == "UpdateActionLog") {
      action::UpdateActionLogRequest update;
      update.set_data("{}");
      status = Call(c.method, update, response = &updated);
    } else {
      action::GetActionLogByIpRequest lookup;
      lookup.set_ip("127.0.0.1");
      status = Call(c.method, lookup, response = &found);
    }
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // The response text is compared only for calls that should succeed; a failing case leaves that
    // column empty.
    if (c.code == ok) {
      EXPECT_EQ(response->ShortDebugString(), c.response);
    }
    // "panic: ..." asks only for a text starting with "panic: ". The size check keeps the
    // subtraction from wrapping on short texts, and an empty message, as in the successful cases,
    // must match exactly.
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...") {
      EXPECT_EQ(status.error_message().rfind(c.message.substr(0, c.message.size() - 3), 0), 0u)
          << status.error_message();
    } else {
      EXPECT_EQ(status.error_message(), c.message);
    }
    logged += c.logged ? 1 : 0;
  }
  process->Signal(SIGTERM);
  process->Wait(service_test::kStartTimeout);
  const std::string err = process->Stderr();
  size_t lines = 0;
  // Counts how often the source file's name occurs, moving one character past each hit. The total
  // must equal the cases marked as logged, here one, so an extra error line fails the test just as
  // a missing one does.
  for (size_t at = err.find("logic/remotelog.cc"); at != std::string::npos;
       at = err.find("logic/remotelog.cc", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, logged) << err;
  // The log line is JSON itself, so line breaks in the message appear as a backslash and an n,
  // which the raw string matches literally.
  EXPECT_NE(err.find(R"("content":"1 error(s) decoding:\n\n* '[0].Id' expected)"),
            std::string::npos)
      << err;
  // The code of every update reply is logged: its value, its type, then the text alone (the
  // encoder writes < and > as \u003c and \u003e).
  const std::string out = process->Stdout();
  // The value is logged as received: 200.9 keeps the fraction that the response drops. The nil
  // entry fits a reply without a code, such as {}.
  for (const char* line : {"请求返回的结果为111：200.9\"", "请求返回的结果为111：float64\"",
                           R"(请求返回的结果为111：\u003cnil\u003e")", "请求返回的结果为111：\""}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

TEST_F(ActionLogTest, RemoteFailuresFailTheCallAndAreLogged) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string remote_url;  // empty: remote_
    size_t reply_size;       // of a JSON text answered by remote_
    std::string begins;      // the error's text
    std::string ends;
  };
  // The method, URL and header cases are refused before anything is sent. The header's doubled
  // backslashes reach the configuration as escapes in a quoted value, where they stand for a real
  // line break. The last case sends 16777217 letters plus the JSON around them, so the body is
  // over the limit of 16777216 bytes.
  const Case cases[] = {
      {{}, "http://127.0.0.1:1", 0, "POST http://127.0.0.1:1/add: ", ""},
      {{{"PostMethod: POST", "PostMethod: PO ST"}}, "", 0, "invalid HTTP method \"PO ST\"", ""},
      {{{"AddUrl: http://127.0.0.1:1/add", "AddUrl: file:///etc/passwd"}},
       "",
       0,
       "invalid URL \"file:///etc/passwd\": only http and https are served",
       ""},
      {{{"XSourceIp: 127.0.0.1", "XSourceIp: \"a\\r\\nX-Injected: 1\""}},
       "",
       0,
       "invalid value for header X-Source-Ip",
       ""},
      // A reply larger than 16 MiB is not read to its end.
      {{}, "", (size_t{16} << 20) + 1, "POST ", "the reply body is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begins);
    std::string reply = "{}";
    if (c.reply_size > 0) reply = R"({"msg":")" + std::string(c.reply_size, 'x') + R"("})";
    remote_.SetAnswer({200, reply});
    const size_t sent = remote_.Requests().size();
    auto process = Start(1, c.settings, c.remote_url);
    ASSERT_NE(process, nullptr);
    action::AddActionLogResponse added;
    grpc::Status status = Call("AddActionLog", AddRequest("a", "{}"), &added);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    const std::string& text = status.error_message();
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << text;
    // A suffix test. The size comparison comes first because the subtraction would wrap for a text
    // shorter than `ends`; an empty `ends` matches any text.
    EXPECT_TRUE(text.size() >= c.ends.size() &&
                text.compare(text.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << text;
    process->Signal(SIGTERM);
    process->Wait(service_test::kStartTimeout);
    EXPECT_NE(process->Stderr().find(R"("caller":"logic/remotelog.cc)"), std::string::npos)
        << process->Stderr();
    // A reply size of 0 also marks the cases in which remote_ must receive nothing. In the
    // large-reply case the request does arrive, and the failure comes while its answer is read.
    if (c.reply_size == 0) {
      EXPECT_EQ(remote_.Requests().size(), sent) << "nothing is sent";
    }
  }
}

// Holds the server stopped (SIGSTOP) until it goes out of scope.
class StoppedServer {
 public:
  // A stopped process keeps its sockets open, so clients hang instead of being refused, which is
  // the state the test needs.
  explicit StoppedServer(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~StoppedServer() { Resume(); }
  void Resume() {
    // Resuming twice is harmless, as the pid is given up the first time. The check matters: kill
    // with -1 would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The first call, with little time of its own, opens the database's pool while the server hangs;
// a call that came meanwhile with time to spare is not failed by the first one's deadline.
TEST_F(ActionLogTest, AWaiterForThePoolIsNotFailedByTheOpenersDeadline) {
  // The service's own limit is raised to 20 seconds, above the waiter's 15, so that the client
  // deadlines of 500 ms and 15 s are the ones that count.
  auto process = Start(0, {{"Mode: pro", "Mode: pro\nTimeout: 20000"}});
  ASSERT_NE(process, nullptr);
  StoppedServer stopped(db_->Pid());
  grpc::Status first;
  grpc::Status second;
  // Nothing between here and the joins may return early: destroying a thread that is still
  // joinable ends the program. Hence the results are checked after both joins.
  std::thread opener([&] {
    action::AddActionLogResponse added;
    first =
        testing_support::CallUnary(Channel(), "/action.Action/AddActionLog", AddRequest("p1", ""),
                                   &added, std::chrono::milliseconds(500));
  });
  // Lets the first call arrive and begin opening the pool, so the second one finds the opening
  // under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread waiter([&] {
    action::AddActionLogResponse added;
    second = testing_support::CallUnary(Channel(), "/action.Action/AddActionLog",
                                        AddRequest("p2", ""), &added, std::chrono::seconds(15));
  });
  opener.join();
  // The first call has failed by now, about 500 ms after it began. The server stays stopped for
  // 300 ms more, so the waiter is still waiting after the opener's deadline has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Must come before the join, or the waiter would hang until its own deadline and fail.
  stopped.Resume();
  waiter.join();
  EXPECT_EQ(first.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << first.error_message();
  EXPECT_TRUE(second.ok()) << second.error_message();
  // Only p2 is looked for. Whether p1 was stored is left open, since its caller had already given
  // up.
  EXPECT_NE(Rows().find("p2\t"), std::string::npos) << Rows();
}

// A remote log service that closes a connection instead of answering its second request: the
// remote may have stored what it read, so the request is never sent again, on this connection or
// a fresh one.
TEST_F(ActionLogTest, AnEntryIsPostedAtMostOnceWhenTheRemoteHangsUp) {
  // Guards the counts, so the responder may run on several threads at once.
  std::mutex mu;
  std::map<int, int> requests_per_connection;
  remote_.SetResponder([&](const HttpPeer::Received& received) {
    std::lock_guard<std::mutex> lock(mu);
    // The client's port tells connections apart. A first request on a port counts 1 and is
    // answered; the second counts 2 and is cut off.
    if (++requests_per_connection[received.remote_port] == 2) {
      HttpPeer::Answer hang_up;
      hang_up.hang_up = true;
      return hang_up;
    }
    return RemoteAnswer(received);
  });
  auto process = Start(1);
  ASSERT_NE(process, nullptr);
  // Until a few connections have been used twice: which thread serves a call, and so which
  // connection it reuses, is up to the server.
  int adds = 0;
  int failed = 0;
  // Stops after three failures or 200 adds. `adds` also counts the failed ones, because `continue`
  // still runs the increment.
  for (; adds < 200 && failed < 3; ++adds) {
    action::AddActionLogResponse added;
    // The counter makes each body unique, {"n":0}, {"n":1} and so on, so a body seen twice can
    // only be a request sent again.
    grpc::Status status =
        Call("AddActionLog", AddRequest("h", "{\"n\":" + std::to_string(adds) + "}"), &added);
    if (status.ok()) continue;
    ++failed;
    EXPECT_EQ(status.error_message(),
              "POST " + remote_.Url() +
                  "/add: the connection closed before a reply came; the request is not sent again");
  }
  // Without a single hang-up the checks below would pass and prove nothing.
  EXPECT_GT(failed, 0) << "no connection was used twice, so the hang-up was never met";
  std::set<std::string> bodies;
  for (const auto& received : remote_.Requests()) {
    EXPECT_TRUE(bodies.insert(received.body).second) << "posted twice: " << received.body;
  }
  // The peer records requests it hangs up on too, so the number of bodies equals all adds tried,
  // failed or not.
  EXPECT_EQ(bodies.size(), static_cast<size_t>(adds));
}

// A remote log service that hangs holds at most MaxExchanges threads: further calls that need it
// are refused at once, and calls that do not need it are served as usual.
TEST_F(ActionLogTest, AHangingRemoteServiceHoldsOnlyItsOwnBulkhead) {
  // The answer comes after 60 seconds, longer than anything in this test waits, so an exchange
  // once begun stays occupied throughout.
  remote_.SetAnswer({200, "{}", "application/json", "OK", std::chrono::seconds(60)});
  // The service ends calls after 300 ms, well before the client's 10 seconds. MaxExchanges is
  // indented to sit beside ContentType in its section.
  auto process = Start(
      1, {{"Mode: pro", "Mode: pro\nTimeout: 300"},
          {"ContentType: application/json", "ContentType: application/json\n  MaxExchanges: 4"}});
  ASSERT_NE(process, nullptr);
  std::vector<grpc::Status> statuses(10);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < statuses.size(); ++i) {
    callers.emplace_back([&, i] {
      action::AddActionLogResponse added;
      statuses[i] = Call("AddActionLog", AddRequest("b" + std::to_string(i), "{}"), &added);
    });
  }
  for (auto& caller : callers) caller.join();
  std::map<grpc::StatusCode, int> codes;
  for (const auto& status : statuses) {
    ++codes[status.error_code()];
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(status.error_message(), "remote log service: all 4 exchanges are in progress");
    }
  }
  // Of ten callers four get an exchange and run into the 300 ms limit; the other six are refused.
  // The four exchanges stay taken after their callers have failed, so a caller that arrives late
  // finds no free place either.
  EXPECT_EQ(codes[grpc::StatusCode::DEADLINE_EXCEEDED], 4);
  EXPECT_EQ(codes[grpc::StatusCode::RESOURCE_EXHAUSTED], 6);
  // The refused calls did not reach the remote service.
  EXPECT_EQ(remote_.Requests().size(), 4u);
  action::Response pong;
  // Ping needs no exchange, so it succeeds while all four are still hanging.
  EXPECT_TRUE(Call("Ping", action::Request(), &pong).ok());
}

// The call's deadline does not reach an exchange; the exchange's own limit (30 s) ends it.
TEST_F(ActionLogTest, AHangingRemoteServiceIsGivenUpAfterTheExchangeLimit) {
  remote_.SetAnswer({200, "{}", "application/json", "OK", std::chrono::seconds(60)});
  // The limits are spaced so that only the exchange's can end the call: 30 s for the exchange, 60
  // s for the answer, 90 s for the client and 120 s for the service.
  auto process = Start(1, {{"Mode: pro", "Mode: pro\nTimeout: 120000"}});
  ASSERT_NE(process, nullptr);
  action::AddActionLogResponse added;
  grpc::Status status =
      testing_support::CallUnary(Channel(), "/action.Action/AddActionLog", AddRequest("r1", "{}"),
                                 &added, std::chrono::seconds(90));
  // UNKNOWN together with the POST text shows that the exchange itself gave up; an expired call
  // deadline would give DEADLINE_EXCEEDED.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message().rfind("POST " + remote_.Url() + "/add: ", 0), 0u)
      << status.error_message();
  EXPECT_NE(status.error_message().find("timed out"), std::string::npos) << status.error_message();
}

}  // namespace
