// KeptStatements: the prepared statements one connection keeps for reuse, found by their text.
//
// At most `bound` statements are kept; adding one more drops the one used least recently, which
// the caller must then close on the server. A statement handle belongs to its connection's client
// handle: the connection frees the kept ones after closing its client handle, so that no close is
// sent over a connection that is going away.
// Thread-safety: on the connection's one thread.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "framework/sql/client_handles.h"

namespace framework::sql {

class KeptStatements {
 public:
  static constexpr size_t kDefaultBound = 32;

  // Keeps at least one statement whatever `bound` says.
  explicit KeptStatements(size_t bound = kDefaultBound) : bound_(bound > 0 ? bound : 1) {}
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;

  // The statement kept for `text`, now the most recently used; null when none is.
  MYSQL_STMT* Find(std::string_view text);
  // Keeps `stmt` for `text` as the most recently used. REQUIRES: none is kept for `text`.
  // Gives the statement dropped to stay within the bound (null when none was).
  OwnedStatement Keep(std::string_view text, OwnedStatement stmt);
  // Gives up the statement kept for `text`, for the caller to close; null when none is.
  OwnedStatement Drop(std::string_view text);

 private:
  using Order = std::list<std::pair<std::string, OwnedStatement>>;

  const size_t bound_;
  Order order_;                                                    // most recently used first
  std::unordered_map<std::string_view, Order::iterator> by_text_;  // views into order_'s texts
};

}  // namespace framework::sql
