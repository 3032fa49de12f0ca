/*
 * Checks Config against real files: which error a bad file gives, that YAML, JSON and TOML give
 * the same record, which unusual values load, how MustLoad ends the process, and that the shipped
 * example loads. The YAML cases start from the complete document in kBlocks; Yaml swaps or drops
 * one block of it, the fixture's Write puts the text in a file, and Load or MustLoad reads it
 * back. ExpectComplete holds the values the complete document must give, defaults included.
 */
#include "cmd/action/rpc/internal/config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "framework/config/config_files_test_fixture.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// A complete file as top-level blocks, so that a case can drop or replace one of them.
const std::map<std::string, std::string> kBlocks = {
    {"Name", "Name: action.rpc\n"},
    {"ListenOn", "ListenOn: 127.0.0.1:0\n"},
    {"Mysql", "Mysql:\n  DataSource: u:p@tcp(127.0.0.1:3306)/db\n"},
    {"CacheRedis", "CacheRedis:\n  - Host: 127.0.0.1:6379\n"},
    {"DatabaseStorageType", "DatabaseStorageType: 2\n"},
    {"ThirdPartServerInfo",
     "ThirdPartServerInfo:\n  AddUrl: http://127.0.0.1/add\n  QueryUrl: http://127.0.0.1/query\n"
     "  UpdateUrl: http://127.0.0.1/update\n  PostMethod: POST\n  GetMethod: GET\n"
     "  XSourceIp: 10.0.0.1\n  ContentType: application/json\n"},
    {"ActionInfo", "ActionInfo:\n  Level: info\n  AppName: a\n  ServiceName: s\n  LogType: t\n"},
};

// The complete file with the block `key` replaced by `with` (dropped when `with` is empty).
std::string Yaml(const std::string& key = "", const std::string& with = "") {
  std::string doc;
  // The map yields blocks sorted by name, so ActionInfo comes first and ThirdPartServerInfo last,
  // unlike the order in the schema. With the default key "" no name matches and the document stays
  // complete, while Yaml("Name") leaves out just the Name line.
  for (const auto& [name, block] : kBlocks) doc += name == key ? with : block;
  return doc;
}

using ConfigTest = framework::config::ConfigFilesTest;

// Each text is compared whole, so a change in the loader's wording fails here too. The second case
// lacks Name and also adds an empty Mysql, yet Name is what gets reported, because ConfigSchema
// puts the RPC server's fields before Mysql.
TEST_F(ConfigTest, FailuresNameTheFirstProblemInDeclarationOrder) {
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {Yaml("Name", "Name: 5\n"),
       R"(type mismatch for field "Name", expect "string", actual "string")"},
      {Yaml("Name") + "Mysql: {}\n", R"(field "Name" is not set)"},
      {Yaml("ListenOn", "listen: x\n"), R"(field "ListenOn" is not set)"},
      {Yaml("Mysql"), R"("Mysql" is not set)"},
      {Yaml("Mysql", "Mysql: {}\n"), R"(field "Mysql.DataSource" is not set)"},
      {Yaml("Mysql", "Mysql:\n"), R"(type mismatch for field "Mysql")"},
      {Yaml("Mysql", "Mysql: {DataSource: d, GroupMaxRows: 0}\n"), "wrong number range setting"},
      {Yaml("Mysql", "Mysql: {DataSource: d, GroupInserts: maybe}\n"),
       R"(type mismatch for field "Mysql.groupinserts")"},
      {Yaml("CacheRedis"), R"(type mismatch for field "CacheRedis")"},
      {Yaml("CacheRedis", "CacheRedis: [{Type: node}]\n"),
       R"(field "CacheRedis[0].Host" is not set)"},
      {Yaml("CacheRedis", "CacheRedis: [{Host: h}, 5]\n"), "type mismatch"},
      {Yaml("CacheRedis", "CacheRedis: [{Host: h, Type: single}]\n"),
       R"(error: value "single" is not defined in options "[node cluster]")"},
      {Yaml("CacheRedis", "CacheRedis: [{Host: h, Weight: '1'}]\n"),
       R"(type mismatch for field "CacheRedis[0].weight")"},
      {Yaml("DatabaseStorageType"), R"(field "DatabaseStorageType" is not set)"},
      {Yaml("DatabaseStorageType", "DatabaseStorageType: '1'\n"),
       R"(type mismatch for field "DatabaseStorageType")"},
      {Yaml("ThirdPartServerInfo",
            "ThirdPartServerInfo: {AddUrl: a, QueryUrl: q, UpdateUrl: u, "
            "PostMethod: POST, XSourceIp: x, ContentType: c}\n"),
       R"(field "ThirdPartServerInfo.GetMethod" is not set)"},
      {Yaml("ActionInfo"), R"("ActionInfo" is not set)"},
  };
  for (const auto& c : cases) {
    // A failed load can leave some values behind, so each case gets a new record.
    Config conf;
    EXPECT_EQ(Load(Write("c.yaml", c.doc), conf).Text(), c.want) << c.doc;
  }
}

// Must return void, because the ASSERT inside it leaves the function with a plain return. That
// return ends this helper and not the test that called it.
void ExpectComplete(const Config& c) {
  EXPECT_EQ(c.Name, "action.rpc");
  EXPECT_EQ(c.ListenOn, "127.0.0.1:0");
  EXPECT_EQ(c.Mysql.DataSource, "u:p@tcp(127.0.0.1:3306)/db");
  // The document does not set these three, so the lines pin the schema's defaults.
  EXPECT_FALSE(c.Mysql.KeepStatements);
  EXPECT_FALSE(c.Mysql.GroupInserts);
  EXPECT_EQ(c.Mysql.GroupMaxRows, 100);
  // An ASSERT and not an EXPECT: with an empty list, the element read below would be out of
  // bounds.
  ASSERT_EQ(c.CacheRedis.size(), 1u);
  EXPECT_EQ(c.CacheRedis[0].Host, "127.0.0.1:6379");
  // Of the node's fields the document gives Host alone; Type, NonBlock, PingTimeout and Weight
  // must come from the defaults.
  EXPECT_EQ(c.CacheRedis[0].Type, "node");
  EXPECT_TRUE(c.CacheRedis[0].NonBlock);
  EXPECT_EQ(c.CacheRedis[0].PingTimeout, 1s);
  EXPECT_EQ(c.CacheRedis[0].Weight, 100);
  EXPECT_EQ(c.DatabaseStorageType, 2);
  EXPECT_EQ(c.ThirdPartServerInfo.AddUrl, "http://127.0.0.1/add");
  EXPECT_EQ(c.ThirdPartServerInfo.QueryUrl, "http://127.0.0.1/query");
  EXPECT_EQ(c.ThirdPartServerInfo.UpdateUrl, "http://127.0.0.1/update");
  EXPECT_EQ(c.ThirdPartServerInfo.PostMethod, "POST");
  EXPECT_EQ(c.ThirdPartServerInfo.GetMethod, "GET");
  EXPECT_EQ(c.ThirdPartServerInfo.XSourceIp, "10.0.0.1");
  EXPECT_EQ(c.ThirdPartServerInfo.ContentType, "application/json");
  EXPECT_EQ(c.ActionInfo.Level, "info");
  EXPECT_EQ(c.ActionInfo.AppName, "a");
  EXPECT_EQ(c.ActionInfo.ServiceName, "s");
  EXPECT_EQ(c.ActionInfo.LogType, "t");
  // Timeout and Mode are absent from the document as well, so they show that the defaults of the
  // RPC server's schema reach this record.
  EXPECT_EQ(c.Timeout, 2000);
  EXPECT_EQ(c.Mode, "pro");
}

// The JSON and TOML texts repeat the settings of kBlocks. A value changed in one place has to
// change in all three and in ExpectComplete.
TEST_F(ConfigTest, TheSameSettingsLoadFromYamlJsonAndToml) {
  const std::string json = R"({
    "Name": "action.rpc", "ListenOn": "127.0.0.1:0",
    "Mysql": {"DataSource": "u:p@tcp(127.0.0.1:3306)/db"},
    "CacheRedis": [{"Host": "127.0.0.1:6379"}],
    "DatabaseStorageType": 2,
    "ThirdPartServerInfo": {"AddUrl": "http://127.0.0.1/add", "QueryUrl": "http://127.0.0.1/query",
      "UpdateUrl": "http://127.0.0.1/update", "PostMethod": "POST", "GetMethod": "GET",
      "XSourceIp": "10.0.0.1", "ContentType": "application/json"},
    "ActionInfo": {"Level": "info", "AppName": "a", "ServiceName": "s", "LogType": "t"}})";
  // DatabaseStorageType has to stand above the first table header, since in TOML a key after
  // [Mysql] would belong to that table.
  const std::string toml = R"(Name = "action.rpc"
ListenOn = "127.0.0.1:0"
DatabaseStorageType = 2
[Mysql]
DataSource = "u:p@tcp(127.0.0.1:3306)/db"
[[CacheRedis]]
Host = "127.0.0.1:6379"
[ThirdPartServerInfo]
AddUrl = "http://127.0.0.1/add"
QueryUrl = "http://127.0.0.1/query"
UpdateUrl = "http://127.0.0.1/update"
PostMethod = "POST"
GetMethod = "GET"
XSourceIp = "10.0.0.1"
ContentType = "application/json"
[ActionInfo]
Level = "info"
AppName = "a"
ServiceName = "s"
LogType = "t"
)";
  // Load takes no format argument, so each text goes into a file with the matching extension.
  for (const auto& [name, text] :
       std::map<std::string, std::string>{{"c.yaml", Yaml()}, {"c.json", json}, {"c.toml", toml}}) {
    Config conf;
    ASSERT_FALSE(Load(Write(name, text), conf)) << name;
    ExpectComplete(conf);
  }
}

// One record serves all the loads in this test, so a check counts only if its value differs from
// what the load before left there.
TEST_F(ConfigTest, EdgeValuesThatLoad) {
  Config conf;
  // Quoted, 5 is a string and loads; the bare 5 in the failure cases is a number and is refused.
  ASSERT_FALSE(Load(Write("c.yaml", Yaml("Name", "Name: '5'\n")), conf));
  EXPECT_EQ(conf.Name, "5");
  // The load before left one node in the list, so this also shows that an empty list replaces the
  // old contents. Leaving the key out altogether is an error.
  ASSERT_FALSE(Load(Write("c.yaml", Yaml("CacheRedis", "CacheRedis: []\n")), conf));
  EXPECT_TRUE(conf.CacheRedis.empty());
  // Keys match in lower case too, and the text ${DSN} arrives as written, with no environment
  // variable put in its place.
  ASSERT_FALSE(Load(Write("c.yaml", Yaml("Mysql", "mysql:\n  datasource: ${DSN}\n")), conf));
  EXPECT_EQ(conf.Mysql.DataSource, "${DSN}");
  // 1000 is the upper end of Range(1, 1000) and still loads; the failure cases show that 0 does
  // not.
  ASSERT_FALSE(Load(Write("c.yaml", Yaml("Mysql",
                                         "Mysql: {DataSource: d, KeepStatements: true, "
                                         "GroupInserts: true, GroupMaxRows: 1000}\n")),
                    conf));
  EXPECT_TRUE(conf.Mysql.KeepStatements);
  EXPECT_TRUE(conf.Mysql.GroupInserts);
  EXPECT_EQ(conf.Mysql.GroupMaxRows, 1000);
}

TEST_F(ConfigTest, MustLoadEndsTheProcessWithOneLine) {
  const std::string path = Write("c.yaml", Yaml("Mysql"));
  // EXPECT_EXIT runs MustLoad in a child process, so the test itself survives the exit. The time
  // varies, so the pattern fixes its shape alone.
  EXPECT_EXIT(MustLoad(path), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error: config file " + path +
                  ", \"Mysql\" is not set\n$");
  // With a complete file the call returns the record, here in the test's own process.
  EXPECT_EQ(MustLoad(Write("d.yaml", Yaml())).Name, "action.rpc");
}

// Needs no fixture because it reads a file that already exists. ACTION_ETC_DIR must expand to a
// string literal, as it is joined to "/action.yaml" at compile time.
TEST(ExampleConfigTest, TheShippedExampleLoads) {
  Config conf;
  const framework::Error error = Load(ACTION_ETC_DIR "/action.yaml", conf);
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(conf.Name, "action.rpc");
  EXPECT_EQ(conf.ListenOn, "127.0.0.1:8080");
  EXPECT_EQ(conf.Mode, "dev");
  EXPECT_EQ(conf.Log.Mode, "console");
  EXPECT_EQ(conf.Mysql.DataSource,
            "action:action@tcp(127.0.0.1:3307)/actionlog?charset=utf8mb4&parseTime=true");
  EXPECT_EQ(conf.DatabaseStorageType, 0);
  EXPECT_TRUE(conf.CacheRedis.empty());
  // rfind with position 0 can match at the very start only, so this tests the prefix and leaves
  // the port open.
  EXPECT_EQ(conf.ThirdPartServerInfo.AddUrl.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(conf.HasEtcd());
  EXPECT_FALSE(conf.Validate());
}

}  // namespace
}  // namespace config
