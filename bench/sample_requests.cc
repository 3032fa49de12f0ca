#include "bench/sample_requests.h"

#include <unistd.h>

#include <chrono>
#include <string>

namespace bench {
namespace {

const std::string& IdPrefix() {
  static const std::string prefix =
      std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-";
  return prefix;
}

std::string EntryId(std::uint64_t n) { return IdPrefix() + std::to_string(n); }

std::string EntryAddress(std::uint64_t n) {
  const std::uint64_t group = n / 4;
  return "10." + std::to_string((group >> 16) & 0xff) + "." + std::to_string((group >> 8) & 0xff) +
         "." + std::to_string(group & 0xff);
}

// Entry n's fields, with `what` as its action, in its data too.
template <class Request>
Request EntryRequest(std::uint64_t n, const std::string& what, const char* date) {
  Request request;
  request.set_id(EntryId(n));
  request.set_subjectid("u-1001");
  request.set_subjectname("alice");
  request.set_subjecttype("user");
  request.set_ip(EntryAddress(n));
  request.set_subjectaction(what);
  request.set_objectid("role-7");
  request.set_objectname("auditors");
  request.set_requesturl("/api/v1/roles/7");
  request.set_executedate(date);
  request.set_data(R"({"subjectId":"u-1001","objectId":"role-7","action":")" + what + R"("})");
  return request;
}

}  // namespace

action::AddActionLogRequest NumberedEntry(std::uint64_t n) {
  return EntryRequest<action::AddActionLogRequest>(n, "update", "2024-03-05 14:07:09");
}

action::UpdateActionLogRequest UpdateOfEntry(std::uint64_t n) {
  return EntryRequest<action::UpdateActionLogRequest>(n, "revoke", "2024-03-05 14:08:41");
}

action::GetActionLogByIpRequest LookupOfEntry(std::uint64_t n) {
  action::GetActionLogByIpRequest request;
  request.set_ip(EntryAddress(n));
  return request;
}

}  // namespace bench
