/*
 * Pins down the catalogue, the fallback text, both renderings of an error record and the
 * predefined values. The expected codes, messages and build order are written out as literals here
 * instead of being derived from the constants, so a changed number or message in the code under
 * test shows up as a failure. A deliberate change to the catalogue or to the predefined list
 * therefore needs the same change in these tables.
 */
#include "common/constants/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/constants/types.h"

namespace constants {
namespace {

// Every code the platform knows, with its message exactly as the platform writes it.
const std::vector<std::pair<std::int64_t, std::string>> kExpectedCatalogue = {
    {500, "服务器开小差啦，稍后再来试一试"},
    {10101, "用户不存在"},
    {10102, "用户登录失败"},
    {10103, "获取Token异常"},
    {10104, "密码错误"},
    {10105, "组织不存在"},
    {10106, "修改密码错误"},
    {10107, "用户已禁用"},
    {10108, "用户已存在"},
    {10109, "无权限删除管理员"},
    {20001, "应用不存在"},
    {20002, "应用认证失败"},
    {20003, "获取应用信息失败"},
    {20004, "应用已存在"},
    {20101, "角色不存在"},
    {20102, "权限不存在"},
    {20103, "存在关联数据，无法删除角色"},
    {20104, "资源不存在"},
    {30101, "redis操作异常"},
    {30102, "数据库操作异常"},
    {30103, "ldap操作异常"},
    {30104, "kerberos操作异常"},
    {30400, "错误的请求参数"},
    {30401, "用户无权限"},
    {30404, "找不到服务"},
    {30405, "Client为空"},
    {30406, "URL转义错误"},
    {30407, "授权码无效"},
    {30408, "刷新令牌无效"},
    {30409, "Cookie不存在"},
    {30500, "服务内部错误"},
    {30504, "网关转发失败"},
    {30505, "无法转发到服务"},
    {30509, "无法连接"},
    {30600, "流量限制"},
    {30601, "服务熔断"},
    {30602, "密码解密失败"},
    {30604, "新旧密码相同"},
};

TEST(Catalogue, HoldsExactlyTheKnownCodesAndMessages) {
  // Equal sizes together with a successful lookup of each distinct expected code rule out extra
  // entries in the catalogue.
  EXPECT_EQ(Catalogue().size(), kExpectedCatalogue.size());
  for (const auto& [code, message] : kExpectedCatalogue) {
    SCOPED_TRACE(code);
    auto it = Catalogue().find(code);
    // ASSERT ends the test here, because the next line would otherwise dereference end().
    ASSERT_NE(it, Catalogue().end());
    EXPECT_EQ(it->second, message);
    EXPECT_EQ(ErrorCode(code).String(), message);
    EXPECT_EQ(NewError(code)->GetErrMsg(), message);
  }
}

TEST(ErrorCodeString, FallsBackForCodesWithoutMessage) {
  // 30603 has a predefined value and still gets the fallback, since only the catalogue decides the
  // text. The two limits show that the whole signed 64-bit range is printed in decimal, sign
  // included.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {30603, "未知[30603]"},
      {0, "未知[0]"},
      {-1, "未知[-1]"},
      {201, "未知[201]"},
      {-500, "未知[-500]"},
      {std::numeric_limits<std::int64_t>::min(), "未知[-9223372036854775808]"},
      {std::numeric_limits<std::int64_t>::max(), "未知[9223372036854775807]"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ErrorCode(code).String(), text);
    EXPECT_EQ(NewError(code)->GetErrMsg(), text);
    EXPECT_EQ(NewError(code)->GetErrCode(), ErrorCode(code));
  }
}

TEST(Error, TextIsCodeSeparatorAndMessage) {
  struct Case {
    Error error;
    std::string text;
  };
  // The message is joined on without trimming: an empty one leaves the trailing space of the
  // separator, and one that starts with a space gives two spaces after the dash.
  const std::vector<Case> cases = {
      {{201, "查询结果为空"}, "201 - 查询结果为空"},
      {{201, ""}, "201 - "},
      {{-7, "x"}, "-7 - x"},
      {{0, " a - b "}, "0 -  a - b "},
      {{30500, ErrorCode(30500).String()}, "30500 - 服务内部错误"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error.ErrorText(), text);
    framework::Error converted = ToFrameworkError(error);
    EXPECT_FALSE(converted.ok());
    EXPECT_EQ(converted.Text(), text);
    // The number 201 survives conversion only as the beginning of the text; it does not become the
    // status code of the framework error.
    EXPECT_FALSE(converted.Code().has_value());
  }
}

TEST(Error, JsonNamesMembersCodeAndMsg) {
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ((Error{201, "查询结果为空"}.Json()), R"({"code":201,"msg":"查询结果为空"})");
  EXPECT_EQ((Error{-1, "a\"b\n"}.Json()), R"({"code":-1,"msg":"a\"b\n"})");
  // Bytes that are not UTF-8 must not make the record unprintable.
  EXPECT_EQ((Error{1, "ok\xff"}.Json()), "{\"code\":1,\"msg\":\"ok\xEF\xBF\xBD\"}");
}

TEST(PredefinedErrors, AreBuiltInOrderAsSharedInstances) {
  const std::vector<std::int64_t> order = {
      30500, 30509, 10101, 10102, 10103, 10104, 10105, 10106, 10107, 10108, 10109,
      30101, 30102, 30103, 30104, 30400, 30401, 30405, 30406, 30407, 30408, 30409,
      20001, 20002, 20003, 20004, 30602, 30603, 30604, 20101, 20102, 20103, 20104,
  };
  const auto& predefined = PredefinedErrors();
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(predefined.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_NE(predefined[i], nullptr);
    EXPECT_EQ(predefined[i]->Code, ErrorCode(order[i]));
    EXPECT_EQ(predefined[i]->Message, ErrorCode(order[i]).String());
    // Comparing two shared pointers compares addresses, so this proves that lookup and list share
    // one instance, not merely equal contents.
    EXPECT_EQ(PredefinedError(order[i]), predefined[i]);
  }
  EXPECT_EQ(PredefinedError(kReserved30603)->Message, "未知[30603]");
  EXPECT_EQ(PredefinedError(kInternal)->ErrorText(), "30500 - 服务内部错误");
  // NewError allocates on each call, so its result has the same code and message as the predefined
  // value but another address.
  EXPECT_NE(NewError(30500), PredefinedError(30500));
}

TEST(PredefinedErrors, OnlyMarkedCodesHaveOne) {
  // The first six codes have a catalogue message but no predefined value; 201 and 0 have neither.
  for (std::int64_t code : {500, 30404, 30504, 30505, 30600, 30601, 201, 0}) {
    EXPECT_EQ(PredefinedError(code), nullptr) << code;
  }
}

}  // namespace
}  // namespace constants
