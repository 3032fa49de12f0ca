/*
 * Checks that Start itself reports a launch that failed, with its exact text, and that a good
 * launch runs to its end.
 */
#include "testing/process.h"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {
namespace {

using std::chrono::seconds;

TEST(ProcessTest, StartFailsWhenTheProgramCannotRun) {
  const struct {
    std::string program;
    std::string working_dir;
    std::string want;
  } cases[] = {
      {"/nonexistent/program", "", "cannot run /nonexistent/program: No such file or directory"},
      {"/bin/sh", "/nonexistent/folder",
       "cannot run /bin/sh in /nonexistent/folder: No such file or directory"},
  };
  for (const auto& c : cases) {
    Process::Options options;
    options.working_dir = c.working_dir;
    auto started = Process::Start(c.program, {}, options);
    ASSERT_FALSE(started.ok()) << c.program;
    EXPECT_EQ(started.error().Text(), c.want);
  }
  // The counterpart to the second case: the same /bin/sh runs from the inherited folder, so the
  // failure above came from the folder. The output keeps its newline.
  auto ran = Process::Start("/bin/sh", {"-c", "echo ran"});
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  EXPECT_EQ(Describe(ran.value()->Wait(seconds(30))), "exit status 0");
  EXPECT_EQ(ran.value()->Stdout(), "ran\n");
}

}  // namespace
}  // namespace testing_support
