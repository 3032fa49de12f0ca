/*
 * Holds ParseDsn, CheckSupported and DsnForLog to tables of texts and the exact results expected
 * of them. Reading and support are separate steps: a text may parse and still be refused by
 * CheckSupported, so one test expects its errors from the first and another from the second. The
 * loops add the text to each failure to tell the rows apart, and assert the outcome of ParseDsn
 * before using its value or error.
 */
#include "framework/sql/dsn.h"

#include <gtest/gtest.h>

#include "framework/sql/connection.h"

namespace framework::sql {
namespace {

using namespace std::chrono_literals;

// Rows are filled by position, so the expected strings must keep this order.
struct Accepted {
  std::string text;
  std::string user, password, protocol, address, database;
};

TEST(DsnTest, ReadsTheMembersAndFillsDefaults) {
  // The user ends at the first colon and the password at the last "@": "u:p:x@y@tcp(h:1)/d" gives
  // user "u" and password "p:x@y". An address without a port gets 3306, and the default for a
  // missing address depends on the protocol, a TCP endpoint or a socket path.
  const Accepted cases[] = {
      {"", "", "", "tcp", "127.0.0.1:3306", ""},
      {"/", "", "", "tcp", "127.0.0.1:3306", ""},
      {"u:p@tcp(db.local)/app", "u", "p", "tcp", "db.local:3306", "app"},
      {"u:p@tcp(10.0.0.1:3307)/app?x", "u", "p", "tcp", "10.0.0.1:3307", "app"},
      {"u:p@tcp([::1])/app", "u", "p", "tcp", "[::1]:3306", "app"},
      {"u:p@tcp([::1]:4000)/app", "u", "p", "tcp", "[::1]:4000", "app"},
      {"u:p:x@y@tcp(h:1)/d", "u", "p:x@y", "tcp", "h:1", "d"},
      {"u@unix/d", "u", "", "unix", "/tmp/mysql.sock", "d"},
      {"u@unix(/run/my.sock)/d", "u", "", "unix", "/run/my.sock", "d"},
      {"u:@/d", "u", "", "tcp", "127.0.0.1:3306", "d"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.text);
    ASSERT_TRUE(dsn.ok()) << c.text << ": " << dsn.error().Text();
    EXPECT_EQ(dsn.value().user, c.user) << c.text;
    EXPECT_EQ(dsn.value().password, c.password) << c.text;
    EXPECT_EQ(dsn.value().protocol, c.protocol) << c.text;
    EXPECT_EQ(dsn.value().address, c.address) << c.text;
    EXPECT_EQ(dsn.value().database, c.database) << c.text;
  }
}

TEST(DsnTest, RefusesWithTheOperatorsMessage) {
  // Messages are compared whole, so rewording one breaks its row. Values are unescaped before they
  // are checked: "latin1%3Bdrop" is reported as "latin1;drop".
  const std::pair<std::string, std::string> cases[] = {
      {"u:p@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"u:p@tcp(h:1/d", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)/d?loc=a/b)", "invalid DSN: did you forget to escape a param value?"},
      {"u@udp/d", "default addr for network 'udp' unknown"},
      {"/d?parseTime=yes", "invalid bool value: yes"},
      {"/d?tls=custom", "invalid value / unknown config name: custom"},
      {"/d?tls=TRUE", "invalid value / unknown config name: TRUE"},
      {"/d?compress=1", "compression not implemented yet"},
      {"/d?interpolateParams=true&collation=gbk_chinese_ci",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/d?interpolateParams=true&charset=utf8mb4,GBK",
       "invalid DSN: interpolateParams can not be used with unsafe charsets"},
      {"/d?charset=utf8mb4,latin1%3Bdrop",
       "invalid DSN: \"latin1;drop\" is not a character set name"},
      {"/d?charset=", "invalid DSN: \"\" is not a character set name"},
      {"/d?timeout=3x", "\"3x\" is not a duration: unknown unit \"x\""},
      {"/d?maxAllowedPacket=12kb", "invalid DSN: maxAllowedPacket is not an integer: \"12kb\""},
      {"/d?loc=Mars%2FBase", "unknown time zone Mars/Base"},
      {"/d?loc=%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& [text, message] : cases) {
    auto dsn = ParseDsn(text);
    ASSERT_FALSE(dsn.ok()) << text;
    EXPECT_EQ(dsn.error().Text(), message) << text;
  }
}

TEST(DsnTest, ReadsParametersAndConnectionVariables) {
  auto dsn = ParseDsn(
      "u:p@tcp(h:1)/d?parseTime=True&loc=Europe%2FBerlin&interpolateParams=1&timeout=1.5s"
      "&readTimeout=2s&maxAllowedPacket=0&checkConnLiveness=FALSE&tls=skip-verify&charset=utf8mb4,"
      "utf8&sql_mode=%27ANSI%27&novalue&time_zone=%27%2B00:00%27&sql_mode=TRADITIONAL");
  ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
  const Dsn& d = dsn.value();
  EXPECT_TRUE(d.parse_time);
  EXPECT_EQ(d.loc, "Europe/Berlin");
  EXPECT_TRUE(d.interpolate_params);
  EXPECT_EQ(d.timeout, 1500ms);
  EXPECT_EQ(d.read_timeout, 2s);
  EXPECT_EQ(d.max_allowed_packet, 0);
  EXPECT_FALSE(d.check_conn_liveness);
  EXPECT_EQ(d.tls, TlsMode::kSkipVerify);
  // A repeated name keeps one entry with its last value: sql_mode is first 'ANSI' and ends as
  // TRADITIONAL. The parameter without "=" leaves no entry, and comparing vectors also fixes the
  // order.
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"charset", "utf8mb4,utf8"}, {"sql_mode", "TRADITIONAL"}, {"time_zone", "'+00:00'"}};
  EXPECT_EQ(d.variables, variables);
}

TEST(DsnTest, LogFormKeepsWhatFollowsTheLastAt) {
  // Cutting at the first "@" would leave "t@tcp(h:1)/d", with the end of the password in the log.
  EXPECT_EQ(DsnForLog("user:s3cr@t@tcp(h:1)/d"), "tcp(h:1)/d");
  EXPECT_EQ(DsnForLog("tcp(h:1)/d"), "tcp(h:1)/d");
  EXPECT_EQ(DsnForLog("user:pw@"), "");
}

TEST(DsnTest, ParametersThisClientCannotHonourAreRefusedByName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d?allowOldPasswords=true",
       "invalid DSN: allowOldPasswords is not supported by this client"},
      {"/d?serverPubKey=k", "invalid DSN: unknown server public key name: k"},
      {"/d?parseTime=true&loc=Local", "invalid DSN: parseTime is supported with loc=UTC only"},
      {"tcp6(::1)/d?maxAllowedPacket=-1", "invalid DSN: maxAllowedPacket must not be negative"},
      {"udp(h:1)/d", "invalid DSN: network 'udp' is not supported"},
  };
  for (const auto& [text, message] : cases) {
    auto dsn = ParseDsn(text);
    // Each text must get through ParseDsn, so that the refusal comes from CheckSupported.
    // "udp(h:1)/d" does because it names an address, while "u@udp/d" above fails for want of a
    // default one.
    ASSERT_TRUE(dsn.ok()) << text << ": " << dsn.error().Text();
    EXPECT_EQ(CheckSupported(dsn.value()).Text(), message) << text;
  }
  // An error that tests false means no objection: the option refused above is accepted when
  // switched off with 0.
  EXPECT_FALSE(CheckSupported(ParseDsn("u:p@tcp(h)/d?allowOldPasswords=0").value()));
}

}  // namespace
}  // namespace framework::sql
