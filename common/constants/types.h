// The platform's error codes: the code type, the catalogue of known codes and their messages, and
// the predefined error values shared by every service of the platform.
//
// The catalogue and the predefined values are built once while the program loads (before main, so
// before any call can run) and are read-only afterwards; function-local statics keep the build
// order right (catalogue first) whatever the order in which translation units initialise.
// Thread-safety: everything here may be read by any number of threads at once without a lock.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace constants {

struct Error;
// How an error result holds an Error: predefined values are single shared instances.
using ErrorRef = std::shared_ptr<const Error>;

// A signed 64-bit error code. Converts implicitly from an integer so that codes read as numbers at
// call sites (NewError(30500)); Value() gives the integer back.
class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr ErrorCode(std::int64_t value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  constexpr std::int64_t Value() const { return value_; }

  // The catalogue message of this code, or "未知[<code in decimal>]" for a code it lacks.
  std::string String() const;

  friend constexpr auto operator<=>(ErrorCode, ErrorCode) = default;

 private:
  std::int64_t value_ = 0;
};

}  // namespace constants

template <>
struct std::hash<constants::ErrorCode> {
  std::size_t operator()(constants::ErrorCode code) const noexcept {
    return std::hash<std::int64_t>{}(code.Value());
  }
};

namespace constants {

// Codes with a catalogue message, in code order.
inline constexpr ErrorCode kServerBusy{500};
inline constexpr ErrorCode kUserNotFound{10101};
inline constexpr ErrorCode kUserLoginFailed{10102};
inline constexpr ErrorCode kTokenFailed{10103};
inline constexpr ErrorCode kWrongPassword{10104};
inline constexpr ErrorCode kOrgNotFound{10105};
inline constexpr ErrorCode kChangePasswordFailed{10106};
inline constexpr ErrorCode kUserDisabled{10107};
inline constexpr ErrorCode kUserExists{10108};
inline constexpr ErrorCode kNoRightToDeleteAdmin{10109};
inline constexpr ErrorCode kAppNotFound{20001};
inline constexpr ErrorCode kAppAuthFailed{20002};
inline constexpr ErrorCode kAppInfoFailed{20003};
inline constexpr ErrorCode kAppExists{20004};
inline constexpr ErrorCode kRoleNotFound{20101};
inline constexpr ErrorCode kPermissionNotFound{20102};
inline constexpr ErrorCode kRoleHasRelatedData{20103};
inline constexpr ErrorCode kResourceNotFound{20104};
inline constexpr ErrorCode kRedisFailed{30101};
inline constexpr ErrorCode kDatabaseFailed{30102};
inline constexpr ErrorCode kLdapFailed{30103};
inline constexpr ErrorCode kKerberosFailed{30104};
inline constexpr ErrorCode kBadRequest{30400};
inline constexpr ErrorCode kNoRight{30401};
inline constexpr ErrorCode kServiceNotFound{30404};
inline constexpr ErrorCode kClientEmpty{30405};
inline constexpr ErrorCode kUrlEscapeFailed{30406};
inline constexpr ErrorCode kInvalidAuthCode{30407};
inline constexpr ErrorCode kInvalidRefreshToken{30408};
inline constexpr ErrorCode kCookieNotFound{30409};
inline constexpr ErrorCode kInternal{30500};
inline constexpr ErrorCode kGatewayForwardFailed{30504};
inline constexpr ErrorCode kCannotForward{30505};
inline constexpr ErrorCode kCannotConnect{30509};
inline constexpr ErrorCode kTrafficLimited{30600};
inline constexpr ErrorCode kCircuitBroken{30601};
inline constexpr ErrorCode kPasswordDecryptFailed{30602};
inline constexpr ErrorCode kSamePassword{30604};
// A predefined value exists for this code, but the catalogue has no message for it: its message is
// the fallback text.
inline constexpr ErrorCode kReserved30603{30603};

// The catalogue: exactly the known codes and their messages (UTF-8).
const std::unordered_map<ErrorCode, std::string>& Catalogue();

// The predefined error values, in the order they were built.
const std::vector<ErrorRef>& PredefinedErrors();

// The predefined value for `code` (the same shared instance on every call), or nullptr when the
// code has none.
ErrorRef PredefinedError(ErrorCode code);

}  // namespace constants
