// Values that statements take as arguments and records hold as fields.
//
// NullString is the nullable text of a column that may hold NULL: not Valid stands for NULL, and
// its String is then empty. Time is a date-time column's value.
// Plain values, safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace framework::sql {

struct NullString {
  std::string String;
  bool Valid = false;

  bool operator==(const NullString&) const = default;
};

using Time = std::chrono::system_clock::time_point;

// One statement argument. A text is sent as it is, a NullString as NULL when not Valid.
using Value = std::variant<std::string, NullString, int64_t, bool, double, Time>;

// What an Exec reports.
struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

}  // namespace framework::sql
