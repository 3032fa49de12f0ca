/*
 * Converts times both ways between the server's form and the program's: text into RFC 3339, and
 * Time into the client library's calendar struct.
 */
#include "framework/sql/time_text.h"

#include <chrono>

namespace framework::sql {

bool IsDateTime(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
         type == MYSQL_TYPE_NEWDATE;
}

// Text too short for a date is returned unchanged. "2024-01-02 03:04:05.500" becomes
// "2024-01-02T03:04:05.5Z"; a fraction of zeros vanishes with its point.
std::string Rfc3339(const std::string& text) {
  if (text.size() < 10) return text;
  std::string out = text.substr(0, 10) + "T";
  if (text.size() >= 19) {
    out += text.substr(11, 8);
    if (text.size() > 20) {
      std::string fraction = text.substr(20);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      if (!fraction.empty()) out += "." + fraction;
    }
  } else {
    out += "00:00:00";
  }
  return out + "Z";
}

MYSQL_TIME Calendar(Time time) {
  const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(time);
  // Rounds down, not toward zero, so that times before 1970 also get a non-negative time of day.
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(micros - day);
  MYSQL_TIME out{};
  out.year = static_cast<int>(date.year());
  out.month = static_cast<unsigned>(date.month());
  out.day = static_cast<unsigned>(date.day());
  out.hour = clock.hours().count();
  out.minute = clock.minutes().count();
  out.second = clock.seconds().count();
  out.second_part = clock.subseconds().count();
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

}  // namespace framework::sql
