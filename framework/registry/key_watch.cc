#include "framework/registry/key_watch.h"

#include <mutex>
#include <utility>

namespace framework::registry {

const Error& ErrWatchCompacted() {
  static const Error* const compacted =
      new Error(Error::New("etcdclient: mvcc: required revision has been compacted"));
  return *compacted;
}

std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    const auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

KeyWatch::KeyWatch(std::shared_ptr<EtcdConnection> connection)
    : connection_(std::move(connection)) {}

KeyWatch::~KeyWatch() { Close(); }

Error KeyWatch::Open(const std::string& prefix, int64_t start_revision) {
  etcdserverpb::WatchRequest request;
  auto* create = request.mutable_create_request();
  create->set_key(prefix);
  create->set_range_end(PrefixEnd(prefix));
  create->set_start_revision(start_revision);
  Error refusal;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    return Create(endpoint, context, request, refusal);
  });
  if (refusal) return refusal;
  if (status.ok()) return {};
  Close();
  std::lock_guard<Mutex> lock(mu_);
  return stopped_ ? Error::New("etcdclient: watch stopped") : StatusError(status);
}

grpc::Status KeyWatch::Create(const std::shared_ptr<const EtcdEndpoint>& endpoint,
                              const std::shared_ptr<grpc::ClientContext>& context,
                              const etcdserverpb::WatchRequest& request, Error& refusal) {
  Close();
  {
    std::lock_guard<Mutex> lock(mu_);
    if (stopped_) return grpc::Status(grpc::StatusCode::CANCELLED, "etcdclient: watch stopped");
    context_ = context;
  }
  stream_ = endpoint->watch->Watch(context.get());
  etcdserverpb::WatchResponse response;
  if (!stream_->Write(request) || !stream_->Read(&response)) return Close(false);
  if (response.canceled() || !response.created()) refusal = Ended(&response);
  return grpc::Status::OK;
}

Result<std::vector<KeyChange>> KeyWatch::Next() {
  if (!stream_) return Ended(nullptr);
  for (;;) {
    etcdserverpb::WatchResponse response;
    if (!stream_->Read(&response)) return Ended(nullptr);
    if (response.canceled()) return Ended(&response);
    // Answers without events tell of progress only.
    if (response.events_size() == 0) continue;
    std::vector<KeyChange> changes;
    changes.reserve(response.events_size());
    for (const auto& event : response.events()) {
      KeyChange change;
      change.deleted = event.type() == etcdserverpb::Event::DELETE;
      change.key = event.kv().key();
      if (!change.deleted) change.value = event.kv().value();
      change.revision = event.kv().mod_revision();
      changes.push_back(std::move(change));
    }
    return changes;
  }
}

void KeyWatch::Stop() {
  std::shared_ptr<grpc::ClientContext> context;
  {
    std::lock_guard<Mutex> lock(mu_);
    stopped_ = true;
    context = context_;
  }
  if (context) context->TryCancel();
}

grpc::Status KeyWatch::Close(bool open) {
  if (!stream_) return grpc::Status::OK;
  std::shared_ptr<grpc::ClientContext> context;
  {
    std::lock_guard<Mutex> lock(mu_);
    context = context_;
  }
  // Finish() would wait for etcd to end a stream that is still open. One whose read failed has
  // ended, and its status tells why.
  if (open && context) context->TryCancel();
  grpc::Status status = stream_->Finish();
  stream_.reset();
  return status;
}

Error KeyWatch::Ended(const etcdserverpb::WatchResponse* cancelled) {
  if (cancelled != nullptr && cancelled->compact_revision() > 0) {
    Close();
    return Error::Wrap(ErrWatchCompacted(),
                       "etcdclient: mvcc: required revision has been compacted (compacted at " +
                           std::to_string(cancelled->compact_revision()) + ")");
  }
  if (cancelled != nullptr) {
    Close();
    return Error::New(
        "etcdclient: watch cancelled by etcd" +
        (cancelled->cancel_reason().empty() ? std::string() : ": " + cancelled->cancel_reason()));
  }
  const grpc::Status status = Close(false);
  {
    std::lock_guard<Mutex> lock(mu_);
    if (stopped_) return Error::New("etcdclient: watch stopped");
  }
  return status.ok() ? Error::New("etcdclient: watch stream ended") : StatusError(status);
}

}  // namespace framework::registry
