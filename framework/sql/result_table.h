// ResultTable: the rows a query gave, read in full before any of them is put into a record.
//
// Values are the texts the server sent (dates as text, numbers in decimal); NULL is an empty
// optional. A plain value for one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace framework::sql {

struct ResultTable {
  std::vector<std::string> columns;
  // Row after row, columns.size() cells each.
  std::vector<std::optional<std::string>> cells;

  size_t RowCount() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
  const std::optional<std::string>& Cell(size_t row, size_t column) const {
    return cells[row * columns.size() + column];
  }
};

}  // namespace framework::sql
