#include "framework/sql/interpolation.h"

#include <mysql.h>

#include "framework/sql/escape_table.h"
#include "framework/sql/log_text.h"

namespace framework::sql {
namespace {

// Quoting of a text of ASCII bytes as the client library does it for a connection that takes
// backslash escapes: in every character set a client can use, each of these bytes is a character
// of its own. Bytes of 0x80 and above may belong to a multi-byte character and are refused.
constexpr EscapeTable kAsciiQuoting = EscapeTable()
                                          .Replace('\0', "\\0")
                                          .Replace('\n', "\\n")
                                          .Replace('\r', "\\r")
                                          .Replace('\x1a', "\\Z")
                                          .Replace('"', "\\\"")
                                          .Replace('\'', "\\'")
                                          .Replace('\\', "\\\\")
                                          .Refuse(0x80, 0xFF);

}  // namespace

Result<std::string> Interpolate(MYSQL* mysql, std::string_view query, std::span<const Value> args) {
  unsigned int status = 0;
  mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
  const bool backslash_escapes = (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
  auto quoted = [mysql, backslash_escapes](std::string& out, std::string_view text) {
    const size_t at = out.size() + 1;
    out.push_back('\'');
    if (backslash_escapes && kAsciiQuoting.Append(out, text)) {
      out.push_back('\'');
      return;
    }
    out.resize(at + text.size() * 2 + 2);
    const unsigned long size = mysql_real_escape_string(mysql, out.data() + at, text.data(),
                                                        static_cast<unsigned long>(text.size()));
    out.resize(at + size);
    out.push_back('\'');
  };
  return Substitute(query, args, [&](std::string& out, const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      quoted(out, *text);
    } else if (const auto* nullable = std::get_if<NullString>(&value)) {
      if (nullable->Valid) {
        quoted(out, nullable->String);
      } else {
        out += "NULL";
      }
    } else {
      AppendValue(out, value);
    }
  });
}

}  // namespace framework::sql
