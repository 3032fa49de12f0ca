// Error values: how every fallible function in the service reports failure.
//
// An Error is either empty (success) or holds a text and, optionally, the gRPC status code it
// should travel with. Copies share one immutable payload, so a process-wide sentinel (the
// not-found error, the breaker-open error) is compared by identity with Is().
// Thread-safety: immutable after construction; any number of threads may read and copy it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace framework {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  static Error New(std::string text) { return Error(std::move(text), std::nullopt); }
  // An error that reaches an RPC caller with this gRPC status code (grpc::StatusCode value).
  static Error WithCode(int grpc_code, std::string text) {
    return Error(std::move(text), grpc_code);
  }

  explicit operator bool() const { return payload_ != nullptr; }
  bool ok() const { return payload_ == nullptr; }

  // The text; empty for success.
  const std::string& Text() const;
  std::optional<int> Code() const { return payload_ ? payload_->code : std::nullopt; }

  // True when both are the same error value (copies of one New/WithCode call), or both empty.
  bool Is(const Error& other) const { return payload_ == other.payload_; }

 private:
  struct Payload {
    std::string text;
    std::optional<int> code;
  };
  Error(std::string text, std::optional<int> code)
      : payload_(std::make_shared<const Payload>(Payload{std::move(text), code})) {}

  std::shared_ptr<const Payload> payload_;
};

// A value or an error. REQUIRES: value() only when ok().
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace framework
