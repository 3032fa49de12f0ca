// Fault runs against the database: MariaDB killed and restarted, stopped for longer than the time
// limit, and the program stopped by SIGTERM under load. Each run holds the ledger of answered
// calls against table `action`: every add answered OK is there exactly once, and (with the
// remote log service) was posted exactly once.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/action_table.h"
#include "testing/http_peer.h"
#include "testing/mariadb.h"
#include "tests/fault_fixture.h"

namespace {

using service_test::CallLedger;
using service_test::CallOutcome;
using service_test::Figure;
using service_test::SteadyTime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::HttpPeer;

SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

class DatabaseFaultTest : public service_test::FaultTest {
 protected:
  static void SetUpTestSuite() {
    db_ = testing_support::ActionTableForSuite("faults", ACTION_SOURCE_DIR "/model/action.sql");
  }
  static void TearDownTestSuite() { delete db_; }

  void SetUp() override {
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Execute("truncate table `action`").ok());
    remote_.SetAnswer({200, R"({"code":200,"msg":"ok","data":true})"});
  }

  std::unique_ptr<testing_support::Process> Start(int storage,
                                                  const std::string& more_config = "") {
    return StartFaultService(storage, db_->DataSource(), remote_.Url(), more_config);
  }

  // How often each id is in table `action`.
  static std::map<std::string, int> StoredIds() {
    std::map<std::string, int> ids;
    auto rows = db_->Execute("select `id` from `action`");
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    std::istringstream lines(rows.ok() ? rows.value() : "");
    for (std::string id; std::getline(lines, id);) ++ids[id];
    return ids;
  }

  // Holds the ledger of adds against the table and, when `posted` is set, against the bodies the
  // remote log service received. Gives the adds answered with an error whose row is there all the
  // same: a call that ends at its deadline while its statement is out of reach (a server that
  // stopped answering) cannot know whether the statement will run.
  std::vector<CallOutcome> ExpectLedgerKept(const std::vector<CallOutcome>& adds, bool posted) {
    const std::map<std::string, int> stored = StoredIds();
    std::map<std::string, int> bodies;
    for (const auto& request : remote_.Requests()) ++bodies[request.body];
    std::vector<CallOutcome> failed_but_stored;
    for (const auto& add : adds) {
      const auto row = stored.find(add.name);
      const int rows = row == stored.end() ? 0 : row->second;
      if (add.ok()) {
        EXPECT_EQ(rows, 1) << add.name << " was answered OK";
        if (posted) {
          EXPECT_EQ(bodies[add.name], 1) << add.name << " was answered OK";
        }
      } else if (rows > 0) {
        failed_but_stored.push_back(add);
      }
    }
    for (const auto& [body, times] : bodies) {
      EXPECT_EQ(times, 1) << body << " was posted more than once";
      EXPECT_EQ(stored.count(body), 1u) << body << " was posted without its row";
    }
    service_test::ExpectRealErrors(adds);
    return failed_but_stored;
  }

  // Waits (bounded) until `load` has had `count` adds answered OK since `since`.
  static bool Recovered(const CallLedger& load, SteadyTime since, size_t count = 10) {
    return testing_support::Eventually([&] { return load.OkSince(since) >= count; }, seconds(60));
  }

  static std::string Count(size_t n) { return std::to_string(n); }

  static testing_support::MariaDb* db_;
  HttpPeer remote_;
};

testing_support::MariaDb* DatabaseFaultTest::db_ = nullptr;

std::string OkShare(const std::vector<CallOutcome>& outcomes) {
  size_t ok = 0;
  for (const auto& outcome : outcomes) ok += outcome.ok() ? 1 : 0;
  return std::to_string(ok) + "/" + std::to_string(outcomes.size());
}

// Killed while adds stream in, the database drops every connection; the adds in flight fail, the
// database's breaker refuses statements while it is down, and once it is back the same process
// stores adds again. In mode 2 an add is posted only after its row was written.
TEST_F(DatabaseFaultTest, AddsKeepTheirLedgerWhenTheDatabaseIsKilledAndRestarted) {
  const seconds phase(service_test::FaultSeconds());
  for (int storage : {0, 2}) {
    SCOPED_TRACE(storage);
    ASSERT_TRUE(db_->Execute("truncate table `action`").ok());
    auto process = Start(storage);
    ASSERT_NE(process, nullptr);
    CallLedger adds(address_, {.prefix = "kill" + std::to_string(storage)},
                    [](const auto& channel, const std::string& name) {
                      return service_test::AddEntry(channel, name);
                    });
    ASSERT_TRUE(Recovered(adds, SteadyNow())) << "no add was stored before the fault";
    std::this_thread::sleep_for(phase);
    const SteadyTime killed = SteadyNow();
    db_->Kill();
    std::this_thread::sleep_for(phase);
    const SteadyTime restarting = SteadyNow();
    ASSERT_FALSE(db_->Restart()) << "the database did not come back";
    const SteadyTime restarted = SteadyNow();
    const bool recovered = Recovered(adds, restarted);
    const SteadyTime back = SteadyNow();
    std::this_thread::sleep_for(phase);
    adds.Stop();
    EXPECT_TRUE(recovered) << "no add was stored after the restart";

    const auto outcomes = adds.Outcomes();
    std::map<std::string, int> during;
    for (const auto& add : outcomes) {
      if (add.start >= killed && add.start < restarting) ++during[add.ok() ? "OK" : add.message];
    }
    EXPECT_EQ(during.count("OK"), 0u) << "an add was answered OK while the database was down";
    EXPECT_GT(during["circuit breaker is open"], 0) << "the database's breaker never opened";
    const size_t failed_but_stored = ExpectLedgerKept(outcomes, storage == 2).size();
    EXPECT_FALSE(process->Wait(milliseconds(0)).has_value()) << "the service ended";
    Figure("mariadb-kill-mode-" + std::to_string(storage),
           {{"ok", OkShare(outcomes)},
            {"breaker_refused", Count(during["circuit breaker is open"])},
            {"failed_but_stored", Count(failed_but_stored)},
            {"back_after_restart_ms",
             Count(std::chrono::duration_cast<milliseconds>(back - restarted).count())}});
  }
}

// Stopped (SIGSTOP) for longer than the time limit, the database answers nothing: adds end at the
// limit instead of waiting for it, Ping and health answer as before, and adds are stored again
// once it resumes. An add answered with an error does not land when the server resumes.
TEST_F(DatabaseFaultTest, AStoppedDatabaseHoldsCallsNoLongerThanTheirLimit) {
  constexpr milliseconds kLimit(1000);
  auto process = Start(0, "Timeout: " + std::to_string(kLimit.count()) + "\n");
  ASSERT_NE(process, nullptr);
  CallLedger adds(address_, {.prefix = "stop"}, [](const auto& channel, const std::string& name) {
    return service_test::AddEntry(channel, name);
  });
  CallLedger pings(address_, {.prefix = "ping", .clients = 1, .pause = milliseconds(50)},
                   service_test::PingService);
  CallLedger probes(address_, {.prefix = "health", .clients = 1, .pause = milliseconds(50)},
                    service_test::CheckHealth);
  ASSERT_TRUE(Recovered(adds, SteadyNow())) << "no add was stored before the fault";
  const seconds phase(service_test::FaultSeconds());
  std::this_thread::sleep_for(phase);
  kill(db_->Pid(), SIGSTOP);
  std::this_thread::sleep_for(2 * phase + 3 * kLimit);
  kill(db_->Pid(), SIGCONT);
  const SteadyTime resumed = SteadyNow();
  const bool recovered = Recovered(adds, resumed);
  std::this_thread::sleep_for(phase);
  adds.Stop();
  pings.Stop();
  probes.Stop();
  EXPECT_TRUE(recovered) << "no add was stored after the database resumed";

  const auto outcomes = adds.Outcomes();
  // Twice the limit, and two seconds more for a loaded machine: less than the stop lasts.
  service_test::ExpectAnsweredWithin(outcomes, 2 * kLimit + seconds(2));
  for (const auto* probe : {&pings, &probes}) {
    for (const auto& call : probe->Outcomes()) {
      EXPECT_TRUE(call.ok()) << call.name << ": " << call.message;
    }
  }
  // A statement the server had read when it stopped runs when it resumes, and the service cannot
  // stop it meanwhile: such an add was answered "deadline exceeded", which leaves its outcome
  // open. No add answered with any other error lands.
  std::this_thread::sleep_for(milliseconds(500));
  const std::vector<CallOutcome> landed = ExpectLedgerKept(outcomes, false);
  for (const auto& add : landed) {
    EXPECT_EQ(add.code, grpc::StatusCode::DEADLINE_EXCEEDED)
        << add.name << " landed after the error " << add.message;
  }
  const size_t failed_but_stored = landed.size();
  const auto messages = service_test::CountByMessage(outcomes);
  Figure("mariadb-sigstop",
         {{"ok", OkShare(outcomes)},
          {"deadline_exceeded", Count(messages.count("context deadline exceeded")
                                          ? messages.at("context deadline exceeded")
                                          : 0)},
          {"slowest_add_ms", Count(service_test::Slowest(outcomes).count())},
          {"slowest_ping_ms", Count(service_test::Slowest(pings.Outcomes()).count())},
          {"slowest_health_ms", Count(service_test::Slowest(probes.Outcomes()).count())},
          {"failed_but_stored", Count(failed_but_stored)}});
}

int ConnectionsInUse(const testing_support::MariaDb& db) {
  const auto status = db.Execute("show global status like 'Threads_connected'");
  if (!status.ok()) return -1;
  return std::stoi(status.value().substr(status.value().find('\t') + 1));
}

// A row locked by another session while updates of it stream in: the updates end at their time
// limit and their statements are stopped on the server, so that the service's connections stay
// within the pool's bound, adds of other rows find a connection meanwhile, and no update that was
// answered with an error lands when the lock goes.
TEST_F(DatabaseFaultTest, UpdatesOfALockedRowNeverLandAfterTheirError) {
  ASSERT_TRUE(db_->Execute("insert into `action` (`id`, `subject_id`, `subject_name`, `object_id`) "
                           "values ('locked', 's', 'before', 'o')")
                  .ok());
  auto process = Start(0, "Timeout: 300\n");
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(service_test::AddEntry(Channel(), "warm").ok());  // opens the pool
  const int baseline = ConnectionsInUse(*db_);
  ASSERT_GT(baseline, 0);

  // The lock outlasts the load by two seconds: every update starts and ends while it is held.
  const seconds load(service_test::FaultSeconds());
  const std::string sleep = "do sleep(" + std::to_string(load.count() + 2) + ")";
  framework::Result<std::string> held = std::string();
  std::thread holder([&] {
    held = db_->Execute("begin; select `id` from `action` where `id` = 'locked' for update; " +
                        sleep + "; rollback;");
  });
  const bool taken = testing_support::Eventually(
      [&] {
        auto sleeping = db_->Execute(
            "select count(*) from information_schema.processlist where info = '" + sleep + "'");
        return sleeping.ok() && sleeping.value() == "1\n";
      },
      seconds(10));
  if (!taken) {
    holder.join();
    FAIL() << "the lock was never taken";
  }
  constexpr int kUpdaters = 16;
  CallLedger updates(address_, {.prefix = "update", .clients = kUpdaters},
                     [](const auto& channel, const std::string& name) {
                       return service_test::UpdateEntry(channel, "locked", name);
                     });
  CallLedger adds(address_, {.prefix = "free", .clients = 1, .pause = milliseconds(200)},
                  [](const auto& channel, const std::string& name) {
                    return service_test::AddEntry(channel, name);
                  });
  int most_in_use = 0;
  for (const auto until = SteadyNow() + load; SteadyNow() < until;) {
    std::this_thread::sleep_for(milliseconds(200));
    most_in_use = std::max(most_in_use, ConnectionsInUse(*db_));
  }
  updates.Stop();
  adds.Stop();
  holder.join();
  ASSERT_TRUE(held.ok()) << held.error().Text();
  std::this_thread::sleep_for(milliseconds(500));

  const auto answered = updates.Outcomes();
  for (const auto& update : answered) EXPECT_FALSE(update.ok()) << update.name << " got through";
  service_test::ExpectRealErrors(answered);
  const auto name = db_->Execute("select `subject_name` from `action` where `id` = 'locked'");
  ASSERT_TRUE(name.ok()) << name.error().Text();
  EXPECT_EQ(name.value(), "before\n") << "an update answered with an error landed later";
  // The database's breaker counts the updates' passed deadlines as failures and may refuse some
  // adds, and a loaded machine may take an add past its 300 ms; none fails for want of a
  // connection.
  for (const auto& add : adds.Outcomes()) {
    EXPECT_TRUE(add.ok() || add.message == "circuit breaker is open" ||
                add.code == grpc::StatusCode::DEADLINE_EXCEEDED)
        << "an add while the row is locked: " << add.message;
  }
  // The updaters, the statement stopper and the adds over the baseline (which counts the asking
  // client); the lock's holder is one more. A caller is answered at its time limit while its
  // statement is still being stopped, so on a loaded machine its next call may need a second
  // connection before the first comes back.
  EXPECT_LE(most_in_use, baseline + 2 * kUpdaters + 2 + 1);
  Figure("mariadb-row-lock",
         {{"updates", Count(answered.size())},
          {"connections_over_baseline", std::to_string(most_in_use - baseline)}});
}

// SIGTERM while adds stream in over busy connections, other connections sit idle and health
// Watch streams are open: the process ends by itself with status 0, every add answered OK is
// stored, and every Watch stream is told NOT_SERVING before it ends.
TEST_F(DatabaseFaultTest, SigtermUnderLoadLosesNoAcknowledgedAdd) {
  auto process = Start(0);
  ASSERT_NE(process, nullptr);
  CallLedger adds(address_, {.prefix = "term", .clients = 6},
                  [](const auto& channel, const std::string& name) {
                    return service_test::AddEntry(channel, name);
                  });
  ASSERT_TRUE(Recovered(adds, SteadyNow())) << "no add was stored before the signal";
  // Connections of their own: the first kWatchers carry a Watch stream each, the rest stay idle.
  constexpr int kWatchers = 4;
  std::vector<std::shared_ptr<grpc::Channel>> connections;
  for (int i = 0; i < 2 * kWatchers; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    connections.push_back(
        grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args));
    ASSERT_TRUE(
        connections.back()->WaitForConnected(std::chrono::system_clock::now() + seconds(10)));
  }
  std::vector<std::vector<int>> watched(kWatchers);
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.emplace_back([&, i] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + seconds(120));
      auto stream = grpc::health::v1::Health::NewStub(connections[i])
                        ->Watch(&context, grpc::health::v1::HealthCheckRequest());
      grpc::health::v1::HealthCheckResponse response;
      while (stream->Read(&response)) watched[i].push_back(response.status());
      stream->Finish();
    });
  }
  std::this_thread::sleep_for(seconds(service_test::FaultSeconds()));
  const SteadyTime signalled = SteadyNow();
  process->Signal(SIGTERM);
  const auto exit = process->Wait(seconds(30));
  const auto took = std::chrono::duration_cast<milliseconds>(SteadyNow() - signalled);
  adds.Stop();
  for (auto& watcher : watchers) watcher.join();

  // A process still alive 5.5 s after the signal kills itself by SIGTERM: status 0 says it ended
  // within that bound by itself.
  EXPECT_EQ(testing_support::Describe(exit), "exit status 0") << process->Stderr();
  const auto outcomes = adds.Outcomes();
  EXPECT_TRUE(ExpectLedgerKept(outcomes, false).empty())
      << "adds answered with an error were stored";
  using Health = grpc::health::v1::HealthCheckResponse;
  for (const auto& statuses : watched) {
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), Health::SERVING);
    EXPECT_EQ(statuses.back(), Health::NOT_SERVING);
  }
  Figure("sigterm-under-load", {{"ok", OkShare(outcomes)},
                                {"exit_ms", Count(took.count())},
                                {"watchers", Count(kWatchers)}});
}

}  // namespace
