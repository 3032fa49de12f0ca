// FieldMap: how the rows of a query are read into records, by column name.
//
// A record type declares, once, the column name of each of its fields in field order. Reading a
// row puts each column into the field of the same name (exactly, case included); columns without
// a field are skipped and fields without a column keep their value. A result with fewer columns
// than the record has fields is refused with "not matching destination to scan"; NULL read into a
// field that cannot hold it fails with the column's index and name. The column lists of the
// statements come from the same declaration (ColumnList, SetList).
// Thread-safety: a FieldMap is immutable once built; read it from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/core/error.h"
#include "framework/sql/result_table.h"
#include "framework/sql/value.h"

namespace framework::sql {

// "not matching destination to scan".
const Error& ErrColumnsMismatch();

namespace internal {
// The scan error of column `index` named `name`, wrapping "converting NULL to <kind> is
// unsupported".
Error NullScanError(size_t index, std::string_view name, std::string_view kind);
// The scan error of a value that does not read as `kind`.
Error ValueScanError(size_t index, std::string_view name, std::string_view value,
                     std::string_view kind);
Result<int64_t> ReadInteger(std::string_view text);
Result<bool> ReadBool(std::string_view text);
Result<Time> ReadTime(std::string_view text);
}  // namespace internal

// Names between backquotes joined by ",", leaving out the names in `leave_out`.
std::string ColumnList(const std::vector<std::string>& names,
                       std::initializer_list<std::string_view> leave_out = {});
// `name`=? for each name joined by ",", leaving out the names in `leave_out`.
std::string SetList(const std::vector<std::string>& names,
                    std::initializer_list<std::string_view> leave_out = {});

template <typename Record>
class FieldMap {
 public:
  using Member = std::variant<std::string Record::*, NullString Record::*, int64_t Record::*,
                              bool Record::*, Time Record::*>;

  FieldMap(std::initializer_list<std::pair<std::string_view, Member>> fields) {
    for (const auto& [name, member] : fields) {
      names_.emplace_back(name);
      members_.push_back(member);
    }
  }

  // The column names in field order.
  const std::vector<std::string>& Columns() const { return names_; }

  // For each column of `table`, the index of its field, or nullopt. Fails when the result has
  // fewer columns than the record has fields.
  Result<std::vector<std::optional<size_t>>> Plan(const ResultTable& table) const {
    if (table.columns.size() < names_.size()) return ErrColumnsMismatch();
    std::vector<std::optional<size_t>> plan(table.columns.size());
    for (size_t column = 0; column < table.columns.size(); ++column) {
      for (size_t field = 0; field < names_.size(); ++field) {
        if (names_[field] == table.columns[column]) plan[column] = field;
      }
    }
    return plan;
  }

  // Reads row `row` of `table` into `record` following `plan`.
  Error Read(const ResultTable& table, const std::vector<std::optional<size_t>>& plan, size_t row,
             Record& record) const {
    for (size_t column = 0; column < plan.size(); ++column) {
      if (!plan[column]) continue;
      const std::optional<std::string>& cell = table.Cell(row, column);
      Error error = std::visit(
          [&](auto member) { return Put(record.*member, cell, column, table.columns[column]); },
          members_[*plan[column]]);
      if (error) return error;
    }
    return {};
  }

 private:
  static Error Put(std::string& field, const std::optional<std::string>& cell, size_t index,
                   std::string_view name) {
    if (!cell) return internal::NullScanError(index, name, "string");
    field = *cell;
    return {};
  }
  static Error Put(NullString& field, const std::optional<std::string>& cell, size_t,
                   std::string_view) {
    field = cell ? NullString{*cell, true} : NullString{};
    return {};
  }
  template <typename T>
  static Error Put(T& field, const std::optional<std::string>& cell, size_t index,
                   std::string_view name) {
    constexpr std::string_view kind = std::is_same_v<T, int64_t> ? "integer"
                                      : std::is_same_v<T, bool>  ? "boolean"
                                                                 : "date-time";
    if (!cell) return internal::NullScanError(index, name, kind);
    Result<T> value = [&]() -> Result<T> {
      if constexpr (std::is_same_v<T, int64_t>) {
        return internal::ReadInteger(*cell);
      } else if constexpr (std::is_same_v<T, bool>) {
        return internal::ReadBool(*cell);
      } else {
        return internal::ReadTime(*cell);
      }
    }();
    if (!value.ok()) return internal::ValueScanError(index, name, *cell, kind);
    field = value.value();
    return {};
  }

  std::vector<std::string> names_;
  std::vector<Member> members_;
};

}  // namespace framework::sql
