#include "framework/core/error.h"

namespace framework {

struct Error::Payload {
  std::string text;
  std::optional<int> code;
  std::optional<ErrorDetail> detail;
  Error cause;
};

namespace {
constexpr int kInternalCode = 13;  // grpc::StatusCode::INTERNAL
}  // namespace

Error::Error(std::string text, std::optional<int> code)
    : payload_(std::make_shared<const Payload>(Payload{std::move(text), code, std::nullopt, {}})) {}

Error Error::WithDetail(ErrorDetail detail, std::string text) {
  Error error;
  error.payload_ =
      std::make_shared<const Payload>(Payload{std::move(text), std::nullopt, detail, {}});
  return error;
}

Error Error::Wrap(Error cause, std::string text, std::optional<int> grpc_code) {
  Error error;
  error.payload_ = std::make_shared<const Payload>(
      Payload{std::move(text), grpc_code, std::nullopt, std::move(cause)});
  return error;
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return payload_ ? payload_->text : kEmpty;
}

std::optional<int> Error::Code() const { return payload_ ? payload_->code : std::nullopt; }

const Error& Error::Cause() const {
  static const Error kNone;
  return payload_ ? payload_->cause : kNone;
}

bool Error::Is(const Error& target) const {
  if (!target) return !*this;
  for (const Error* e = this; *e; e = &e->payload_->cause) {
    if (e->payload_ == target.payload_) return true;
  }
  return false;
}

std::optional<int> Error::Find(ErrorDetail::Kind kind) const {
  for (const Error* e = this; *e; e = &e->payload_->cause) {
    if (e->payload_->detail && e->payload_->detail->kind == kind)
      return e->payload_->detail->number;
  }
  return std::nullopt;
}

const Error& EmptyResultError() {
  static const Error kError =
      Error::WithCode(kInternalCode, "internal error: an operation failed without saying why");
  return kError;
}

}  // namespace framework
