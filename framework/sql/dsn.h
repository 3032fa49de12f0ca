// Data source names: the text that says which MySQL server to reach and how.
//
// Form: [user[:password]@][protocol[(address)]]/database[?name=value&...]. Everything before the
// "/" may be left out; an empty text means every default (tcp to 127.0.0.1:3306, no user, no
// database). Parameters the client knows set the members below; any other name is a variable of
// each new connection ("charset" becomes SET NAMES, the rest one SET statement).
// The password is a member like the others: never log a Dsn or its text, log DsnForLog() instead.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/error.h"

namespace framework::sql {

enum class TlsMode { kOff, kVerify, kSkipVerify, kPreferred };

struct Dsn {
  std::string user;
  std::string password;
  std::string protocol = "tcp";
  std::string address = "127.0.0.1:3306";
  std::string database;
  std::string collation = "utf8mb4_general_ci";
  std::string loc = "UTC";
  int64_t max_allowed_packet = 64 << 20;  // 0: as large as the server allows
  bool allow_all_files = false;
  bool allow_cleartext_passwords = false;
  bool allow_fallback_to_plaintext = false;
  bool allow_native_passwords = true;
  bool allow_old_passwords = false;
  bool check_conn_liveness = true;
  bool client_found_rows = false;
  bool columns_with_alias = false;
  bool interpolate_params = false;
  bool multi_statements = false;
  bool parse_time = false;
  bool reject_read_only = false;
  std::optional<std::string> server_pub_key;
  std::chrono::nanoseconds timeout{0};  // zero: no limit of our own
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  TlsMode tls = TlsMode::kOff;
  // Connection variables, URL-unescaped, in the order given; a name given twice keeps its last
  // value at its first place.
  std::vector<std::pair<std::string, std::string>> variables;
};

// Reads `text`; refusals carry the texts operators see, e.g. "invalid DSN: missing the slash
// separating the database name".
Result<Dsn> ParseDsn(std::string_view text);

// What of `text` may be shown in logs and errors: everything after its last "@" (so the user and
// password never show), the whole text when it has none.
std::string_view DsnForLog(std::string_view text);

}  // namespace framework::sql
