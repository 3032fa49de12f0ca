/*
 * Finds the cluster slot of a key and the node that serves a slot, and reads the redirections that
 * nodes send. KeySlot() gives the number with which SlotTable::Owner() is asked; the table itself
 * is filled from a CLUSTER SLOTS reply. Both parsers take `from`, the address of the node that
 * answered, to complete an answer that leaves out the host. Input that does not fit gives an error
 * or nullopt, never a partly filled table.
 */
#include "framework/redis/slots.h"

#include <algorithm>

#include "framework/redis/address.h"

namespace framework::redis {
namespace {

// CRC-16 with polynomial 0x1021, starting at 0 and taking the highest bit first. It must agree
// with the servers' own hash, or keys would be looked for on the wrong nodes. Bytes are read as
// unsigned so that those above 0x7f are not sign-extended.
uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string JoinAddress(const std::string& host, long long port) {
  // A host with a colon is an IPv6 address and needs brackets to set it apart from the port: "::1"
  // and 7000 give "[::1]:7000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    // Only the first '{' and the first '}' after it count. In "{user1000}.following" they are at 0
    // and 9, so the 8 bytes between them are hashed. In "foo{}{bar}" nothing lies between them, so
    // the whole key is hashed and the second pair is not tried.
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlotCount;
}

std::optional<Redirect> ParseRedirect(const std::string& text, const std::string& from) {
  Redirect redirect;
  std::string_view rest;
  if (text.rfind("MOVED ", 0) == 0) {
    rest = std::string_view(text).substr(6);
  } else if (text.rfind("ASK ", 0) == 0) {
    redirect.ask = true;
    rest = std::string_view(text).substr(4);
  } else {
    return std::nullopt;
  }
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  unsigned slot = 0;
  for (char c : rest.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    slot = slot * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits is refused before it can overflow.
    if (slot >= kSlotCount) return std::nullopt;
  }
  redirect.slot = static_cast<uint16_t>(slot);
  redirect.address = std::string(rest.substr(space + 1));
  // A reply without a host means the host of the node that answered.
  if (!redirect.address.empty() && redirect.address.front() == ':') {
    auto origin = SplitAddress(from);
    if (!origin.ok()) return std::nullopt;
    redirect.address = origin.value().host + redirect.address;
  }
  if (!SplitAddress(redirect.address).ok()) return std::nullopt;
  return redirect;
}

Result<SlotTable> SlotTable::FromReply(const Reply& reply, const std::string& from) {
  const Error malformed = Error::New("redis " + from + ": malformed CLUSTER SLOTS reply");
  if (reply.type == Reply::Type::kError) {
    return Error::New("redis " + from + ": CLUSTER SLOTS: " + reply.text);
  }
  if (reply.type != Reply::Type::kArray) return malformed;
  auto origin = SplitAddress(from);
  if (!origin.ok()) return origin.error();
  SlotTable table;
  for (const Reply& range : reply.elements) {
    // A range holds its first slot, its last slot and its master; further elements are ignored.
    if (range.type != Reply::Type::kArray || range.elements.size() < 3) return malformed;
    const Reply& first = range.elements[0];
    const Reply& last = range.elements[1];
    const Reply& master = range.elements[2];
    // Types and sizes are tested before the values are used. The last three tests keep the whole
    // range within 0 and kSlotCount - 1, which the cast to uint16_t below relies on.
    if (first.type != Reply::Type::kInteger || last.type != Reply::Type::kInteger ||
        master.type != Reply::Type::kArray || master.elements.size() < 2 ||
        master.elements[0].type != Reply::Type::kString ||
        master.elements[1].type != Reply::Type::kInteger || first.integer < 0 ||
        last.integer >= kSlotCount || first.integer > last.integer) {
      return malformed;
    }
    const std::string& host = master.elements[0].text;
    // An empty host or "?" means the node did not name one, so the host that was asked is used
    // with the port given.
    const std::string address = JoinAddress(
        host.empty() || host == "?" ? origin.value().host : host, master.elements[1].integer);
    // Both ends belong to the range: 0 to 5460 sets 5461 slots. Where ranges overlap, the later
    // one wins.
    for (long long slot = first.integer; slot <= last.integer; ++slot) {
      table.SetOwner(static_cast<uint16_t>(slot), address);
    }
  }
  return table;
}

const std::string& SlotTable::Owner(uint16_t slot) const {
  static const std::string kNone;
  // owner_ holds a position in nodes_ plus one, so that 0 can mean that no owner is known; such a
  // slot gives an empty address.
  const uint16_t index = owner_[slot % kSlotCount];
  return index == 0 ? kNone : nodes_[index - 1];
}

void SlotTable::SetOwner(uint16_t slot, const std::string& address) {
  owner_[slot % kSlotCount] = NodeIndex(address);
}

// Each address is stored once and slots share its number: the first gets 1, the second 2. Entries
// are never reordered, so numbers already in owner_ stay right.
uint16_t SlotTable::NodeIndex(const std::string& address) {
  auto found = std::find(nodes_.begin(), nodes_.end(), address);
  if (found == nodes_.end()) {
    nodes_.push_back(address);
    return static_cast<uint16_t>(nodes_.size());
  }
  return static_cast<uint16_t>(found - nodes_.begin() + 1);
}

}  // namespace framework::redis
