/*
 * Encodes commands as RESP and turns the replies parsed by hiredis into plain Reply values. Feed()
 * hands bytes to the hiredis reader; Next() takes out one finished reply, copies it with Convert()
 * and frees the original. The reader uses hiredis' own object functions, except that arrays are
 * created through a check on their length. A refusal travels back through the too_long flag in
 * Handle, which the reader's private data points to.
 */
#include "framework/redis/resp.h"

#include <hiredis/hiredis.h>

#include <string>

namespace framework::redis {
namespace {

// The longest array a reply may announce. The reader allocates an announced array at once, so a
// stream that announced billions of elements would exhaust memory before sending any of them.
constexpr int kMaxElements = 1 << 20;

// Set while BoundedFunctions() builds its table, so it is in place before a reader can call
// CreateBoundedArray().
redisReplyObjectFunctions* default_functions = nullptr;

// Set in the reader's private data when an array was refused for its length.
void* CreateBoundedArray(const redisReadTask* task, int elements) {
  // An array of 1048576 elements passes and one of 1048577 is refused. The limit holds for each
  // array, nested ones included, not for their sum. On null hiredis reports that it is out of
  // memory, so the flag is what tells the real reason.
  if (elements > kMaxElements) {
    *static_cast<bool*>(task->privdata) = true;
    return nullptr;
  }
  return default_functions->createArray(task, elements);
}

// hiredis' own reply objects, with arrays bounded.
redisReplyObjectFunctions* BoundedFunctions() {
  // The default functions are read from a throwaway reader and copied into a static, because
  // default_functions points to them long after this has returned. As a static initialiser the
  // lambda runs once, even with several threads.
  static redisReplyObjectFunctions functions = [] {
    redisReader* probe = redisReaderCreate();
    static redisReplyObjectFunctions defaults = *probe->fn;
    redisReaderFree(probe);
    default_functions = &defaults;
    redisReplyObjectFunctions bounded = defaults;
    bounded.createArray = CreateBoundedArray;
    return bounded;
  }();
  return &functions;
}

Reply Convert(const redisReply& in) {
  Reply out;
  switch (in.type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = in.integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(in.elements);
      for (size_t i = 0; i < in.elements; ++i) out.elements.push_back(Convert(*in.element[i]));
      return out;
    // Nil ends up here, and so does a reply type not listed above.
    default:
      out.type = Reply::Type::kNil;
      return out;
  }
  // Copied by length, since a bulk string may contain zero bytes.
  out.text.assign(in.str, in.len);
  return out;
}

}  // namespace

struct ReplyReader::Handle {
  redisReader* reader = nullptr;
  bool too_long = false;
};

// The arguments GET and k become "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so nothing
// in an argument needs escaping.
void AppendCommand(std::string& out, const std::vector<std::string_view>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

ReplyReader::ReplyReader() : handle_(std::make_unique<Handle>()) {
  handle_->reader = redisReaderCreateWithFunctions(BoundedFunctions());
  // A constructor cannot return an Error, so a reader that could not be made stays null and Feed()
  // and Next() report it.
  if (handle_->reader != nullptr) handle_->reader->privdata = &handle_->too_long;
}

ReplyReader::~ReplyReader() {
  if (handle_->reader != nullptr) redisReaderFree(handle_->reader);
}

Error ReplyReader::Feed(std::string_view bytes) {
  if (handle_->reader == nullptr) return Error::New("redis: out of memory for the reply reader");
  if (redisReaderFeed(handle_->reader, bytes.data(), bytes.size()) != REDIS_OK) {
    return Error::New(std::string("redis: ") + handle_->reader->errstr);
  }
  return {};
}

Result<std::optional<Reply>> ReplyReader::Next() {
  if (handle_->reader == nullptr) return Error::New("redis: out of memory for the reply reader");
  void* raw = nullptr;
  if (redisReaderGetReply(handle_->reader, &raw) != REDIS_OK) {
    if (handle_->too_long) {
      return Error::New("redis: a reply announced an array of more than " +
                        std::to_string(kMaxElements) + " elements");
    }
    return Error::New(std::string("redis: ") + handle_->reader->errstr);
  }
  // Success without an object means that the reply is not complete yet.
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                     freeReplyObject);
  return std::optional<Reply>(Convert(*reply));
}

}  // namespace framework::redis
