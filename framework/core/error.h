// Error values: how every fallible function in the service reports failure.
//
// An Error is either empty (success) or holds a text and, optionally, the gRPC status code it
// should travel with, a typed detail (a MySQL error number, a platform error code, a system
// errno) and the error it wraps. Wrapping adds context to the text while Is() and Find() still
// see what lies underneath: a breaker recognises MySQL error 1062 or the not-found value through
// any number of layers. Copies share one immutable payload, so a process-wide sentinel (the
// not-found error, the breaker-open error) is compared by identity with Is().
// Thread-safety: immutable after construction; any number of threads may read and copy it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace framework {

// A number that classifies an error for the code that handles it.
struct ErrorDetail {
  enum class Kind {
    kMysql,     // MySQL/MariaDB server or client error number (1062: duplicate entry)
    kPlatform,  // code of the platform's error catalogue
    kSystem,    // errno of a failed system call
  };
  Kind kind;
  int number;
};

class Error {
 public:
  // The empty error: success.
  Error() = default;

  static Error New(std::string text) { return Error(std::move(text), std::nullopt); }
  // An error that reaches an RPC caller with this gRPC status code (grpc::StatusCode value).
  static Error WithCode(int grpc_code, std::string text) {
    return Error(std::move(text), grpc_code);
  }
  // An error that carries `detail` for the code that handles it.
  static Error WithDetail(ErrorDetail detail, std::string text);
  // An error with its own `text` (usually the cause's text with context added) that keeps
  // `cause` underneath for Is(), Find() and Cause(). An empty cause gives a plain New(text).
  static Error Wrap(Error cause, std::string text, std::optional<int> grpc_code = std::nullopt);

  explicit operator bool() const { return payload_ != nullptr; }
  bool ok() const { return payload_ == nullptr; }

  // The text; empty for success.
  const std::string& Text() const;
  // This error's own gRPC status code; a wrapped error's code does not show through.
  std::optional<int> Code() const;
  // The wrapped error; empty when there is none.
  const Error& Cause() const;

  // True when this error or one it wraps is the same error value as `target` (copies of one
  // New/WithCode/... call), or when both are empty.
  bool Is(const Error& target) const;
  // The number of the first detail of `kind` in this error or the ones it wraps.
  std::optional<int> Find(ErrorDetail::Kind kind) const;

 private:
  struct Payload;
  Error(std::string text, std::optional<int> code);

  std::shared_ptr<const Payload> payload_;
};

// The error that stands in for an empty one given to a Result.
const Error& EmptyResultError();

// A value or an error.
// A Result made from an empty Error is a programming fault; it is turned into an Internal
// error on the spot, so that it reaches the caller as a failure instead of a missing value.
// value() REQUIRES ok(); without a value it throws std::bad_optional_access.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)                            // NOLINT(google-explicit-constructor)
      : error_(error ? std::move(error) : EmptyResultError()) {}

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace framework
