// RESP, the protocol Redis speaks: commands encoded by us, replies decoded by hiredis' reader.
//
// A command is an array of bulk strings, so any byte may appear in an argument. The reader takes
// bytes as they arrive and gives whole replies; a malformed stream is an error and leaves the
// reader unusable, after which the connection that fed it must be dropped.
// Thread-safety: Reply is a plain value; a ReplyReader belongs to one connection and one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.h"

namespace framework::redis {

struct Reply {
  enum class Type { kString, kArray, kInteger, kNil, kStatus, kError };

  Type type = Type::kNil;
  std::string text;  // kString, kStatus, kError
  long long integer = 0;
  std::vector<Reply> elements;  // kArray
};

// Appends the command `args` (name first) to `out`.
void AppendCommand(std::string& out, const std::vector<std::string_view>& args);

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  Error Feed(std::string_view bytes);
  // The next whole reply, nullopt when more bytes are needed, or a protocol error.
  Result<std::optional<Reply>> Next();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace framework::redis
