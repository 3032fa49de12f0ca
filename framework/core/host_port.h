// Addresses written "host:port": one reader for every part of the service that takes them.
//
// A host may stand in brackets, "[::1]:80", which is how an IPv6 address keeps its own colons
// apart from the port's; the brackets are not part of the host. How strictly a text is checked
// and what it may leave out differ from reader to reader (an address to listen on, a server to
// connect to, the peer the transport reports), so each reader passes its HostPortRules, and a
// refused text comes back as a HostPortFault that the reader words in its own error.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace framework {

// How one reader takes its addresses. The defaults are the strict reading: a bracketed host
// checked, the last ':' before the port, the port a number from 0 to 65535 that is required.
struct HostPortRules {
  enum class Brackets {
    // A text that begins with '[' holds its host up to the first ']', which ":port" follows
    // directly (or the end of the text, where the port may be left out); else kBrackets.
    kChecked,
    // The text splits at its last ':' whatever it holds, and a host that then begins with '['
    // and ends with ']' loses them. Brackets are never refused.
    kStripped,
  };
  // What a ':' in a host outside brackets means.
  enum class BareColons {
    kSplitAtLast,  // the last ':' starts the port: "::1:80" is host "::1" with port "80"
    kRefused,      // kBareColons: an IPv6 host goes in brackets
    kWholeHost,    // the whole text is an IPv6 host without a port: "::1:80" is host "::1:80"
  };
  enum class Port {
    kText,           // whatever follows the ':', nothing included
    kNumber,         // one to five decimal digits, at most 65535
    kNonZeroNumber,  // the same, 0 refused
  };

  Brackets brackets = Brackets::kChecked;
  BareColons bare_colons = BareColons::kSplitAtLast;
  Port port = Port::kNumber;
  // A text without ":port" is a host alone; without this it is kNoPort.
  bool port_optional = false;
  // What an empty host becomes ("127.0.0.1"); empty keeps it empty.
  std::string_view empty_host = {};
};

// The parts of a text that was taken.
struct HostPort {
  std::string host;                 // without its brackets
  std::optional<std::string> port;  // as written; none when the text leaves it out
  int number = 0;                   // the port's value, under Port::kNumber and kNonZeroNumber
};

// What is wrong with a refused text. When several things are, the first of this list is named.
enum class HostPortFault {
  kBrackets,    // a bracketed host that is not closed or not followed by ":port"
  kNoPort,      // no ':' before a port
  kBareColons,  // a host outside brackets that holds a ':'
  kBadPort,     // a port that is not a number the rules take
};

// `text` split by `rules`. Under Brackets::kStripped, BareColons::kSplitAtLast, Port::kText and
// port_optional every text is taken.
std::variant<HostPort, HostPortFault> SplitHostPort(std::string_view text,
                                                    const HostPortRules& rules);

}  // namespace framework
