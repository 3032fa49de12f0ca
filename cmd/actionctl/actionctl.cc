// actionctl: calls the action-log service from the command line, at a fixed address or at the
// instances published under an etcd key (round robin over the healthy ones).
//
//   actionctl [--addr HOST:PORT | --etcd HOST:PORT[,HOST:PORT...] --key KEY] [--timeout SEC]
//             COMMAND [ARGS]
//
//   ping [TEXT]                 Ping
//   add FIELD=VALUE...          AddActionLog with those fields (id, subjectId, ip, ...)
//   update FIELD=VALUE...       UpdateActionLog likewise
//   get-by-ip IP                GetActionLogByIp
//   load [--rate N | --in-flight N] [--duration SEC] [--ledger FILE] [--series FILE]
//        [--id-prefix TEXT] [--ip IP]
//                               AddActionLog under load (load_run.h): "load: starting at <unix
//                               time>" on standard error, a summary on standard output,
//                               acknowledged ids to the ledger file, calls per second and
//                               instance to the series file (seconds from that start)
//
// Exit status: 0 when the call answered OK (load: when it ran), 1 when it failed (the status code
// and message on standard error), 2 for a wrong command line.
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/actionctl/load_run.h"
#include "framework/registry/balanced_channel.h"
#include "framework/registry/resolver.h"

namespace actionctl {
namespace {

constexpr char kUsage[] =
    "usage: actionctl [--addr HOST:PORT | --etcd HOST:PORT[,HOST:PORT...] --key KEY]\n"
    "                 [--timeout SEC] COMMAND [ARGS]\n"
    "commands:\n"
    "  ping [TEXT]\n"
    "  add FIELD=VALUE...      fields of AddActionLogRequest: id, subjectId, ip, ...\n"
    "  update FIELD=VALUE...   fields of UpdateActionLogRequest\n"
    "  get-by-ip IP\n"
    "  load [--rate N | --in-flight N] [--duration SEC] [--ledger FILE] [--series FILE]\n"
    "       [--id-prefix TEXT] [--ip IP]\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "actionctl: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

std::optional<double> Number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// Takes the value of option `name` at args[i] ("--name VALUE" or "--name=VALUE"); advances i.
std::optional<std::string> OptionValue(const std::vector<std::string>& args, size_t& i,
                                       std::string_view name) {
  const std::string& arg = args[i];
  if (arg == name && i + 1 < args.size()) return args[++i];
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
      arg[name.size()] == '=') {
    return arg.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Sets the text fields of `message` from FIELD=VALUE arguments; an error names what is wrong.
framework::Error SetFields(google::protobuf::Message& message,
                           const std::vector<std::string>& assignments) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (const std::string& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) {
      return framework::Error::New("\"" + assignment + "\" is not FIELD=VALUE");
    }
    const std::string name = assignment.substr(0, equals);
    const auto* field = descriptor->FindFieldByName(name);
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING ||
        field->is_repeated()) {
      std::string names;
      for (int i = 0; i < descriptor->field_count(); ++i) {
        names += (i > 0 ? ", " : "") + descriptor->field(i)->name();
      }
      return framework::Error::New("unknown field \"" + name + "\" (fields: " + names + ")");
    }
    reflection->SetString(&message, field, assignment.substr(equals + 1));
  }
  return {};
}

// Where the calls go: one fixed channel, or the balanced channel of an etcd key.
class Target {
 public:
  static framework::Result<Target> Make(const std::string& addr, const std::string& etcd,
                                        const std::string& key) {
    Target target;
    if (etcd.empty()) {
      target.fixed_ = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
      return target;
    }
    auto resolver = framework::registry::Resolver::Start(Split(etcd, ','), key);
    if (!resolver.ok()) {
      return framework::Error::Wrap(resolver.error(),
                                    "etcd " + etcd + ": " + resolver.error().Text());
    }
    target.balanced_ = std::make_shared<framework::registry::BalancedChannel>(
        std::shared_ptr<framework::registry::Resolver>(std::move(resolver).value()));
    return target;
  }

  framework::Result<std::shared_ptr<grpc::Channel>> Channel() const {
    if (balanced_) return balanced_->Get();
    return fixed_;
  }

 private:
  std::shared_ptr<grpc::Channel> fixed_;
  std::shared_ptr<framework::registry::BalancedChannel> balanced_;
};

int Failed(const grpc::Status& status) {
  std::fprintf(stderr, "actionctl: %s: %s\n", CodeName(status.error_code()).c_str(),
               status.error_message().c_str());
  return 1;
}

int Answered(const google::protobuf::Message& response) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(response, &text);
  std::printf("OK\n%s", text.c_str());
  return 0;
}

// Runs one unary call of `stub` on a fresh context with the time limit; prints the outcome.
template <typename Request, typename Response, typename Method>
int CallOnce(const Target& target, std::chrono::milliseconds timeout, const Request& request,
             Method method) {
  auto channel = target.Channel();
  if (!channel.ok()) {
    return Failed(grpc::Status(
        static_cast<grpc::StatusCode>(channel.error().Code().value_or(grpc::StatusCode::UNKNOWN)),
        channel.error().Text()));
  }
  auto stub = action::Action::NewStub(channel.value());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  Response response;
  const grpc::Status status = ((*stub).*method)(&context, request, &response);
  return status.ok() ? Answered(response) : Failed(status);
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (const auto& line : lines) std::fprintf(file, "%s\n", line.c_str());
  return std::fclose(file) == 0;
}

int Load(const Target& target, std::chrono::milliseconds timeout,
         const std::vector<std::string>& args) {
  LoadOptions options;
  options.call_timeout = timeout;
  options.id_prefix =
      "actionctl-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
  options.ip = "10.0.0.200";
  bool in_flight_given = false;
  std::string ledger_path;
  std::string series_path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto v = OptionValue(args, i, "--rate")) {
      auto rate = Number(*v);
      if (!rate || *rate == 0) return Usage("--rate takes a positive number of calls per second");
      options.rate = *rate;
    } else if (auto v = OptionValue(args, i, "--in-flight")) {
      auto n = Number(*v);
      if (!n || *n < 1 || *n != static_cast<int>(*n)) {
        return Usage("--in-flight takes a whole number of at least 1");
      }
      options.in_flight = static_cast<int>(*n);
      in_flight_given = true;
    } else if (auto v = OptionValue(args, i, "--duration")) {
      auto seconds = Number(*v);
      if (!seconds || *seconds == 0) return Usage("--duration takes a positive number of seconds");
      options.duration = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
    } else if (auto v = OptionValue(args, i, "--ledger")) {
      ledger_path = *v;
    } else if (auto v = OptionValue(args, i, "--series")) {
      series_path = *v;
    } else if (auto v = OptionValue(args, i, "--id-prefix")) {
      options.id_prefix = *v;
    } else if (auto v = OptionValue(args, i, "--ip")) {
      options.ip = *v;
    } else {
      return Usage("load: unknown argument \"" + args[i] + "\"");
    }
  }
  // At a rate, the in-flight figure is only a cap against an instance that stops answering.
  if (options.rate > 0 && !in_flight_given) options.in_flight = 1000;
  // The series counts seconds from here: a script that acts on the instances meanwhile can place
  // its events on the same time line.
  std::fprintf(
      stderr, "load: starting at %.3f\n",
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto report = RunLoad(options, [&target] { return target.Channel(); });
  if (!report.ok()) return Usage(report.error().Text());
  PrintSummary(report.value(), stdout);
  if (!ledger_path.empty() && !WriteLines(ledger_path, report.value().ledger)) {
    std::fprintf(stderr, "actionctl: cannot write the ledger to %s\n", ledger_path.c_str());
    return 1;
  }
  if (!series_path.empty()) {
    std::FILE* file = std::fopen(series_path.c_str(), "w");
    if (file == nullptr) {
      std::fprintf(stderr, "actionctl: cannot write the series to %s\n", series_path.c_str());
      return 1;
    }
    PrintSeries(report.value(), file);
    std::fclose(file);
  }
  return 0;
}

int Main(const std::vector<std::string>& args) {
  std::string addr = "127.0.0.1:8080";
  std::string etcd;
  std::string key;
  std::chrono::milliseconds timeout(3000);
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else if (auto v = OptionValue(args, i, "--addr")) {
      addr = *v;
    } else if (auto v = OptionValue(args, i, "--etcd")) {
      etcd = *v;
    } else if (auto v = OptionValue(args, i, "--key")) {
      key = *v;
    } else if (auto v = OptionValue(args, i, "--timeout")) {
      auto seconds = Number(*v);
      if (!seconds || *seconds == 0) return Usage("--timeout takes a positive number of seconds");
      timeout = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
    } else {
      return Usage("unknown option \"" + args[i] + "\"");
    }
  }
  if (i == args.size()) return Usage("no command");
  if (etcd.empty() != key.empty()) return Usage("--etcd and --key go together");
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (command != "ping" && command != "add" && command != "update" && command != "get-by-ip" &&
      command != "load") {
    return Usage("unknown command \"" + command + "\"");
  }
  if ((command == "ping" && rest.size() > 1) || (command == "get-by-ip" && rest.size() != 1)) {
    return Usage(command + ": wrong number of arguments");
  }

  auto target = Target::Make(addr, etcd, key);
  if (!target.ok()) {
    std::fprintf(stderr, "actionctl: %s\n", target.error().Text().c_str());
    return 1;
  }
  if (command == "load") return Load(target.value(), timeout, rest);
  if (command == "ping") {
    action::Request request;
    if (!rest.empty()) request.set_ping(rest[0]);
    return CallOnce<action::Request, action::Response>(target.value(), timeout, request,
                                                       &action::Action::Stub::Ping);
  }
  if (command == "get-by-ip") {
    action::GetActionLogByIpRequest request;
    request.set_ip(rest[0]);
    return CallOnce<action::GetActionLogByIpRequest, action::GetActionLogByIpResponse>(
        target.value(), timeout, request, &action::Action::Stub::GetActionLogByIp);
  }
  if (command == "add") {
    action::AddActionLogRequest request;
    if (auto error = SetFields(request, rest)) return Usage("add: " + error.Text());
    return CallOnce<action::AddActionLogRequest, action::AddActionLogResponse>(
        target.value(), timeout, request, &action::Action::Stub::AddActionLog);
  }
  action::UpdateActionLogRequest request;
  if (auto error = SetFields(request, rest)) return Usage("update: " + error.Text());
  return CallOnce<action::UpdateActionLogRequest, action::UpdateActionLogResponse>(
      target.value(), timeout, request, &action::Action::Stub::UpdateActionLog);
}

}  // namespace
}  // namespace actionctl

int main(int argc, char** argv) {
  return actionctl::Main(std::vector<std::string>(argv + 1, argv + argc));
}
