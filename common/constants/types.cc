/*
 * Holds two read-only tables: the messages by code, and one shared error instance for each code in
 * kPredefinedOrder. Building the second depends on the first, because NewError asks
 * ErrorCode::String for the message and that reads Catalogue(). Both are function-local statics,
 * so whichever is asked for first is complete before it is used. The lookups then only read, and
 * an unknown code yields a fallback text or a null pointer, not a failure.
 */
#include "common/constants/types.h"

#include <string>

#include "common/constants/errors.h"

namespace constants {
namespace {

// Codes of the predefined values, in the order they are built.
constexpr ErrorCode kPredefinedOrder[] = {
    kInternal,
    kCannotConnect,
    kUserNotFound,
    kUserLoginFailed,
    kTokenFailed,
    kWrongPassword,
    kOrgNotFound,
    kChangePasswordFailed,
    kUserDisabled,
    kUserExists,
    kNoRightToDeleteAdmin,
    kRedisFailed,
    kDatabaseFailed,
    kLdapFailed,
    kKerberosFailed,
    kBadRequest,
    kNoRight,
    kClientEmpty,
    kUrlEscapeFailed,
    kInvalidAuthCode,
    kInvalidRefreshToken,
    kCookieNotFound,
    kAppNotFound,
    kAppAuthFailed,
    kAppInfoFailed,
    kAppExists,
    kPasswordDecryptFailed,
    kReserved30603,
    kSamePassword,
    kRoleNotFound,
    kPermissionNotFound,
    kRoleHasRelatedData,
    kResourceNotFound,
};

// Two views of the same instances: the list keeps the build order, the map serves lookup by code.
struct Predefined {
  std::vector<ErrorRef> in_order;
  std::unordered_map<ErrorCode, ErrorRef> by_code;
};

const Predefined& BuildPredefined() {
  // The language runs this initialiser once, even if several threads arrive together; the first
  // NewError inside it triggers the catalogue's own build.
  static const Predefined predefined = [] {
    Predefined built;
    built.in_order.reserve(std::size(kPredefinedOrder));
    for (ErrorCode code : kPredefinedOrder) {
      built.in_order.push_back(NewError(code));
      // Copies the pointer, not the Error, so both views share one object. A code listed twice
      // would appear twice in the list, while emplace would keep the first instance in the map.
      built.by_code.emplace(code, built.in_order.back());
    }
    return built;
  }();
  return predefined;
}

// Pays the cost while the program loads, so that no call is the first to use them.
[[maybe_unused]] const bool kBuiltAtLoad = (BuildPredefined(), true);

}  // namespace

const std::unordered_map<ErrorCode, std::string>& Catalogue() {
  static const std::unordered_map<ErrorCode, std::string> catalogue = [] {
    std::unordered_map<ErrorCode, std::string> built;
    // Room for the 38 entries below, which avoids rehashing; it is a hint and not a limit.
    built.reserve(38);
    built.insert({
        {kServerBusy, "服务器开小差啦，稍后再来试一试"},
        {kUserNotFound, "用户不存在"},
        {kUserLoginFailed, "用户登录失败"},
        {kTokenFailed, "获取Token异常"},
        {kWrongPassword, "密码错误"},
        {kOrgNotFound, "组织不存在"},
        {kChangePasswordFailed, "修改密码错误"},
        {kUserDisabled, "用户已禁用"},
        {kUserExists, "用户已存在"},
        {kNoRightToDeleteAdmin, "无权限删除管理员"},
        {kAppNotFound, "应用不存在"},
        {kAppAuthFailed, "应用认证失败"},
        {kAppInfoFailed, "获取应用信息失败"},
        {kAppExists, "应用已存在"},
        {kRoleNotFound, "角色不存在"},
        {kPermissionNotFound, "权限不存在"},
        {kRoleHasRelatedData, "存在关联数据，无法删除角色"},
        {kResourceNotFound, "资源不存在"},
        {kRedisFailed, "redis操作异常"},
        {kDatabaseFailed, "数据库操作异常"},
        {kLdapFailed, "ldap操作异常"},
        {kKerberosFailed, "kerberos操作异常"},
        {kBadRequest, "错误的请求参数"},
        {kNoRight, "用户无权限"},
        {kServiceNotFound, "找不到服务"},
        {kClientEmpty, "Client为空"},
        {kUrlEscapeFailed, "URL转义错误"},
        {kInvalidAuthCode, "授权码无效"},
        {kInvalidRefreshToken, "刷新令牌无效"},
        {kCookieNotFound, "Cookie不存在"},
        {kInternal, "服务内部错误"},
        {kGatewayForwardFailed, "网关转发失败"},
        {kCannotForward, "无法转发到服务"},
        {kCannotConnect, "无法连接"},
        {kTrafficLimited, "流量限制"},
        {kCircuitBroken, "服务熔断"},
        {kPasswordDecryptFailed, "密码解密失败"},
        {kSamePassword, "新旧密码相同"},
    });
    return built;
  }();
  return catalogue;
}

std::string ErrorCode::String() const {
  const auto& catalogue = Catalogue();
  // The message is returned as a copy, so callers cannot alter the catalogue.
  if (auto it = catalogue.find(*this); it != catalogue.end()) {
    return it->second;
  }
  return "未知[" + std::to_string(value_) + "]";
}

const std::vector<ErrorRef>& PredefinedErrors() { return BuildPredefined().in_order; }

ErrorRef PredefinedError(ErrorCode code) {
  const auto& by_code = BuildPredefined().by_code;
  auto it = by_code.find(code);
  // A code can have a message and still give null here, as 30404 does, so callers must test the
  // result before dereferencing it.
  return it == by_code.end() ? nullptr : it->second;
}

}  // namespace constants
