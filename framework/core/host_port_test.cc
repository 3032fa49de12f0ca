#include "framework/core/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace framework {
namespace {

using Rules = HostPortRules;

// "host | port | number", "host | -" without a port, or the fault's name.
std::string Described(const std::variant<HostPort, HostPortFault>& split) {
  if (const HostPortFault* fault = std::get_if<HostPortFault>(&split)) {
    switch (*fault) {
      case HostPortFault::kBrackets:
        return "brackets";
      case HostPortFault::kNoPort:
        return "no port";
      case HostPortFault::kBareColons:
        return "bare colons";
      case HostPortFault::kBadPort:
        return "bad port";
    }
  }
  const HostPort& parts = std::get<HostPort>(split);
  if (!parts.port) return parts.host + " | -";
  return parts.host + " | " + *parts.port + " | " + std::to_string(parts.number);
}

struct Case {
  std::string text;
  std::string split;
};

void ExpectSplits(const Rules& rules, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Described(SplitHostPort(c.text, rules)), c.split) << "\"" << c.text << "\"";
  }
}

TEST(HostPortTest, StrictReadingChecksBracketsAndPorts) {
  ExpectSplits(Rules{}, {
                            {"127.0.0.1:80", "127.0.0.1 | 80 | 80"},
                            {"[::1]:65535", "::1 | 65535 | 65535"},
                            {"[]:80", " | 80 | 80"},
                            {":0", " | 0 | 0"},
                            {"::1:80", "::1 | 80 | 80"},
                            {"h:08080", "h | 08080 | 8080"},
                            // The host ends at the first ']', and ':' must follow it.
                            {"[a]:b]:1", "bad port"},
                            {"[::1]", "brackets"},
                            {"[::1]80", "brackets"},
                            {"[::1", "brackets"},
                            {"[::1]:", "bad port"},
                            {"h", "no port"},
                            {"", "no port"},
                            {"h:", "bad port"},
                            {"h:65536", "bad port"},
                            {"h:000080", "bad port"},
                            {"h:-1", "bad port"},
                            {"h:+1", "bad port"},
                            {"h:http", "bad port"},
                        });
  ExpectSplits(Rules{.port = Rules::Port::kNonZeroNumber, .empty_host = "127.0.0.1"},
               {
                   {"h:1", "h | 1 | 1"},
                   {"h:0", "bad port"},
                   {"h:00000", "bad port"},
                   {":6379", "127.0.0.1 | 6379 | 6379"},
                   {"[]:6379", "127.0.0.1 | 6379 | 6379"},
               });
}

// A text with several faults names the first of the list, whatever its place in the text.
TEST(HostPortTest, BareColonsAreRefusedOrTakenAsTheHost) {
  ExpectSplits(Rules{.bare_colons = Rules::BareColons::kRefused}, {
                                                                      {"[::1]:80", "::1 | 80 | 80"},
                                                                      {"::1:80", "bare colons"},
                                                                      {"::1:http", "bare colons"},
                                                                      {"::1", "bare colons"},
                                                                      {"[::1]8080", "brackets"},
                                                                      {"h", "no port"},
                                                                  });
  ExpectSplits(Rules{.bare_colons = Rules::BareColons::kWholeHost,
                     .port = Rules::Port::kText,
                     .port_optional = true},
               {
                   {"::1", "::1 | -"},
                   {"::1:3307", "::1:3307 | -"},
                   {"h:3307", "h | 3307 | 0"},
                   {"h:", "h |  | 0"},
                   {"h", "h | -"},
                   {"[::1]", "::1 | -"},
                   {"[]", " | -"},
                   {"[::1]:3307", "::1 | 3307 | 0"},
                   {"[::1]x", "brackets"},
                   {"[::1", "brackets"},
               });
}

// Every text is taken; only a host that begins with '[' and ends with ']' loses them.
TEST(HostPortTest, StrippedBracketsSplitAtTheLastColon) {
  ExpectSplits(Rules{.brackets = Rules::Brackets::kStripped,
                     .port = Rules::Port::kText,
                     .port_optional = true},
               {
                   {"[::1]:80", "::1 | 80 | 0"},
                   {"[::1]", "[: | 1] | 0"},
                   {"[::1]:80:90", "[::1]:80 | 90 | 0"},
                   {"[a]]:1", "a] | 1 | 0"},
                   {"[::1]x:1", "[::1]x | 1 | 0"},
                   {"[]:1", " | 1 | 0"},
                   {"h:-7", "h | -7 | 0"},
                   {"h", "h | -"},
                   {"[h]", "h | -"},
                   {"", " | -"},
               });
}

}  // namespace
}  // namespace framework
