#include "cmd/action/rpc/db/action_service.h"

#include <gtest/gtest.h>

#include "cmd/action/rpc/internal/server/actionserver.h"
#include "testing/rpc_fixture.h"

namespace {

using testing_support::CallUnary;
using testing_support::InProcessServer;

TEST(ActionServiceTest, MethodsWithoutImplementationAnswerUnimplemented) {
  InProcessServer server([](framework::rpcserver::Dispatcher& dispatcher) {
    return dispatcher.Register(action::ActionServiceDesc(std::make_shared<action::ActionServer>()));
  });
  struct Case {
    std::string method;
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;
  };
  Case cases[] = {
      {"Ping", std::make_unique<action::Request>(), std::make_unique<action::Response>()},
      {"AddActionLog", std::make_unique<action::AddActionLogRequest>(),
       std::make_unique<action::AddActionLogResponse>()},
      {"GetActionLogByIp", std::make_unique<action::GetActionLogByIpRequest>(),
       std::make_unique<action::GetActionLogByIpResponse>()},
      {"GetActionsByConditions", std::make_unique<action::GetActionsByConditionsRequest>(),
       std::make_unique<action::GetActionsByConditionsResponse>()},
      {"UpdateActionLog", std::make_unique<action::UpdateActionLogRequest>(),
       std::make_unique<action::UpdateActionLogResponse>()},
  };
  for (auto& c : cases) {
    grpc::Status status =
        CallUnary(server.NewChannel(), "/action.Action/" + c.method, *c.request, c.response.get());
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(status.error_message(), "method " + c.method + " not implemented");
  }
}

TEST(ActionServiceTest, DescriptionListsTheFiveMethodsInWireOrder) {
  auto desc = action::ActionServiceDesc(std::make_shared<action::ActionServer>());
  EXPECT_EQ(desc.service_name, "action.Action");
  EXPECT_EQ(desc.file_name, "api/proto/action.proto");
  std::vector<std::string> names;
  for (const auto& method : desc.methods) names.push_back(method.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ping", "AddActionLog", "GetActionLogByIp",
                                             "GetActionsByConditions", "UpdateActionLog"}));
  // The registered descriptor is the wire contract's own file.
  const auto* file = action::Request::descriptor()->file();
  EXPECT_EQ(file->name(), "api/proto/action.proto");
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->full_name(), "action.Action");
}

TEST(ActionServiceTest, PingAnswersAnEmptyResponseWhateverItIsSent) {
  auto ctx = std::make_shared<svc::ServiceContext>();
  InProcessServer server([&](framework::rpcserver::Dispatcher& dispatcher) {
    return dispatcher.Register(action::ActionServiceDesc(server::NewActionServer(ctx)));
  });
  action::Request request;
  request.set_ping("are you there?");
  action::Response response;
  response.set_pong("stale");
  grpc::Status status = CallUnary(server.NewChannel(), "/action.Action/Ping", request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.ByteSizeLong(), 0u);
}

}  // namespace
