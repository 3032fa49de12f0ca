// libFuzzer target: what a Redis server, or anything answering in its place, sends the client.
// The bytes go through the reply reader in two pieces (so that replies are split at any point);
// every reply is then read as a CLUSTER SLOTS answer, every error reply as a redirection and
// every text as a key to hash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/redis/resp.h"
#include "framework/redis/slots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using framework::redis::Reply;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  framework::redis::ReplyReader reader;
  for (std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
    if (reader.Feed(piece)) return 0;
    for (;;) {
      auto next = reader.Next();
      if (!next.ok() || !next.value()) break;
      const Reply& reply = *next.value();
      (void)framework::redis::SlotTable::FromReply(reply, "127.0.0.1:7000");
      if (reply.type == Reply::Type::kError) {
        (void)framework::redis::ParseRedirect(reply.text, "[::1]:7001");
      }
      (void)framework::redis::KeySlot(reply.text);
    }
  }
  return 0;
}
