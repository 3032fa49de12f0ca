/*
 * Answers reflection requests from the generated descriptor pool and the dispatcher's list of
 * services. Serve reads one request, lets Answer fill one response and sends it before reading the
 * next. A lookup that finds nothing becomes an error inside the response, so the stream stays
 * usable; a failed receive or send is what ends it with an error. One template serves both
 * protocol versions, since they differ in their message types and names.
 */
#include "framework/rpcserver/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace framework::rpcserver {

namespace {

namespace pb = google::protobuf;

// The two protocol versions have the same messages in different packages.
template <typename Request, typename Response>
class ReflectionStream {
 public:
  ReflectionStream(const Dispatcher& dispatcher, ServerStream& stream)
      : dispatcher_(dispatcher), stream_(stream) {}

  Error Serve() {
    for (;;) {
      Request request;
      Error error = stream_.Recv(request);
      // Tested before the general error below, which would otherwise turn the caller's normal
      // half-close into a failed call.
      if (error.Is(ServerStream::EndOfStream())) return {};
      if (error) return error;
      Response response;
      Answer(request, response);
      if (Error send_error = stream_.Send(response)) return send_error;
    }
  }

 private:
  void Answer(const Request& request, Response& response) {
    // The host and the request are echoed before the switch, so error answers carry them too.
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (request.message_request_case()) {
      case Request::kFileByFilename:
        AnswerFile(pool->FindFileByName(request.file_by_filename()), "File not found.", response);
        break;
      case Request::kFileContainingSymbol:
        AnswerFile(pool->FindFileContainingSymbol(request.file_containing_symbol()),
                   "Symbol not found.", response);
        break;
      case Request::kFileContainingExtension: {
        const auto& ext = request.file_containing_extension();
        // An extension is found by the type it extends plus its number; an unknown type therefore
        // gives the same "Extension not found." as an unknown number.
        const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        const pb::FieldDescriptor* field =
            type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        AnswerFile(field ? field->file() : nullptr, "Extension not found.", response);
        break;
      }
      case Request::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type =
            pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) {
          SetError(grpc::StatusCode::NOT_FOUND, "Type not found.", response);
          break;
        }
        std::vector<const pb::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        // A known type without extensions is no error: the answer has its name and no numbers.
        auto* numbers = response.mutable_all_extension_numbers_response();
        numbers->set_base_type_name(type->full_name());
        for (const auto* field : extensions) numbers->add_extension_number(field->number());
        break;
      }
      case Request::kListServices:
        // The first pass creates the list in the response, later ones append to it, and the names
        // keep the dispatcher's order.
        for (const auto& name : dispatcher_.ServiceNames()) {
          response.mutable_list_services_response()->add_service()->set_name(name);
        }
        break;
      // A request with no field set ends up here too.
      default:
        SetError(grpc::StatusCode::UNIMPLEMENTED, "unrecognized reflection request", response);
        break;
    }
  }

  // A file goes out with those of its dependencies that this stream has not sent yet.
  void AnswerFile(const pb::FileDescriptor* file, const char* not_found, Response& response) {
    if (file == nullptr) {
      SetError(grpc::StatusCode::NOT_FOUND, not_found, response);
      return;
    }
    auto* files = response.mutable_file_descriptor_response();
    // A stack walks the dependencies, with the asked-for file first. If A imports B and C, and C
    // imports B, then A is sent, B and C are pushed, C is sent and pushes B again, B is sent once
    // and its second copy is skipped.
    std::vector<const pb::FileDescriptor*> pending{file};
    bool first = true;
    while (!pending.empty()) {
      const pb::FileDescriptor* next = pending.back();
      pending.pop_back();
      // The asked-for file is always sent; dependencies only once per stream.
      if (!sent_.insert(next->name()).second && !first) continue;
      first = false;
      pb::FileDescriptorProto proto;
      next->CopyTo(&proto);
      proto.SerializeToString(files->add_file_descriptor_proto());
      for (int i = 0; i < next->dependency_count(); ++i) pending.push_back(next->dependency(i));
    }
  }

  static void SetError(grpc::StatusCode code, const std::string& message, Response& response) {
    // The error shares a oneof with the other answers, so setting it would discard one already
    // filled in.
    auto* error = response.mutable_error_response();
    error->set_error_code(code);
    error->set_error_message(message);
  }

  const Dispatcher& dispatcher_;
  ServerStream& stream_;
  std::set<std::string> sent_;
};

template <typename Request, typename Response>
ServiceDesc ReflectionService(const Dispatcher& dispatcher, std::string service_name,
                              std::string file_name) {
  ServiceDesc service;
  service.service_name = std::move(service_name);
  service.file_name = std::move(file_name);
  service.server = &dispatcher;
  // The handler holds the dispatcher by reference and builds a new ReflectionStream for each call,
  // so concurrent streams do not share their sets of sent files.
  service.methods.push_back(StreamMethod(
      "ServerReflectionInfo",
      [&dispatcher](CallContext&, ServerStream& stream) {
        return ReflectionStream<Request, Response>(dispatcher, stream).Serve();
      },
      /*client_streaming=*/true, /*server_streaming=*/true));
  return service;
}

}  // namespace

Error RegisterReflection(Dispatcher& dispatcher) {
  namespace v1 = grpc::reflection::v1;
  namespace v1alpha = grpc::reflection::v1alpha;
  // This order shows in the service list, where v1alpha stands before v1. If the second
  // registration fails, nothing here takes back the first.
  Error error = dispatcher.Register(
      ReflectionService<v1alpha::ServerReflectionRequest, v1alpha::ServerReflectionResponse>(
          dispatcher, "grpc.reflection.v1alpha.ServerReflection",
          "grpc/reflection/v1alpha/reflection.proto"));
  if (error) return error;
  return dispatcher.Register(
      ReflectionService<v1::ServerReflectionRequest, v1::ServerReflectionResponse>(
          dispatcher, "grpc.reflection.v1.ServerReflection",
          "grpc/reflection/v1/reflection.proto"));
}

}  // namespace framework::rpcserver
