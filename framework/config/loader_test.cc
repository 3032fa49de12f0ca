/*
 * Checks loading from end to end through the RpcServerConf schema: documents held in memory first,
 * then files on disk, and last the process exit on a bad file. Two helpers serve the in-memory
 * tests, one returning the error and one expecting success and returning the record. Tables drive
 * many of the tests, and their loops make a new record for each row because a failed load may
 * leave values behind. Error texts are compared in full, so a change of wording in a reader or in
 * the filling of the record shows up here.
 */
#include "framework/config/loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/config/config_files_test_fixture.h"
#include "framework/config/rpc_server_conf.h"

namespace framework::config {
namespace {

using namespace std::chrono_literals;

// The smallest document that loads: both fields are required. Rows append their own lines to it,
// so that the failure they expect comes from the appended part and not from a missing field.
constexpr char kBase[] = "Name: svc\nListenOn: 127.0.0.1:0\n";

// The record is passed in rather than returned, so a test can load over values that are already
// there.
Error LoadDoc(const std::string& doc, RpcServerConf& out, Format format = Format::kYaml) {
  return LoadText(doc, format, out, RpcServerConfSchema());
}

RpcServerConf MustLoadDoc(const std::string& doc, Format format = Format::kYaml) {
  RpcServerConf conf;
  const Error error = LoadDoc(doc, conf, format);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
  // return void. After a failure the caller goes on with a partly filled record.
  EXPECT_FALSE(error) << error.Text() << "\n" << doc;
  return conf;
}

// Several rows sit just outside a limit: 4294967296 is one more than a uint32 holds, and 1001 and
// -1 lie on either side of the CpuThreshold range, whose ends 0 and 1000 load in
// WrittenValuesAreConverted. Option values are matched with regard to case, unlike keys, so "PRO"
// and "Node" fail.
TEST(LoaderTest, EveryFailureKindHasItsMessage) {
  // A blank "Log:" reaches the schema as an empty string, because the YAML reader turns null into
  // one, and so fails as a type mismatch. JSON keeps null, so its rows get the "mustn't be nil"
  // message instead. The unknown key holding .inf fails although unknown keys are ignored, because
  // the reader refuses the number before any field is looked up.
  const struct {
    // List indexes in messages count null elements: in [null, 2] the number is reported as
    // Hosts[1]. Columns count from 1 and point just past truncated input, so the four characters
    // of ["a" give column 5 and the nine of {"Name": with its trailing space give column 10.
    std::string doc;
    std::string want;
    // Rows that name no format are YAML.
    Format format = Format::kYaml;
  } cases[] = {
      {"{}", R"(field "Name" is not set)"},
      {"Name: svc\nListen: x\n", R"(field "ListenOn" is not set)"},
      {"Name: 5\nListenOn: x\n",
       R"(type mismatch for field "Name", expect "string", actual "string")"},
      {std::string(kBase) + "Log:\n", R"(type mismatch for field "Log")"},
      {std::string(kBase) + "Log: [a]\n", R"(type mismatch for field "Log")"},
      {std::string(kBase) + "Middlewares: 5\n",
       R"(type mismatch for field "Middlewares", expect "section", actual "section")"},
      {std::string(kBase) + "Prometheus: {Port: '9101'}\n",
       R"(type mismatch for field "prometheus.port")"},
      {std::string(kBase) + "Timeout: 1.5\n", R"("1.5" is not a whole number)"},
      {std::string(kBase) + "Timeout: 99999999999999999999\n",
       R"("99999999999999999999" is out of range for a whole number)"},
      {std::string(kBase) + "Log: {MaxContentLength: 4294967296}\n",
       R"(parsing "4294967296" as uint32: value out of range)"},
      {std::string(kBase) + "Log: {MaxContentLength: -1}\n",
       R"(parsing "-1" as uint32: value out of range)"},
      {std::string(kBase) + "Auth: 1\n",
       R"(type mismatch for field "auth", expect "bool", actual "bool")"},
      {std::string(kBase) + "Auth: 'true'\n", R"(type mismatch for field "auth")"},
      {std::string(kBase) + "Telemetry: {Sampler: x}\n",
       R"(type mismatch for field "telemetry.sampler")"},
      {std::string(kBase) + "CpuThreshold: 1001\n", "wrong number range setting"},
      {std::string(kBase) + "CpuThreshold: -1\n", "wrong number range setting"},
      {std::string(kBase) + "Mode: prod\n",
       R"(error: value "prod" is not defined in options "[dev test rt pre pro]")"},
      {std::string(kBase) + "Mode: PRO\n",
       R"(error: value "PRO" is not defined in options "[dev test rt pre pro]")"},
      {std::string(kBase) + "Redis: {Host: h, Key: k, Type: Node}\n",
       R"(error: value "Node" is not defined in options "[node cluster]")"},
      {std::string(kBase) + "Redis: {Type: node}\n", R"(field "redis.Host" is not set)"},
      {std::string(kBase) + "Redis: {Host: h, Key: k, PingTimeout: 1x}\n",
       R"("1x" is not a duration: unknown unit "x")"},
      {std::string(kBase) + "Redis: {Host: h, Key: k, PingTimeout: 1.5}\n",
       R"("1.5" is not a whole number)"},
      {std::string(kBase) + "Middlewares: {StatConf: {SlowThreshold: true}}\n",
       R"(type mismatch for field "Middlewares.statconf.slowthreshold")"},
      {std::string(kBase) + "Etcd: {Hosts: [a], Key: k, CertFile: c, CACertFile: ca}\n",
       R"(values for "certfile" and "certkeyfile" should be both provided or both not in "etcd")"},
      {std::string(kBase) + "Etcd: {Hosts: [a], Key: k, CertKeyFile: c}\n",
       R"(values for "certfile" and "certkeyfile" should be both provided or both not in "etcd")"},
      {std::string(kBase) + "Etcd: {Hosts: [a], Key: k, CertFile: c, CertKeyFile: k}\n",
       R"(values for "certfile" and "cacertfile" should be both provided or both not in "etcd")"},
      {std::string(kBase) + "Etcd: {Hosts: [a]}\n", R"(field "etcd.Key" is not set)"},
      {std::string(kBase) + "Etcd: {Key: k}\n", R"(type mismatch for field "etcd.Hosts")"},
      {std::string(kBase) + "Etcd: {Hosts: {a: b}, Key: k}\n",
       R"(type mismatch for field "etcd.Hosts")"},
      {std::string(kBase) + "Etcd: {Hosts: [a, 1], Key: k}\n",
       R"(type mismatch for field "etcd.Hosts[1]", expect "string", actual "string")"},
      {std::string(kBase) + "Etcd: {Hosts: 5, Key: k}\n", R"("5" is a number, not a list)"},
      {std::string(kBase) + "Etcd: {Hosts: '[\"a\"', Key: k}\n",
       "parse error at line 1, column 5: syntax error while parsing array - unexpected end of "
       "input; expected ']'"},
      {std::string(kBase) + "Telemetry: {OtlpHeaders: {a: true}}\n", "type mismatch"},
      {std::string(kBase) + "Telemetry: {OtlpHeaders: {a: [x]}}\n", "type mismatch"},
      {std::string(kBase) + "Telemetry: {OtlpHeaders: 5}\n", R"("5" is a number, not a map)"},
      {std::string(kBase) + "Telemetry: {OtlpHeaders: [a]}\n",
       R"(type mismatch for field "telemetry.otlpheaders")"},
      {std::string(kBase) + "Unknown: .inf\n", R"(".inf" is not a finite number)"},
      {"- a\n- 1\n", "string: `[\"a\",1]`, error: `the top level is a sequence, not a mapping`"},
      {"just text", "string: `\"just text\"`, error: `the top level is a string, not a mapping`"},
      {"", "string: `\"\"`, error: `the top level is a string, not a mapping`"},
      {R"({"Name": null, "ListenOn": "x"})", R"(field "Name" mustn't be nil)", Format::kJson},
      {R"({"Name": "s", "ListenOn": "x", "Timeout": null})", R"(field "timeout" mustn't be nil)",
       Format::kJson},
      {R"({"Name": "s", "ListenOn": "x", "Middlewares": null})",
       R"(field "Middlewares" mustn't be nil)", Format::kJson},
      {R"({"Name": "s", "ListenOn": "x", "Etcd": {"Key": "k", "Hosts": [null, 2]}})",
       R"(type mismatch for field "etcd.Hosts[1]", expect "string", actual "string")",
       Format::kJson},
      {R"({"Name": )",
       "string: `{\"Name\": `, error: `parse error at line 1, column 10: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal`",
       Format::kJson},
      {"[1, 2]", "string: `[1, 2]`, error: `the top level is a sequence, not a mapping`",
       Format::kJson},
      {"Name = \"s\"\nListenOn = 5\n",
       R"(type mismatch for field "ListenOn", expect "string", actual "string")", Format::kToml},
  };
  for (const auto& c : cases) {
    RpcServerConf conf;
    // An error that never came would have an empty text, so a document that loads by mistake fails
    // the comparison too.
    EXPECT_EQ(LoadDoc(c.doc, conf, c.format).Text(), c.want) << c.doc;
  }
}

// YAML merge keys share settings between sections: own keys win over merged ones, earlier
// mappings of a sequence over later ones.
TEST(LoaderTest, YamlMergeKeysBringInSharedSettings) {
  // The anchors sit under top-level keys that the schema does not know, so they are ignored as
  // settings and serve only as merge sources. One spells "Host" and the other "host", which lets
  // the rows show that precedence holds across spellings.
  const std::string anchors =
      std::string(kBase) +
      "shared: &shared {Host: shared-host, Type: cluster, Key: shared-key}\n"
      "other: &other {host: other-host, Pass: other-pass}\n";
  const std::string bad_merge =
      "yaml: line 5: the merge key << takes a mapping or a sequence of mappings";
  // With [*shared, *other] the host, type and key come from the first mapping and only Pass, which
  // it lacks, from the second. In the headers row the merged "a: true" would be a type mismatch on
  // its own, so loading shows that an overridden member never reaches the record. A quoted '<<' is
  // an ordinary key, so nothing is merged and Host is missing.
  const struct {
    std::string section;  // the line after the anchors
    std::string want;     // Redis Host Type Key Pass and the OTLP headers, or the error
  } cases[] = {
      {"Redis: {<<: *shared}", "shared-host cluster shared-key - {}"},
      {"Redis: {Host: own, <<: *shared, Key: own-key}", "own cluster own-key - {}"},
      {"Redis: {<<: *shared, HOST: own}", "own cluster shared-key - {}"},
      {"Redis: {<<: [*other, *shared]}", "other-host cluster shared-key other-pass {}"},
      {"Redis: {<<: [*shared, *other]}", "shared-host cluster shared-key other-pass {}"},
      {"Redis: {<<: {<<: *shared, Type: node}}", "shared-host node shared-key - {}"},
      {"<<: {Redis: *shared, Name: merged}", "shared-host cluster shared-key - {}"},
      {"Telemetry: {OtlpHeaders: {<<: {a: true, B: x}, a: z}}", "- - - - {B:x a:z}"},
      {"Redis: {'<<': *shared, Key: k}", R"(field "redis.Host" is not set)"},
      {"Redis: {<<: shared, Key: k}", bad_merge},
      {"Redis: {<<: [*shared, [x]]}", bad_merge},
  };
  for (const auto& c : cases) {
    const std::string doc = anchors + c.section + "\n";
    RpcServerConf conf;
    std::string got;
    // The error text takes the place of the summary, so one column of the table covers both
    // outcomes.
    if (const Error error = LoadDoc(doc, conf)) {
      got = error.Text();
    } else {
      for (const std::string* text :
           {&conf.Redis.Host, &conf.Redis.Type, &conf.Redis.Key, &conf.Redis.Pass}) {
        // A dash marks an empty field, which keeps the positions readable: "shared-host cluster
        // shared-key - {}" has no Pass and no headers.
        got += (text->empty() ? "-" : *text) + " ";
      }
      std::string headers;
      // The map iterates in byte order, capitals before small letters, hence "B:x a:z" whatever
      // the order in the document.
      for (const auto& [key, value] : conf.Telemetry.OtlpHeaders) {
        headers += (headers.empty() ? "" : " ") + key + ":" + value;
      }
      got += "{" + headers + "}";
    }
    EXPECT_EQ(got, c.want) << doc;
  }
}

// Draws the line between two kinds of missing section. Some are filled with their defaults even
// when the file does not mention them; the others stay zero, so code that uses them can tell that
// they were not configured.
TEST(LoaderTest, MinimalFileGetsDefaultsOnlyWherePresent) {
  const RpcServerConf c = MustLoadDoc(kBase);
  EXPECT_EQ(c.Name, "svc");
  EXPECT_EQ(c.ListenOn, "127.0.0.1:0");
  EXPECT_EQ(c.Mode, "pro");
  // Log and Middlewares may be left out and then carry their defaults.
  EXPECT_EQ(c.Log.Mode, "console");
  EXPECT_EQ(c.Log.Encoding, "json");
  EXPECT_EQ(c.Log.Path, "logs");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_TRUE(c.Log.Stat);
  EXPECT_EQ(c.Log.StackCooldownMillis, 100);
  EXPECT_EQ(c.Log.Rotation, "daily");
  EXPECT_EQ(c.Log.MaxContentLength, 0u);
  EXPECT_TRUE(c.Middlewares.Trace && c.Middlewares.Recover && c.Middlewares.Stat &&
              c.Middlewares.Prometheus && c.Middlewares.Breaker);
  // StatConf stays zero although the Middlewares section around it has its defaults; the next test
  // gets 500ms by writing an empty StatConf.
  EXPECT_EQ(c.Middlewares.StatConf.SlowThreshold, 0ns);
  EXPECT_EQ(c.Timeout, 2000);
  EXPECT_EQ(c.MaxHandlerThreads, 2048);
  EXPECT_EQ(c.CpuThreshold, 900);
  EXPECT_TRUE(c.Health);
  // Optional sections that are absent keep zero values, defaults included.
  EXPECT_FALSE(c.DevServer.Enabled);
  // Zero here, against 6060 once the section is present.
  EXPECT_EQ(c.DevServer.Port, 0);
  EXPECT_EQ(c.Prometheus.Port, 0);
  EXPECT_EQ(c.Telemetry.Sampler, 0);
  EXPECT_EQ(c.Telemetry.Batcher, "");
  EXPECT_EQ(c.Redis.Type, "");
  EXPECT_FALSE(c.Redis.NonBlock);
  EXPECT_FALSE(c.HasEtcd());
}

// The counterpart of the minimal file: an empty mapping is enough to make a section present and
// bring in its defaults. Redis has to name a Host, because a present Redis section without one
// fails to load.
TEST(LoaderTest, PresentEmptySectionsTakeTheirDefaults) {
  const RpcServerConf c = MustLoadDoc(std::string(kBase) +
                                      "DevServer: {}\nPrometheus: {}\nTelemetry: {}\n"
                                      "Middlewares: {StatConf: {}}\nRedis: {Host: h, Key: k}\n");
  EXPECT_TRUE(c.DevServer.Enabled);
  EXPECT_EQ(c.DevServer.Port, 6060);
  EXPECT_EQ(c.DevServer.MetricsPath, "/metrics");
  EXPECT_EQ(c.DevServer.HealthPath, "/healthz");
  EXPECT_TRUE(c.DevServer.EnableMetrics && c.DevServer.EnablePprof);
  EXPECT_EQ(c.Prometheus.Port, 9101);
  EXPECT_EQ(c.Prometheus.Path, "/metrics");
  EXPECT_EQ(c.Telemetry.Sampler, 1.0);
  EXPECT_EQ(c.Telemetry.Batcher, "jaeger");
  // The default is applied two levels down, inside a section that is itself written out.
  EXPECT_EQ(c.Middlewares.StatConf.SlowThreshold, 500ms);
  EXPECT_EQ(c.Redis.Type, "node");
  EXPECT_TRUE(c.Redis.NonBlock);
  EXPECT_EQ(c.Redis.PingTimeout, 1s);
}

// One document gathers the accepted spellings: keys in another case, YAML 1.1 booleans, a
// hexadecimal integer, durations with and without units, and the largest uint32. The three
// certificate paths are given together because leaving out one of them breaks a pairing rule.
TEST(LoaderTest, WrittenValuesAreConverted) {
  const RpcServerConf c = MustLoadDoc(
      "name: svc\nLISTENON: ':8080'\nlisten: ignored\nMode: dev\nCpuThreshold: 1000\n"
      "Timeout: 0x10\nAuth: yes\nHealth: off\nLog: {MaxContentLength: 4294967295, Level: debug}\n"
      "Telemetry: {Sampler: 0.25, OtlpHeaders: {X-Key: 5, lower: v, empty: }}\n"
      "MetricsUrl: ${METRICS_URL}\nRedis: {Host: h, Key: k, PingTimeout: 1000000000}\n"
      "Middlewares: {StatConf: {SlowThreshold: 1m30s, IgnoreContentMethods: [/a.B/C]}}\n"
      "Etcd: {Hosts: [h1, h2], Key: svc, ID: 7, CertFile: c, CertKeyFile: k, CACertFile: ca}\n");
  EXPECT_EQ(c.Name, "svc");
  // Matched from LISTENON; the "listen" line is an unknown key and does not interfere.
  EXPECT_EQ(c.ListenOn, ":8080");
  EXPECT_EQ(c.Mode, "dev");
  EXPECT_EQ(c.CpuThreshold, 1000);
  // 0x10 is already the decimal text 16 when the reader hands it over.
  EXPECT_EQ(c.Timeout, 16);
  EXPECT_TRUE(c.Auth);
  EXPECT_FALSE(c.Health);
  EXPECT_EQ(c.Log.MaxContentLength, 4294967295u);
  EXPECT_EQ(c.Log.Level, "debug");
  EXPECT_EQ(c.Telemetry.Sampler, 0.25);
  // Header names keep their case, unlike the keys of a section. The number 5 becomes text, and the
  // header without a value becomes an empty string instead of being dropped.
  const std::map<std::string, std::string> headers{{"X-Key", "5"}, {"lower", "v"}, {"empty", ""}};
  EXPECT_EQ(c.Telemetry.OtlpHeaders, headers);
  EXPECT_EQ(c.MetricsUrl, "${METRICS_URL}");
  // A duration without a unit counts nanoseconds, so 1000000000 is one second.
  EXPECT_EQ(c.Redis.PingTimeout, 1s);
  // Units add up: 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c.Middlewares.StatConf.SlowThreshold, 90s);
  EXPECT_EQ(c.Middlewares.StatConf.IgnoreContentMethods, std::vector<std::string>{"/a.B/C"});
  EXPECT_EQ(c.Etcd.Hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(c.Etcd.ID, 7);
  EXPECT_EQ(c.Etcd.CACertFile, "ca");
  EXPECT_TRUE(c.HasEtcd());
  // The lower end of the range; a written zero must not be mistaken for an absent value and
  // replaced by 900.
  EXPECT_EQ(MustLoadDoc(std::string(kBase) + "CpuThreshold: 0\n").CpuThreshold, 0);
}

// Covers what only JSON can express, namely null as distinct from an empty string, and lists and
// maps given as a string that itself holds JSON.
TEST(LoaderTest, JsonNullsListsAndMapsInText) {
  const RpcServerConf c = MustLoadDoc(
      R"({"Name": "svc", "ListenOn": "x", "MetricsUrl": null, "Etcd": {"Key": "k",
          "Hosts": [null, "a", null]}, "Telemetry": {"OtlpHeaders": "{\"K\": 1, \"v\": \"w\"}"},
          "Middlewares": {"StatConf": {"IgnoreContentMethods": "[\"m1\", \"m2\"]"}},
          "Log": {"Level": "error"}, "Prometheus": null})",
      Format::kJson);
  // Null is accepted for this field, whereas Timeout and Name reject it in the failure table.
  EXPECT_EQ(c.MetricsUrl, "");
  // Null elements are skipped, so three elements leave one host.
  EXPECT_EQ(c.Etcd.Hosts, std::vector<std::string>{"a"});
  // The inner text is parsed as a map of its own, and its number 1 becomes the string "1" as it
  // would in a written map.
  const std::map<std::string, std::string> headers{{"K", "1"}, {"v", "w"}};
  EXPECT_EQ(c.Telemetry.OtlpHeaders, headers);
  EXPECT_EQ(c.Middlewares.StatConf.IgnoreContentMethods, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(c.Log.Level, "error");
  // A null section counts as absent: the port stays 0 and does not become 9101.
  EXPECT_EQ(c.Prometheus.Port, 0);

  // A list of nothing but nulls leaves the list as it was; an empty list empties it.
  RpcServerConf prefilled;
  // The record starts with a host so that "left as it was" and "emptied" can be told apart; with a
  // new record both would give an empty list.
  prefilled.Etcd.Hosts = {"kept"};
  ASSERT_FALSE(LoadDoc(R"({"Name":"s","ListenOn":"x","Etcd":{"Key":"k","Hosts":[null]}})",
                       prefilled, Format::kJson));
  EXPECT_EQ(prefilled.Etcd.Hosts, std::vector<std::string>{"kept"});
  // Loads into the same record, which still holds "kept" at this point.
  ASSERT_FALSE(LoadDoc(R"({"Name":"s","ListenOn":"x","Etcd":{"Key":"k","Hosts":[]}})", prefilled,
                       Format::kJson));
  EXPECT_TRUE(prefilled.Etcd.Hosts.empty());
}

// The top-level keys come before the first table header, since TOML assigns any key after a header
// to that table. [Middlewares.StatConf] creates both levels at once.
TEST(LoaderTest, TomlKeepsKinds) {
  const RpcServerConf c = MustLoadDoc(
      "name = \"svc\"\nListenOn = \"127.0.0.1:0\"\nTimeout = 3000\n[Telemetry]\nSampler = 0.5\n"
      "[Etcd]\nHosts = [\"h\"]\nKey = \"k\"\n[Middlewares.StatConf]\nSlowThreshold = \"1s\"\n",
      Format::kToml);
  EXPECT_EQ(c.Timeout, 3000);
  EXPECT_EQ(c.Telemetry.Sampler, 0.5);
  EXPECT_TRUE(c.HasEtcd());
  // TOML has no duration type, so the value is written as a string and converted when the record
  // is filled.
  EXPECT_EQ(c.Middlewares.StatConf.SlowThreshold, 1s);
}

TEST(RpcServerConfTest, HasEtcdNeedsHostsAndKey) {
  // The list must have an element, but that element may be empty: {""} with a key counts as
  // configured.
  const struct {
    std::vector<std::string> hosts;
    std::string key;
    bool want;
  } cases[] = {{{"h"}, "k", true}, {{"h"}, "", false}, {{}, "k", false}, {{""}, "k", true}};
  for (const auto& c : cases) {
    RpcServerConf conf;
    conf.Etcd.Hosts = c.hosts;
    conf.Etcd.Key = c.key;
    EXPECT_EQ(conf.HasEtcd(), c.want) << c.key;
  }
  // Keys written without a value load, and publication is then off.
  for (const char* etcd : {"Etcd: {Hosts: '', Key: ''}\n", "Etcd:\n  Hosts:\n  Key:\n"}) {
    const RpcServerConf loaded = MustLoadDoc(std::string(kBase) + etcd);
    EXPECT_TRUE(loaded.Etcd.Hosts.empty()) << etcd;
    EXPECT_FALSE(loaded.HasEtcd()) << etcd;
  }
}

// The first row leaves all the Redis fields empty and still passes, since Auth is off. An empty
// text means no error. In the final check host, type and key are all empty and the host is
// reported, so it is tested first.
TEST(RpcServerConfTest, ValidateChecksRedisOnlyWithAuth) {
  const struct {
    bool auth;
    std::string host, type, key, want;
  } cases[] = {
      {false, "", "", "", ""},
      {true, "", "node", "k", "empty redis host"},
      {true, "h", "", "k", "empty redis type"},
      {true, "h", "node", "", "empty redis key"},
      {true, "h", "cluster", "k", ""},
  };
  for (const auto& c : cases) {
    RpcServerConf conf;
    // The fields are set directly because loading would get in the way: a Redis section without a
    // Type takes "node", so omitting the key could not produce the empty type.
    conf.Auth = c.auth;
    conf.Redis.Host = c.host;
    conf.Redis.Type = c.type;
    conf.Redis.Key = c.key;
    EXPECT_EQ(conf.Validate().Text(), c.want);
  }
  // Auth without a Redis section loads; the check comes later.
  EXPECT_EQ(MustLoadDoc(std::string(kBase) + "Auth: true\n").Validate().Text(), "empty redis host");
}

using LoadFileTest = ConfigFilesTest;

// Each row loads the same two settings, so a file given to the wrong reader shows as an error or a
// different ListenOn. The last row is a file whose whole name is the extension.
TEST_F(LoadFileTest, ExtensionPicksTheReaderWithoutRegardToCase) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"a.yaml", kBase},
      {"b.YAML", kBase},
      {"c.Yml", kBase},
      {"d.json", R"({"Name": "svc", "ListenOn": "127.0.0.1:0"})"},
      {"e.JSON", R"({"Name": "svc", "ListenOn": "127.0.0.1:0"})"},
      {"f.toml", "Name = \"svc\"\nListenOn = \"127.0.0.1:0\"\n"},
      {".yaml", kBase},
  };
  for (const auto& c : cases) {
    RpcServerConf conf;
    // Write creates the file and returns its path, which goes straight to Load.
    EXPECT_FALSE(Load(Write(c.name, c.text), conf, RpcServerConfSchema())) << c.name;
    EXPECT_EQ(conf.ListenOn, "127.0.0.1:0") << c.name;
  }
}

TEST_F(LoadFileTest, UnreadableOrUnknownFiles) {
  // A directory with a valid extension opens without error and fails on the first read, which
  // reaches the "read" message rather than the "open" one.
  std::filesystem::create_directory(dir_ + "/d.yaml");
  // The files are created while the table is built, before the loop runs. Only the last extension
  // counts, so conf.yaml.txt is refused. The path "missing" has no extension either, yet reports
  // the failed open, which pins the order of the two checks.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {Write("conf", kBase), "unrecognized file type: " + dir_ + "/conf"},
      {Write("conf.yaml.txt", kBase), "unrecognized file type: " + dir_ + "/conf.yaml.txt"},
      {Write("conf.ini", kBase), "unrecognized file type: " + dir_ + "/conf.ini"},
      {dir_ + "/missing.yaml", "open " + dir_ + "/missing.yaml: No such file or directory"},
      {dir_ + "/missing", "open " + dir_ + "/missing: No such file or directory"},
      {dir_ + "/d.yaml", "read " + dir_ + "/d.yaml: Is a directory"},
  };
  for (const auto& c : cases) {
    RpcServerConf conf;
    EXPECT_EQ(Load(c.path, conf, RpcServerConfSchema()).Text(), c.want);
  }
  // A "." inside a directory name is no extension.
  std::filesystem::create_directory(dir_ + "/etc.yaml");
  // The directory has to exist before this file can be written into it.
  const std::string nested = Write("etc.yaml/conf", kBase);
  RpcServerConf conf;
  EXPECT_EQ(Load(nested, conf, RpcServerConfSchema()).Text(), "unrecognized file type: " + nested);
}

TEST_F(LoadFileTest, MustLoadWritesOneDatedLineAndExitsWithOne) {
  const std::string path = Write("bad.yaml", "Name: svc\n");
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The
  // pattern is anchored at both ends, so any further output on standard error would fail it. The
  // path goes in unescaped, where its dots match any character.
  EXPECT_EXIT(MustLoad(path, RpcServerConfSchema()), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error: config file " + path +
                  ", field \"ListenOn\" is not set\n$");
  // Runs in the test process itself: a good file must return the record and not exit.
  EXPECT_EQ(MustLoad(Write("good.yaml", kBase), RpcServerConfSchema()).Name, "svc");
}

}  // namespace
}  // namespace framework::config
