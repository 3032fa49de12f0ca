// The platform's error record: a code and a message, written as "<code> - <message>".
//
// Error results hold an Error by shared reference (ErrorRef); NewError makes one whose message is
// the catalogue text of its code (types.h). Within this service the record becomes a
// framework::Error through ToFrameworkError, the error value that every unit returns.
// Thread-safety: an Error is a plain value; a shared `const Error` may be read by any number of
// threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/constants/types.h"
#include "framework/core/error.h"

namespace constants {

struct Error {
  ErrorCode Code;
  std::string Message;  // UTF-8

  // The code in decimal, " - ", then Message unchanged. This is the text that travels onward when
  // an Error is an operation's error result. (C++ reserves the name Error for the constructor.)
  std::string ErrorText() const;
  ErrorCode GetErrCode() const { return Code; }
  const std::string& GetErrMsg() const { return Message; }

  // {"code":<Code>,"msg":"<Message>"}. Never fails: bytes of Message that are not UTF-8 are
  // written as U+FFFD.
  std::string Json() const;
};

// A new Error with `code` and the code's catalogue text (ErrorCode::String) as its message.
ErrorRef NewError(ErrorCode code);

// The service's error value with ErrorText() as its text and no gRPC status, so that it reaches a
// caller as status Unknown. Each call makes a new value: compare codes, not identities.
framework::Error ToFrameworkError(const Error& error);

// JSON members "code" (number) and "msg" (string), for embedding the record in a document.
void to_json(nlohmann::json& json, const Error& error);

}  // namespace constants
