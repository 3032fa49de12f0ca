// The action-log service: loads its configuration, builds the shared service context and serves
// action.Action (and, in modes dev and test, server reflection) on ListenOn.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "cmd/action/rpc/db/action_service.h"
#include "cmd/action/rpc/internal/config/config.h"
#include "cmd/action/rpc/internal/server/actionserver.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/logging/logx.h"
#include "framework/logging/stack.h"
#include "framework/rpcserver/host.h"
#include "framework/rpcserver/reflection.h"
#include "framework/rpcserver/server.h"
#include "framework/shutdown/coordinator.h"
#include "framework/shutdown/listeners.h"
#include "framework/telemetry/cpu_usage.h"
#include "framework/telemetry/service_families.h"
#include "framework/telemetry/tracing/sql_spans.h"

namespace {

constexpr const char* kDefaultConfigFile = "etc/action.yaml";

void Usage(const char* program) {
  std::cerr << "Usage: " << program << " [-f path]\n"
            << "  -f path\tthe config file (default \"" << kDefaultConfigFile << "\")\n";
}

// The one option is taken as -f value, -f=value, --f value or --f=value. -h asks for the usage
// (status 0); an unknown option or a missing value is a mistake in the launch, told with the usage
// (status 2).
std::string ParseConfigPath(int argc, char** argv) {
  std::string path = kDefaultConfigFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      std::exit(0);
    }
    if (name != "f") {
      std::cerr << "unknown option: -" << name << "\n";
      Usage(argv[0]);
      std::exit(2);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::cerr << "option -f needs a value\n";
        Usage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    path = std::string(value);
  }
  return path;
}

namespace logx = framework::logging::logx;

// Serving could not start: logged at error level, then the process ends with status 2 and the
// stack on standard error.
[[noreturn]] void AbortStart(const framework::Error& error) {
  logx::Error(error);
  logx::Close();
  std::cerr << error.Text() << "\n\n" << framework::logging::CurrentStack(0);
  std::exit(2);
}

framework::rpcserver::ServerLimits ServerLimits(const config::Config& c) {
  framework::rpcserver::ServerLimits limits;
  limits.dispatcher.max_handler_threads = static_cast<size_t>(c.MaxHandlerThreads);
  return limits;
}

}  // namespace

int main(int argc, char** argv) {
  framework::shutdown::StartSignalWatcher(argc > 0 ? argv[0] : "");
  framework::telemetry::StartCpuSampler();
  framework::telemetry::DeclareServiceFamilies();
  framework::telemetry::InstallSqlSpans();
  std::string path = ParseConfigPath(argc, argv);
  config::Config c = config::MustLoad(path);
  std::shared_ptr<const svc::ServiceContext> ctx = svc::NewServiceContext(c);

  auto host = framework::rpcserver::ServerHost::Create(
      c,
      [&](framework::rpcserver::Dispatcher& dispatcher) -> framework::Error {
        if (auto error =
                dispatcher.Register(action::ActionServiceDesc(server::NewActionServer(ctx))))
          return error;
        if (c.Mode == "dev" || c.Mode == "test") {
          return framework::rpcserver::RegisterReflection(dispatcher);
        }
        return {};
      },
      &framework::shutdown::WrapUpListeners(), ServerLimits(c));
  logx::Must(host.error());

  std::printf("Starting rpc server at %s...\n", c.ListenOn.c_str());
  std::fflush(stdout);
  if (framework::Error error = host.value()->Start()) AbortStart(error);
  logx::Close();
  return 0;
}
