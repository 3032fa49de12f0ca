/*
 * Runs both reflection protocol versions against one in-process server and checks the answers by
 * request index. The server registers a health service description and then reflection, which
 * gives the service list a known order. CheckProtocol builds six requests and Exchange sends them
 * over a single stream, so a lookup that fails must leave the stream usable for the requests after
 * it.
 */
#include "framework/rpcserver/reflection.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver {
namespace {

using testing_support::InProcessServer;

// It has no methods: the service list needs just the name, and file lookups go to the linked
// descriptors.
ServiceDesc HealthNamedService() {
  ServiceDesc service;
  service.service_name = "grpc.health.v1.Health";
  service.file_name = "grpc/health/v1/health.proto";
  return service;
}

// Sends each request on one stream and collects the answers; the same code drives both
// protocol versions.
template <typename Service, typename Request, typename Response>
std::vector<Response> Exchange(InProcessServer& server, const std::vector<Request>& requests) {
  auto stub = Service::NewStub(server.NewChannel());
  grpc::ClientContext context;
  // Bounds the whole exchange: after 10 seconds the stream calls fail and the test reports it
  // instead of hanging.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->ServerReflectionInfo(&context);
  std::vector<Response> answers;
  // Writes and reads alternate because the server answers one request before it reads the next. A
  // failed call stops the loop, and CheckProtocol then sees too few answers.
  for (const auto& request : requests) {
    if (!stream->Write(request)) break;
    Response response;
    if (!stream->Read(&response)) break;
    answers.push_back(response);
  }
  // The half-close is what ends the server's loop; without it Finish would wait until the
  // deadline.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return answers;
}

template <typename Service, typename Request, typename Response>
void CheckProtocol(InProcessServer& server) {
  std::vector<Request> requests(6);
  requests[0].set_list_services("");
  requests[1].set_file_by_filename("grpc/health/v1/health.proto");
  // A nested enum is a symbol too, and its lookup gives the file that defines it.
  requests[2].set_file_containing_symbol("grpc.health.v1.HealthCheckResponse.ServingStatus");
  requests[3].set_file_by_filename("no/such.proto");
  requests[4].set_file_containing_symbol("no.Such");
  requests[5].set_all_extension_numbers_of_type("google.protobuf.FileOptions");
  requests[0].set_host("h");

  std::vector<Response> answers = Exchange<Service, Request, Response>(server, requests);
  ASSERT_EQ(answers.size(), requests.size());

  std::vector<std::string> names;
  for (const auto& service : answers[0].list_services_response().service()) {
    names.push_back(service.name());
  }
  // Health is registered first, then v1alpha and v1 in the order RegisterReflection uses.
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.health.v1.Health",
                                             "grpc.reflection.v1alpha.ServerReflection",
                                             "grpc.reflection.v1.ServerReflection"}));
  EXPECT_EQ(answers[0].valid_host(), "h");
  EXPECT_EQ(answers[0].original_request().list_services(), "");

  // Both answers must carry the health file at index 0. The second asks for a file already sent on
  // this stream, which shows that the asked-for file is repeated while dependencies are not.
  for (int i : {1, 2}) {
    ASSERT_GE(answers[i].file_descriptor_response().file_descriptor_proto_size(), 1) << i;
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(
        file.ParseFromString(answers[i].file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.name(), "grpc/health/v1/health.proto");
    EXPECT_EQ(file.service(0).name(), "Health");
  }
  for (int i : {3, 4}) {
    EXPECT_EQ(answers[i].error_response().error_code(), grpc::StatusCode::NOT_FOUND) << i;
  }
  EXPECT_EQ(answers[3].error_response().error_message(), "File not found.");
  EXPECT_EQ(answers[4].error_response().error_message(), "Symbol not found.");
  // Which extension numbers are found depends on what is linked into the process, so just the type
  // name is compared.
  EXPECT_EQ(answers[5].all_extension_numbers_response().base_type_name(),
            "google.protobuf.FileOptions");
}

TEST(ReflectionTest, BothProtocolVersionsAnswerFromTheProcessDescriptors) {
  // Links the health descriptors into the process, as serving the health service does.
  ASSERT_NE(grpc::health::v1::HealthCheckRequest::descriptor(), nullptr);
  InProcessServer server([](Dispatcher& dispatcher) {
    if (Error error = dispatcher.Register(HealthNamedService())) return error;
    return RegisterReflection(dispatcher);
  });
  ASSERT_NE(server.Port(), 0);
  namespace v1 = grpc::reflection::v1;
  namespace v1alpha = grpc::reflection::v1alpha;
  CheckProtocol<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(
      server);
  CheckProtocol<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest,
                v1alpha::ServerReflectionResponse>(server);
}

}  // namespace
}  // namespace framework::rpcserver
