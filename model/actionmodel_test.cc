#include "model/actionmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "api/proto/action.pb.h"
#include "framework/logging/test_writer.h"
#include "testing/action_table.h"
#include "testing/mariadb.h"

namespace model {
namespace {

using framework::CallContext;
using framework::sql::NullString;
using namespace std::chrono_literals;

Action Entry(const std::string& id, const std::string& ip, const std::string& date) {
  action::AddActionLogRequest request;
  request.set_id(id);
  request.set_subjectid("s-" + id);
  request.set_objectid("o-" + id);
  request.set_ip(ip);
  request.set_executedate(date);
  request.set_subjecttype("user");
  request.set_data("payload-" + id);
  return ActionFromRequest(request);
}

// Runs once with prepared statements and once with arguments quoted in by the client.
class ActionModelTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    db_ = testing_support::ActionTableForSuite("modeltest", ACTION_SOURCE_DIR "/model/action.sql");
  }
  static void TearDownTestSuite() { delete db_; }

  void SetUp() override {
    ASSERT_TRUE(db_->Execute("truncate table `action`").ok());
    logging_ = framework::logging::testing::Collect();  // keeps standard output to GetActions
    model_ = NewActionModel(framework::sql::NewMysql(db_->DataSource() + GetParam()));
  }

  std::string Stored(const std::string& sql) { return db_->Execute(sql).value(); }

  static testing_support::MariaDb* db_;
  std::shared_ptr<framework::logging::testing::Sink> logging_;
  std::shared_ptr<ActionModel> model_;
};

testing_support::MariaDb* ActionModelTest::db_ = nullptr;

TEST_P(ActionModelTest, InsertStoresEmptyTextsAndDropsTheData) {
  const auto ctx = CallContext::Background();
  auto inserted = model_->Insert(ctx, Entry("a1", "", ""));
  ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
  EXPECT_EQ(inserted.value().rows_affected, 1);
  EXPECT_EQ(Stored("select subject_name is null, ip is null, execute_date is null, ip, "
                   "subject_type from `action`"),
            "0\t0\t0\t\tuser\n");
  EXPECT_EQ(Stored("select count(*) from `action` where concat_ws('|', id, subject_id, "
                   "subject_name, subject_description, subject_type, ip, subject_action, "
                   "object_id, object_name, object_description, request_url, execute_date) like "
                   "'%payload%'"),
            "0\n");

  auto again = model_->Insert(ctx, Entry("a1", "10.0.0.9", "x"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Find(framework::ErrorDetail::Kind::kMysql), 1062);
  EXPECT_EQ(Stored("select ip from `action`"), "\n");
}

TEST_P(ActionModelTest, FindUpdateAndDeleteByIdentity) {
  const auto ctx = CallContext::Background();
  ASSERT_TRUE(model_->Insert(ctx, Entry("b1", "10.0.0.1", "2024-01-01")).ok());

  Action changed = Entry("b1", "10.0.0.2", "2024-02-02");
  changed.SubjectName = NullString{};
  ASSERT_FALSE(model_->Update(ctx, changed));
  EXPECT_FALSE(model_->Update(ctx, Entry("missing", "", "")));
  EXPECT_EQ(Stored("select count(*) from `action`"), "1\n");

  auto found = model_->FindOne(ctx, "b1");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found.value().Ip, (NullString{"10.0.0.2", true}));
  EXPECT_EQ(found.value().SubjectName, NullString{});
  EXPECT_EQ(found.value().ObjectId, "o-b1");

  ASSERT_FALSE(model_->Delete(ctx, "b1"));
  EXPECT_FALSE(model_->Delete(ctx, "b1"));
  auto gone = model_->FindOneById(ctx, "b1");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrNotFound()));
  EXPECT_EQ(gone.error().Text(), "sql: no rows in result set");
}

TEST_P(ActionModelTest, LookupByAddressTellsEmptyFromNull) {
  const auto ctx = CallContext::Background();
  ASSERT_TRUE(model_->Insert(ctx, Entry("c1", "", "d")).ok());
  Action no_ip = Entry("c2", "", "d");
  no_ip.Ip = NullString{};
  ASSERT_TRUE(model_->Insert(ctx, no_ip).ok());
  ASSERT_TRUE(model_->Insert(ctx, Entry("c3", "10.1.1.1", "d")).ok());

  auto empty = model_->GetActionsByIp(ctx, "");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  ASSERT_EQ(empty.value().size(), 1u);
  EXPECT_EQ(empty.value()[0].Id, "c1");
  auto none = model_->GetActionsByIp(ctx, "192.0.2.1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());

  ASSERT_TRUE(db_->Execute("alter table `action` modify `subject_id` varchar(255) null;"
                           "update `action` set subject_id = NULL where id = 'c3'")
                  .ok());
  auto broken = model_->GetActionsByIp(ctx, "10.1.1.1");
  ASSERT_TRUE(db_->Execute("delete from `action` where id = 'c3';"
                           "alter table `action` modify `subject_id` varchar(255) not null")
                  .ok());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(),
            "sql: Scan error on column index 1, name \"subject_id\": converting NULL to string is "
            "unsupported");
}

TEST_P(ActionModelTest, ConditionsFilterByEveryNonEmptyField) {
  const auto ctx = CallContext::Background();
  ASSERT_TRUE(model_->Insert(ctx, Entry("d1", "1.1.1.1", "2024-01-01")).ok());
  ASSERT_TRUE(model_->Insert(ctx, Entry("d2", "1.1.1.1", "2024-03-01")).ok());
  Action undated = Entry("d3", "2.2.2.2", "");
  undated.ExecuteDate = NullString{};
  ASSERT_TRUE(model_->Insert(ctx, undated).ok());

  Action all;
  for (NullString* field :
       {&all.SubjectName, &all.SubjectDescription, &all.SubjectType, &all.Ip, &all.SubjectAction,
        &all.ObjectName, &all.ObjectDescription, &all.RequestUrl, &all.ExecuteDate}) {
    *field = NullString{"", true};
  }
  struct Case {
    std::function<void(Action&)> change;
    size_t rows;
  };
  const Case cases[] = {
      {[](Action&) {}, 3},
      {[](Action& f) {
         f.ExecuteDate = {"2024-02-01", true};
       },
       1},
      {[](Action& f) {
         f.Ip = {"1.1.1.1", true};
       },
       2},
      {[](Action& f) { f.Id = "d2"; }, 1},
      {[](Action& f) { f.SubjectAction = NullString{}; }, 0},
  };
  for (const auto& c : cases) {
    Action filter = all;
    c.change(filter);
    ::testing::internal::CaptureStdout();
    auto found = model_->GetActions(ctx, filter);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(found.value().size(), c.rows);
    EXPECT_EQ(printed, "{ true}\n{" + filter.ExecuteDate.String + " true}\n<nil>\n" +
                           std::to_string(c.rows) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(ArgumentModes, ActionModelTest,
                         ::testing::Values("", "?interpolateParams=true"));

// Grouped inserts against the same table, on a handle that keeps its statements.
class GroupedInsertTest : public ActionModelTest {
 protected:
  void SetUp() override {
    ActionModelTest::SetUp();
    model_ = NewActionModel(
        framework::sql::NewMysql(db_->DataSource() + GetParam(), {}, {.keep_statements = true}),
        {.group_inserts = true, .group_max_rows = 100});
  }

  // The statement lines of the inserts sent so far.
  std::vector<std::string> InsertLines() const {
    std::vector<std::string> lines;
    for (const auto& line : logging_->Lines()) {
      if (line.line.find("insert into `action`") != std::string::npos) {
        lines.push_back(line.line);
      }
    }
    return lines;
  }
};

TEST_P(GroupedInsertTest, ALoneInsertGoesAtOnceAsTheSingleRowStatement) {
  ASSERT_TRUE(model_->Insert(CallContext::Background(), Entry("lone", "1.2.3.4", "d")).ok());
  const auto lines = InsertLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("values ('lone', 's-lone', { true}, { true}, {user true}, {1.2.3.4 true}, "
                    "{ true}, 'o-lone', { true}, { true}, { true}, {d true})\""),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(Stored("select id from `action`"), "lone\n");
}

// Three of 200 concurrent inserts repeat the id of another: whichever statement holds both rows
// fails, its rows go again alone, and exactly one caller per repeated id gets the duplicate key.
TEST_P(GroupedInsertTest, EachCallerGetsItsOwnRowsOutcome) {
  constexpr int kCallers = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kCallers - 3; ++i) ids.push_back("g" + std::to_string(i));
  for (int i = 0; i < 3; ++i) ids.push_back("g" + std::to_string(i * 50));
  std::vector<framework::Result<framework::sql::ExecResult>> outcomes(
      kCallers, framework::Error::New("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      outcomes[i] = model_->Insert(CallContext::Background(), Entry(ids[i], "9.9.9.9", "d"));
    });
  }
  for (auto& caller : callers) caller.join();

  std::map<std::string, int> failed_per_id;
  for (int i = 0; i < kCallers; ++i) {
    if (outcomes[i].ok()) {
      EXPECT_EQ(outcomes[i].value().rows_affected, 1);
      continue;
    }
    EXPECT_EQ(outcomes[i].error().Find(framework::ErrorDetail::Kind::kMysql), 1062)
        << outcomes[i].error().Text();
    ++failed_per_id[ids[i]];
  }
  EXPECT_EQ(failed_per_id, (std::map<std::string, int>{{"g0", 1}, {"g50", 1}, {"g100", 1}}));
  EXPECT_EQ(Stored("select count(*), count(distinct id) from `action`"), "197\t197\n");
  const auto lines = InsertLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("), (") != std::string::npos;
  }));
  EXPECT_LT(lines.size(), static_cast<size_t>(kCallers));
}

// While an insert waits for a row lock that another session holds, a caller queued behind it is
// answered as soon as its call ends, and its row never reaches the table.
TEST_P(GroupedInsertTest, ACallerThatEndsWhileWaitingIsAnsweredAndNeverStored) {
  const struct {
    const char* name;
    bool cancel;
  } cases[] = {{"cancelled", true}, {"deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = std::string("held-") + c.name;
    const std::string late = std::string("late-") + c.name;
    std::thread holder([&] {
      EXPECT_TRUE(db_->Execute("begin; insert into `action` (id, subject_id, object_id) values ('" +
                               held + "', 's', 'o'); select sleep(1.5); rollback;")
                      .ok());
    });
    std::this_thread::sleep_for(300ms);  // the other session holds the lock on `held`
    auto first = std::async(std::launch::async, [&] {
      return model_->Insert(CallContext::Background(), Entry(held, "", "d"));
    });
    std::this_thread::sleep_for(200ms);  // the first insert waits for the lock
    const auto ctx = c.cancel ? CallContext::Background().WithCancel()
                              : CallContext::Background().WithTimeout(300ms);
    auto waiting =
        std::async(std::launch::async, [&] { return model_->Insert(ctx, Entry(late, "", "d")); });
    if (c.cancel) {
      std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    }
    const auto answer = waiting.get();
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "answered only after the lock";
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(
        answer.error().Is(c.cancel ? framework::ErrCanceled() : framework::ErrDeadlineExceeded()))
        << answer.error().Text();
    auto stored = first.get();
    EXPECT_TRUE(stored.ok()) << stored.error().Text();
    holder.join();
    EXPECT_EQ(Stored("select count(*) from `action` where id = '" + late + "'"), "0\n");
    EXPECT_EQ(Stored("select count(*) from `action` where id = '" + held + "'"), "1\n");
  }
}

// The first caller of a statement of two rows has the shorter deadline, and it passes while
// the statement waits for a row lock: the statement goes on for the others, nothing is sent
// again, and every caller, the first too, is answered with the statement's outcome.
TEST_P(GroupedInsertTest, AStatementOfSeveralRowsOutlivesItsFirstCallersDeadline) {
  const auto hold = [&](const std::string& id, const std::string& seconds) {
    return std::thread([this, id, seconds] {
      EXPECT_TRUE(db_->Execute("begin; insert into `action` (id, subject_id, object_id) values ('" +
                               id + "', 's', 'o'); select sleep(" + seconds + "); rollback;")
                      .ok());
    });
  };
  std::thread holder_a = hold("lock-a", "0.8");
  std::thread holder_b = hold("lock-b", "2.0");
  std::this_thread::sleep_for(300ms);
  const auto insert = [&](const CallContext& ctx, const std::string& id) {
    return std::async(std::launch::async,
                      [this, ctx, id] { return model_->Insert(ctx, Entry(id, "", "d")); });
  };
  auto running = insert(CallContext::Background(), "lock-a");
  std::this_thread::sleep_for(200ms);  // waits for the lock on `lock-a`
  auto first = insert(CallContext::Background().WithTimeout(900ms), "lock-b");
  std::this_thread::sleep_for(100ms);
  auto second = insert(CallContext::Background(), "m1");
  for (auto* outcome : {&running, &first, &second}) {
    const auto answer = outcome->get();
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
  }
  holder_a.join();
  holder_b.join();
  EXPECT_EQ(Stored("select id from `action` order by id"), "lock-a\nlock-b\nm1\n");
  const auto lines = InsertLines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[1].find("'lock-b'"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("'m1'"), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(ArgumentModes, GroupedInsertTest,
                         ::testing::Values("", "?interpolateParams=true"));

}  // namespace
}  // namespace model
