/*
 * Splits a data source name into a Dsn, then fills gaps and refuses combinations that cannot work.
 * ParseDsn cuts the text at its last slash: ParseServerPart takes user, password, protocol and
 * address from the left, and ParseParameters feeds the name=value pairs from the right to
 * SetParameter. FillDefaults runs last because its checks need the final protocol, collation and
 * charset, whatever order the parameters came in. The first error ends the parse, and the
 * half-filled Dsn is dropped.
 */
#include "framework/sql/dsn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "framework/config/duration.h"
#include "framework/core/host_port.h"

namespace framework::sql {
namespace {

constexpr std::string_view kDefaultTcpAddress = "127.0.0.1:3306";
constexpr std::string_view kDefaultUnixAddress = "/tmp/mysql.sock";
constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo/";
constexpr HostPortRules kWrittenTcpAddress{.bare_colons = HostPortRules::BareColons::kWholeHost,
                                           .port = HostPortRules::Port::kText,
                                           .port_optional = true};

// Character sets in which a multi-byte character may end in the byte of a backslash or quote, so
// that quoting arguments on the client could be undone by the server's reading of the text.
constexpr std::string_view kUnsafeCharsets[] = {"big5", "cp932",   "gb2312",
                                                "gbk",  "gb18030", "sjis"};

// Exactly these spellings count; "yes", "tRUE" or an empty value is an error rather than false.
Result<bool> ParseBool(std::string_view value) {
  if (value == "1" || value == "true" || value == "TRUE" || value == "True") return true;
  if (value == "0" || value == "false" || value == "FALSE" || value == "False") return false;
  return Error::New("invalid bool value: " + std::string(value));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: %XX is the byte XX and "+" a blank.
Result<std::string> Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // A missing digit counts as -1 like a wrong one, so a value ending in "%" or "%4" is refused
      // without reading past its end.
      const int high = i + 1 < value.size() ? HexDigit(value[i + 1]) : -1;
      const int low = i + 2 < value.size() ? HexDigit(value[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return Error::New("invalid URL escape \"" + std::string(value.substr(i, 3)) + "\"");
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

// Tells a known zone by its file under kZoneDirectory. UTC, Local and an empty name are accepted
// without a look at the disk.
Error CheckZone(const std::string& name) {
  if (name.empty() || name == "UTC" || name == "Local") return {};
  // The name becomes part of a path, so an absolute one or one with ".." is refused before stat is
  // called.
  const bool plain = name.front() != '/' && name.find("..") == std::string::npos;
  struct stat info {};
  // Only a regular file passes: a name such as "Europe", which is a directory there, gives the
  // unknown-zone error.
  if (plain && stat((std::string(kZoneDirectory) + name).c_str(), &info) == 0 &&
      S_ISREG(info.st_mode)) {
    return {};
  }
  return Error::New("unknown time zone " + name);
}

Result<int64_t> ParseInteger(std::string_view name, std::string_view value) {
  int64_t number = 0;
  std::string_view digits = value;
  // from_chars takes a minus sign but no plus, so a leading plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Stopping before the end refuses trailing text such as "64M"; ec catches a value beyond
  // int64_t. A negative number passes here, and CheckSupported refuses it for maxAllowedPacket.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::New("invalid DSN: " + std::string(name) + " is not an integer: \"" +
                      std::string(value) + "\"");
  }
  return number;
}

// `name` is a character set or a collation (whose name begins with its character set's).
bool UnsafeForInterpolation(std::string_view name) {
  // "GBK_chinese_ci" becomes "gbk": the table holds lower-case character set names, so the
  // collation suffix and the case have to go.
  std::string charset(name.substr(0, name.find('_')));
  std::transform(charset.begin(), charset.end(), charset.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kUnsafeCharsets), std::end(kUnsafeCharsets), charset) !=
         std::end(kUnsafeCharsets);
}

// A character set name goes into "SET NAMES" as it is: only letters, digits and '_' may.
bool IsCharsetName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
  });
}

// Each name of a `charset` list is tried in turn at connection time.
Error CheckCharsets(const Dsn& dsn) {
  for (const auto& [name, value] : dsn.variables) {
    if (name != "charset") continue;
    std::string_view list = value;
    // Cuts the list at commas as Connection::SetUp does. An empty piece fails IsCharsetName, so
    // "utf8mb4," and "a,,b" are refused.
    for (;;) {
      const size_t comma = list.find(',');
      const std::string_view charset = list.substr(0, comma);
      if (!IsCharsetName(charset)) {
        return Error::New("invalid DSN: \"" + std::string(charset) +
                          "\" is not a character set name");
      }
      // One unsafe name spoils the list even as a fallback, since the server may turn down the
      // names before it.
      if (dsn.interpolate_params && UnsafeForInterpolation(charset)) {
        return Error::New("invalid DSN: interpolateParams can not be used with unsafe charsets");
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
  }
  return {};
}

// A tcp address without a port gets the standard one; a host with colons outside brackets is an
// IPv6 address and gets brackets too. Brackets that do not close as they should are left for the
// connection to fail on.
std::string WithPort(std::string_view address) {
  const auto split = SplitHostPort(address, kWrittenTcpAddress);
  const HostPort* parts = std::get_if<HostPort>(&split);
  if (parts != nullptr && parts->port) return std::string(address);
  // "::1" becomes "[::1]:3306"; without the brackets the port would read as one more group of the
  // address.
  if (parts != nullptr && parts->host.find(':') != std::string::npos) {
    return "[" + parts->host + "]:3306";
  }
  return std::string(address) + ":3306";
}

Error SetBool(std::string_view value, bool& member) {
  auto parsed = ParseBool(value);
  if (!parsed.ok()) return parsed.error();
  member = parsed.value();
  return {};
}

Error SetDuration(std::string_view value, std::chrono::nanoseconds& member) {
  auto parsed = config::ParseDuration(value);
  if (!parsed.ok()) return parsed.error();
  member = parsed.value();
  return {};
}

// Only these four words pass; "1" or "TRUE", fine for the boolean parameters, is an error here.
Error SetTls(std::string_view value, TlsMode& mode) {
  if (value == "true") {
    mode = TlsMode::kVerify;
  } else if (value == "false") {
    mode = TlsMode::kOff;
  } else if (value == "skip-verify") {
    mode = TlsMode::kSkipVerify;
  } else if (value == "preferred") {
    mode = TlsMode::kPreferred;
  } else {
    return Error::New("invalid value / unknown config name: " + std::string(value));
  }
  return {};
}

void AddVariable(Dsn& dsn, std::string name, std::string value) {
  // Keeps one entry per name, so that SetUp sends no variable twice: "a=1&b=2&a=3" leaves a=3,
  // b=2.
  for (auto& [known, old] : dsn.variables) {
    if (known == name) {
      old = std::move(value);
      return;
    }
  }
  dsn.variables.emplace_back(std::move(name), std::move(value));
}

// Names match exactly, case included, so a misspelt one falls through to AddVariable and reaches
// the server as a session variable.
Error SetParameter(Dsn& dsn, std::string_view name, std::string_view value) {
  if (name == "allowAllFiles") return SetBool(value, dsn.allow_all_files);
  if (name == "allowCleartextPasswords") return SetBool(value, dsn.allow_cleartext_passwords);
  if (name == "allowFallbackToPlaintext") return SetBool(value, dsn.allow_fallback_to_plaintext);
  if (name == "allowNativePasswords") return SetBool(value, dsn.allow_native_passwords);
  if (name == "allowOldPasswords") return SetBool(value, dsn.allow_old_passwords);
  if (name == "checkConnLiveness") return SetBool(value, dsn.check_conn_liveness);
  if (name == "clientFoundRows") return SetBool(value, dsn.client_found_rows);
  if (name == "columnsWithAlias") return SetBool(value, dsn.columns_with_alias);
  if (name == "interpolateParams") return SetBool(value, dsn.interpolate_params);
  if (name == "multiStatements") return SetBool(value, dsn.multi_statements);
  if (name == "parseTime") return SetBool(value, dsn.parse_time);
  if (name == "rejectReadOnly") return SetBool(value, dsn.reject_read_only);
  if (name == "timeout") return SetDuration(value, dsn.timeout);
  if (name == "readTimeout") return SetDuration(value, dsn.read_timeout);
  if (name == "writeTimeout") return SetDuration(value, dsn.write_timeout);
  if (name == "tls") return SetTls(value, dsn.tls);
  if (name == "compress") return Error::New("compression not implemented yet");
  if (name == "strict") return Error::New("invalid DSN: strict mode is not supported");
  if (name == "collation") {
    dsn.collation = std::string(value);
    return {};
  }
  if (name == "serverPubKey") {
    dsn.server_pub_key = std::string(value);
    return {};
  }
  if (name == "maxAllowedPacket") {
    auto parsed = ParseInteger(name, value);
    if (!parsed.ok()) return parsed.error();
    dsn.max_allowed_packet = parsed.value();
    return {};
  }
  // Only loc and connection variables are unescaped; the parameters handled above take their value
  // as written. A time zone can thus be given as "Europe%2FBerlin".
  auto unescaped = Unescape(value);
  if (!unescaped.ok()) return unescaped.error();
  if (name == "loc") {
    if (Error bad = CheckZone(unescaped.value())) return bad;
    dsn.loc = std::move(unescaped).value();
    return {};
  }
  AddVariable(dsn, std::string(name), std::move(unescaped).value());
  return {};
}

Error ParseParameters(Dsn& dsn, std::string_view list) {
  while (!list.empty()) {
    const size_t amp = list.find('&');
    const std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view() : list.substr(amp + 1);
    const size_t eq = pair.find('=');
    // A piece without '=' is ignored, which also covers the empty one in "a=1&&b=2".
    if (eq == std::string_view::npos) continue;
    // Only the first '=' divides, so "x=a=b" gives x the value "a=b".
    if (Error bad = SetParameter(dsn, pair.substr(0, eq), pair.substr(eq + 1))) return bad;
  }
  return {};
}

Error ParseServerPart(Dsn& dsn, std::string_view server, std::string_view whole,
                      size_t last_slash) {
  std::string_view network = server;
  // The last '@' ends the user part and the first ':' inside it ends the user name, so a password
  // may hold both: "u:p@s:s@tcp(h)" gives user "u" and password "p@s:s".
  const size_t at = server.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = server.substr(0, at);
    const size_t colon = user_info.find(':');
    dsn.user = std::string(user_info.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(user_info.substr(colon + 1));
    network = server.substr(at + 1);
  }
  const size_t open = network.find('(');
  if (open == std::string_view::npos) {
    if (!network.empty()) dsn.protocol = std::string(network);
    dsn.address.clear();
    return {};
  }
  // The address must close right before the last slash. In "tcp(h)/db?loc=Europe/Berlin" that
  // slash lies in the value, the character before it is 'e', and the ')' found earlier leads to
  // the escape hint.
  if (last_slash == 0 || whole[last_slash - 1] != ')') {
    if (network.find(')', open) == std::string_view::npos) {
      return Error::New("invalid DSN: network address not terminated (missing closing brace)");
    }
    return Error::New("invalid DSN: did you forget to escape a param value?");
  }
  dsn.protocol = std::string(network.substr(0, open));
  // For "tcp(db1:3307)" open is 3 and the size 13, so 13 - 3 - 2 = 8 characters from index 4 give
  // "db1:3307".
  dsn.address = std::string(network.substr(open + 1, network.size() - open - 2));
  return {};
}

Error FillDefaults(Dsn& dsn) {
  // Empty for a text such as "(db1)/app", where nothing precedes the bracket.
  if (dsn.protocol.empty()) dsn.protocol = "tcp";
  if (dsn.address.empty()) {
    if (dsn.protocol == "tcp") {
      dsn.address = std::string(kDefaultTcpAddress);
    } else if (dsn.protocol == "unix") {
      dsn.address = std::string(kDefaultUnixAddress);
    } else {
      // tcp4 and tcp6 have no default address and must name one.
      return Error::New("default addr for network '" + dsn.protocol + "' unknown");
    }
  } else if (dsn.protocol == "tcp") {
    dsn.address = WithPort(dsn.address);
  }
  // Checked here and not in SetParameter, since either parameter may come first.
  if (dsn.interpolate_params && UnsafeForInterpolation(dsn.collation)) {
    return Error::New("invalid DSN: interpolateParams can not be used with unsafe collations");
  }
  return CheckCharsets(dsn);
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  if (text.empty()) return dsn;
  // The last slash counts, because a Unix socket path holds slashes of its own:
  // "unix(/tmp/mysql.sock)/app" gives database "app". A slash in a loc or variable value therefore
  // has to be written %2F.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Error::New("invalid DSN: missing the slash separating the database name");
  }
  if (Error bad = ParseServerPart(dsn, text.substr(0, slash), text, slash)) return bad;
  const std::string_view rest = text.substr(slash + 1);
  const size_t question = rest.find('?');
  dsn.database = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    if (Error bad = ParseParameters(dsn, rest.substr(question + 1))) return bad;
  }
  if (Error bad = FillDefaults(dsn)) return bad;
  return dsn;
}

std::string_view DsnForLog(std::string_view text) {
  // Searching from the end drops the whole of a password with '@' in it: "u:p@ss@tcp(h)/db" gives
  // "tcp(h)/db".
  const size_t at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace framework::sql
