#include "framework/sql/kept_statements.h"

namespace framework::sql {

MYSQL_STMT* KeptStatements::Find(std::string_view text) {
  const auto found = by_text_.find(text);
  if (found == by_text_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second.get();
}

OwnedStatement KeptStatements::Keep(std::string_view text, OwnedStatement stmt) {
  OwnedStatement dropped;
  if (order_.size() >= bound_) dropped = Drop(order_.back().first);
  order_.emplace_front(std::string(text), std::move(stmt));
  by_text_.emplace(order_.front().first, order_.begin());
  return dropped;
}

OwnedStatement KeptStatements::Drop(std::string_view text) {
  const auto found = by_text_.find(text);
  if (found == by_text_.end()) return nullptr;
  const Order::iterator entry = found->second;
  by_text_.erase(found);
  OwnedStatement stmt = std::move(entry->second);
  order_.erase(entry);
  return stmt;
}

}  // namespace framework::sql
