/*
 * Checks a parsed data source name and translates it into client settings in two forms: options
 * stored on the handle and a flag word for the connect call. CheckSupported returns the first
 * refusal it meets, so ApplyOptions need not report errors. A time limit of zero sets no option,
 * which leaves the client's own default.
 */
#include "framework/sql/client_options.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace framework::sql {
namespace {

unsigned int Seconds(std::chrono::nanoseconds duration) {
  // Rounding up keeps a short limit from becoming 0, which ApplyOptions takes as unset: 1 ms gives
  // 1 and 1500 ms gives 2. Negative durations give 0, and the cap of 365 days keeps the cast in
  // range.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
  return static_cast<unsigned int>(std::clamp<int64_t>(seconds, 0, int64_t{86400} * 365));
}

}  // namespace

Error CheckSupported(const Dsn& dsn) {
  if (dsn.allow_old_passwords) {
    return Error::New("invalid DSN: allowOldPasswords is not supported by this client");
  }
  if (dsn.server_pub_key) {
    return Error::New("invalid DSN: unknown server public key name: " + *dsn.server_pub_key);
  }
  if (dsn.parse_time && dsn.loc != "UTC") {
    return Error::New("invalid DSN: parseTime is supported with loc=UTC only");
  }
  if (dsn.max_allowed_packet < 0) {
    return Error::New("invalid DSN: maxAllowedPacket must not be negative");
  }
  if (dsn.protocol != "tcp" && dsn.protocol != "tcp4" && dsn.protocol != "tcp6" &&
      dsn.protocol != "unix") {
    return Error::New("invalid DSN: network '" + dsn.protocol + "' is not supported");
  }
  return {};
}

void ApplyOptions(MYSQL* m, const Dsn& dsn) {
  const std::string charset(CharsetOf(dsn.collation));
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (dsn.max_allowed_packet > 0) {
    // The option is read through an untyped pointer, so the variable must be an unsigned long.
    const unsigned long packet = static_cast<unsigned long>(dsn.max_allowed_packet);
    mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  const unsigned int local_files = dsn.allow_all_files ? 1 : 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_files);
  const my_bool cleartext = dsn.allow_cleartext_passwords ? 1 : 0;
  mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
  // The list names the plugins that may be used and leaves out native passwords, so the cleartext
  // ones must be added when they are enabled.
  if (!dsn.allow_native_passwords) {
    const char* allowed = dsn.allow_cleartext_passwords
                              ? "client_ed25519,caching_sha2_password,sha256_password,"
                                "mysql_clear_password,dialog"
                              : "client_ed25519,caching_sha2_password,sha256_password";
    mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, allowed);
  }
  const unsigned int connect_seconds = Seconds(dsn.timeout);
  if (connect_seconds > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_seconds);
  const unsigned int read_seconds = Seconds(dsn.read_timeout);
  if (read_seconds > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_seconds);
  const unsigned int write_seconds = Seconds(dsn.write_timeout);
  if (write_seconds > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_seconds);
  const bool tls_fallback = dsn.tls == TlsMode::kPreferred || dsn.allow_fallback_to_plaintext;
  if (dsn.tls != TlsMode::kOff) {
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    // kVerify gives enforce 1 and verify 1, kSkipVerify 1 and 0, kPreferred 0 and 0;
    // allowFallbackToPlaintext turns enforce to 0 and leaves verify alone.
    const my_bool enforce = tls_fallback ? 0 : 1;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    const my_bool verify = dsn.tls == TlsMode::kVerify ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
}

unsigned long ClientFlags(const Dsn& dsn) {
  unsigned long flags = 0;
  if (dsn.client_found_rows) flags |= CLIENT_FOUND_ROWS;
  if (dsn.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
  return flags;
}

std::string_view CharsetOf(std::string_view collation) {
  // A name without '_', such as "binary", comes back whole. The view points into the argument's
  // text.
  return collation.substr(0, collation.find('_'));
}

}  // namespace framework::sql
