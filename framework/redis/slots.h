// Where a Redis cluster keeps each key: the 16384 hash slots, the slot of a key, and the table of
// slot owners read from CLUSTER SLOTS.
//
// A key's slot is CRC16 (XMODEM) of the key modulo 16384; when the key holds a "{...}" with at
// least one byte inside, only the bytes between the first '{' and the next '}' count, so keys
// that share such a tag share a slot.
// Thread-safety: KeySlot is pure; a SlotTable is a plain value, guarded by its owner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.h"
#include "framework/redis/resp.h"

namespace framework::redis {

inline constexpr uint16_t kSlotCount = 16384;

uint16_t KeySlot(std::string_view key);

// A MOVED or ASK error reply: "MOVED <slot> <host:port>" says the slot has a new owner, "ASK ..."
// that this one command should go there after ASKING.
struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string address;
};
// The redirection in error reply `text` given by the node at `from` (whose host stands in for a
// missing one); nullopt for any other error.
std::optional<Redirect> ParseRedirect(const std::string& text, const std::string& from);

class SlotTable {
 public:
  // The table from a CLUSTER SLOTS reply given by the node at `from` (whose host stands in for an
  // empty one in the reply). Slots the reply leaves out have no owner.
  static Result<SlotTable> FromReply(const Reply& reply, const std::string& from);

  // The address ("host:port") of the master that owns `slot`; empty when none does.
  const std::string& Owner(uint16_t slot) const;
  void SetOwner(uint16_t slot, const std::string& address);
  // Every master named in the table.
  const std::vector<std::string>& Nodes() const { return nodes_; }
  bool Empty() const { return nodes_.empty(); }

 private:
  uint16_t NodeIndex(const std::string& address);

  std::vector<std::string> nodes_;
  // Index into nodes_ plus one; 0 means no owner.
  std::array<uint16_t, kSlotCount> owner_{};
};

}  // namespace framework::redis
