#include "framework/rpcserver/handler_slots.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace framework::rpcserver {
namespace {

using std::chrono::milliseconds;

// A task that records how it ended.
class Recorded final : public SlotTask {
 public:
  explicit Recorded(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void Run() override { Add(name_ + " ran"); }
  void Refuse(const Error& error) override { Add(name_ + " refused: " + error.Text()); }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(line));
  }
  static inline std::mutex mu_;
  std::vector<std::string>& log_;
  const std::string name_;
};

// Calls in line are served in order when slots free up; a call taken from the line is let go at
// once, not kept until its wait would have run out; the others are refused after the wait.
TEST(HandlerSlotsTest, TheLineIsServedInOrderAndWhatIsTakenIsLetGo) {
  TimerQueue timers("slots-test");
  std::vector<std::string> log;
  auto slots = std::make_shared<HandlerSlots>(1, milliseconds(200), timers, "test threads");
  auto first = slots->Admit(std::make_shared<Recorded>(log, "first"));
  ASSERT_NE(first, nullptr);
  auto second = std::make_shared<Recorded>(log, "second");
  std::weak_ptr<Recorded> second_alive = second;
  EXPECT_EQ(slots->Admit(std::move(second)), nullptr) << "the one slot is taken";
  EXPECT_EQ(slots->Admit(std::make_shared<Recorded>(log, "third")), nullptr);

  first->Run();
  auto next = slots->Next();
  ASSERT_NE(next, nullptr);
  next->Run();
  next.reset();
  EXPECT_TRUE(second_alive.expired()) << "the line or its timer still holds a task it gave";

  // The third waits on while the slot stays taken, and is refused after its wait.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "first ran", "second ran",
                     "third refused: the server is busy: all 1 test threads are in use"}));
  EXPECT_EQ(slots->Next(), nullptr) << "nobody waits any more: the slot is freed";
  EXPECT_NE(slots->Admit(std::make_shared<Recorded>(log, "fourth")), nullptr);
}

}  // namespace
}  // namespace framework::rpcserver
