// Dates and times between the server's forms and the layer's: a date-time column's text as
// RFC 3339 (parseTime), and a Time argument as the client's calendar value, both in UTC.
// Pure functions, safe from any thread.
#pragma once

#include <mysql.h>

#include <string>

#include "framework/sql/value.h"

namespace framework::sql {

// DATE, DATETIME and TIMESTAMP columns; TIME is a duration, not a date-time.
bool IsDateTime(enum_field_types type);

// "YYYY-MM-DD[ HH:MM:SS[.frac]]" as "YYYY-MM-DDTHH:MM:SS[.frac]Z", the fraction without trailing
// zeros and a date alone at midnight. A text shorter than a date comes back as it is.
std::string Rfc3339(const std::string& text);

// `time` to the microsecond, as a DATETIME.
MYSQL_TIME Calendar(Time time);

}  // namespace framework::sql
