#include "framework/sql/result_rows.h"

#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/sql/client_error.h"
#include "framework/sql/time_text.h"

namespace framework::sql {
namespace {

constexpr unsigned long kMinCellBuffer = 32;

std::string ColumnName(const MYSQL_FIELD& field, bool with_alias) {
  std::string name;
  if (with_alias && field.table != nullptr && field.table[0] != '\0') {
    name = field.table;
    name += '.';
  }
  name += field.name;
  return name;
}

void TimesAsRfc3339(MYSQL_RES* result, ResultTable& rows) {
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  const size_t count = rows.columns.size();
  for (size_t i = 0; i < rows.cells.size(); ++i) {
    auto& cell = rows.cells[i];
    if (cell && IsDateTime(fields[i % count].type)) *cell = Rfc3339(*cell);
  }
}

// Buffers that one fetched row of a prepared statement lands in, every column as text.
struct RowBuffers {
  RowBuffers(const MYSQL_FIELD* fields, unsigned int count)
      : binds(count), data(count), lengths(count), nulls(count), errors(count) {
    for (unsigned int i = 0; i < count; ++i) {
      data[i].resize(std::max<unsigned long>(fields[i].max_length, kMinCellBuffer) + 1);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = data[i].data();
      binds[i].buffer_length = data[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    }
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> data;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
};

}  // namespace

void ReadStoredResult(MYSQL_RES* result, const Dsn& dsn, ResultTable& rows) {
  const unsigned int count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  rows.columns.clear();
  rows.cells.clear();
  for (unsigned int i = 0; i < count; ++i) {
    rows.columns.push_back(ColumnName(fields[i], dsn.columns_with_alias));
  }
  rows.cells.reserve(mysql_num_rows(result) * count);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    for (unsigned int i = 0; i < count; ++i) {
      if (row[i] == nullptr) {
        rows.cells.emplace_back();
      } else {
        rows.cells.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  if (dsn.parse_time) TimesAsRfc3339(result, rows);
}

Error FetchRows(Session& session, MYSQL_STMT* stmt, MYSQL_RES* meta, ResultTable& rows) {
  const unsigned int count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned int i = 0; i < count; ++i) {
    rows.columns.push_back(ColumnName(fields[i], session.dsn.columns_with_alias));
  }
  RowBuffers buffers(fields, count);
  if (mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) {
    return StatementError(session, stmt);
  }
  while (true) {
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) return {};
    if (fetched == 1) return StatementError(session, stmt);
    for (unsigned int i = 0; i < count; ++i) {
      if (buffers.nulls[i]) {
        rows.cells.emplace_back();
        continue;
      }
      std::string cell(buffers.lengths[i], '\0');
      if (buffers.lengths[i] <= buffers.binds[i].buffer_length) {
        std::memcpy(cell.data(), buffers.data[i].data(), buffers.lengths[i]);
      } else {
        MYSQL_BIND whole{};
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = cell.data();
        whole.buffer_length = cell.size();
        mysql_stmt_fetch_column(stmt, &whole, i, 0);
      }
      if (session.dsn.parse_time && IsDateTime(fields[i].type)) cell = Rfc3339(cell);
      rows.cells.emplace_back(std::move(cell));
    }
  }
}

}  // namespace framework::sql
