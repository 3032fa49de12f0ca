/*
 * Tests the private MariaDB server against real server processes. The fixture starts one server
 * for its whole suite, since a start is slow, and its tests check the data source, the temp
 * directory and the action table on it. The plain tests at the end start their own, to see the
 * directory removed and bad names refused.
 */
#include "testing/mariadb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace testing_support {
namespace {

// Gives an empty string when the file cannot be read, which the caller has to check.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(ACTION_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MariaDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = MariaDb::Start("actionlog");
    if (!started.ok()) {
      // Kept as text so that SetUp can fail each test with the reason instead of using a null
      // server.
      start_error_ = started.error().Text();
      return;
    }
    db_ = std::move(started).value();
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_NE(db_, nullptr) << start_error_; }

  static inline std::unique_ptr<MariaDb> db_;
  static inline std::string start_error_;
};

TEST_F(MariaDbTest, DataSourceNamesTheServersPortAndDatabase) {
  const std::string& dsn = db_->DataSource();
  const std::string prefix = "test:";
  const std::string suffix = "@tcp(127.0.0.1:" + std::to_string(db_->Port()) + ")/actionlog";
  ASSERT_EQ(dsn.size(), prefix.size() + 32 + suffix.size()) << dsn;
  EXPECT_EQ(dsn.substr(0, prefix.size()), prefix);
  // The prefix has 5 characters, so the first one that is not a hex digit must be the '@' at index
  // 5 + 32 = 37.
  EXPECT_EQ(dsn.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 32) << dsn;
  EXPECT_EQ(dsn.substr(prefix.size() + 32), suffix);
  EXPECT_TRUE(std::filesystem::is_socket(db_->SocketPath())) << db_->SocketPath();
}

// Servers that start at once (test binaries run side by side) must not share a temp directory:
// a starting server deletes the temporary tables it finds there, another's among them.
TEST_F(MariaDbTest, TemporaryFilesStayInTheServersOwnDirectory) {
  auto tmpdir = db_->Execute("SELECT @@tmpdir;");
  ASSERT_TRUE(tmpdir.ok()) << tmpdir.error().Text();
  // The client ends each row with a newline, hence the "\n" after the path.
  EXPECT_EQ(tmpdir.value(), db_->Directory() + "/tmp\n");
  EXPECT_TRUE(std::filesystem::is_directory(db_->Directory() + "/tmp"));
}

TEST_F(MariaDbTest, ActionTableKeepsRowsAndRejectsDuplicateIds) {
  const std::string schema = ReadSource("model/action.sql");
  ASSERT_FALSE(schema.empty());
  for (int i = 0; i < 2; ++i) {  // applying it again must leave the table as it is
    auto applied = db_->Execute(schema);
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
  }

  auto inserted = db_->Execute(
      "INSERT INTO `action` (`id`, `subject_id`, `subject_name`, `ip`, `object_id`, "
      "`request_url`) VALUES ('a1', 's1', '张三', '', 'o1', 'http://h/p?q=1');");
  ASSERT_TRUE(inserted.ok()) << inserted.error().Text();

  auto duplicate = db_->Execute(
      "INSERT INTO `action` (`id`, `subject_id`, `object_id`) VALUES ('a1', 'x', 'y');");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().Text().find("Duplicate entry 'a1'"), std::string::npos)
      << duplicate.error().Text();

  // The inserted ip was an empty string, which must stay distinct from NULL: it is the empty sixth
  // field between two tabs below, while columns left out of the insert read NULL.
  auto rows = db_->Execute("SELECT * FROM `action` WHERE `ip` = '';");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows.value(),
            "a1\ts1\t张三\tNULL\tNULL\t\tNULL\to1\tNULL\tNULL\thttp://h/p?q=1\tNULL\n");
}

TEST(MariaDb, RemovesItsDirectoryWhenDestroyed) {
  auto started = MariaDb::Start("other");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  // A copy, since the string Directory() refers to dies with the server object.
  const std::string dir = started.value()->Directory();
  ASSERT_TRUE(std::filesystem::exists(dir + "/mysql.log"));
  started.value().reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(MariaDb, RefusesDatabaseNamesThatAreNotPlain) {
  // The third name would close the backquotes around the database name and add a statement of its
  // own. Start refuses these names before it makes a directory or runs a program.
  for (const char* name : {"", "a-b", "x`; DROP DATABASE mysql; --", "a b"}) {
    auto started = MariaDb::Start(name);
    EXPECT_FALSE(started.ok()) << name;
  }
}

}  // namespace
}  // namespace testing_support
