/*
 * Keeps the process-wide log state and takes each line from the caller to the writer. Settings are
 * atomics, while the writer and its stack cool-down are swapped as a pair under a lock. WriteLine
 * drops disabled kinds, cuts the content, adds the global fields and copies the pair; Emit then
 * encodes the line and hands it over with the lock released. SetUp, SetWriter and Close exchange
 * the pair, and messages from the rotating files re-enter by the same path as other lines.
 */
#include "framework/logging/logx.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <fmt/format.h>

#include "framework/logging/console_writer.h"
#include "framework/logging/cooldown.h"
#include "framework/logging/encoder.h"
#include "framework/logging/file_writer.h"
#include "framework/logging/stack.h"

namespace framework::logging::logx {
namespace {

// The writer in use and the cool-down of its stack lines (none on the console).
struct Installed {
  // Shared ownership keeps the writer alive for a line in progress when another thread replaces it
  // meanwhile.
  std::shared_ptr<Writer> writer;
  std::shared_ptr<StackCooldown> cooldown;
};

bool StdoutColourWanted() {
  return ColourWanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

std::string ReadHostName() {
  char name[256] = {};
  // The size passed leaves out the last byte of the zeroed buffer, so a name that fills the rest
  // still ends in a null character.
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  std::random_device device;
  std::mt19937_64 random(device());
  return fmt::format("{:016x}", random());
}

struct State {
  std::atomic<int> level{static_cast<int>(Level::kDebug)};
  std::atomic<bool> stat{true};
  std::atomic<uint32_t> content_limit{0};
  std::atomic<bool> plain{false};
  std::atomic<bool> colour{StdoutColourWanted()};
  // The layout and the global fields are replaced as whole objects and not changed in place, so a
  // loaded pointer stays a consistent snapshot. Both start non-null, which lets readers
  // dereference them without a check.
  std::atomic<std::shared_ptr<const std::string>> time_layout{std::make_shared<std::string>()};
  std::atomic<std::shared_ptr<const Fields>> globals{std::make_shared<Fields>()};
  std::atomic<bool> set_up{false};
  const std::string host_name = ReadHostName();

  std::shared_mutex mu;
  Installed installed;  // guarded by mu
};

// Never destroyed, so that lines written while the process exits still find it.
State& GetState() {
  static State* state = new State;
  return *state;
}

Installed Current() {
  State& state = GetState();
  {
    std::shared_lock<std::shared_mutex> lock(state.mu);
    if (state.installed.writer) return state.installed;
  }
  std::unique_lock<std::shared_mutex> lock(state.mu);
  // Another thread may have installed a writer between the two locks, so the check is repeated;
  // without it that writer would be overwritten.
  if (!state.installed.writer) state.installed = {NewConsoleWriter(), nullptr};
  return state.installed;
}

// Puts `next` in place and closes the writer it replaces, outside the lock.
void Install(Installed next) {
  State& state = GetState();
  // Declared outside the block so that the old writer's last reference, if held here, is also
  // dropped after the lock is released.
  Installed previous;
  {
    std::unique_lock<std::shared_mutex> lock(state.mu);
    previous = std::exchange(state.installed, std::move(next));
  }
  if (previous.writer) previous.writer->Close();
}

std::string_view LevelWord(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
      return "debug";
    case Kind::kInfo:
      return "info";
    case Kind::kError:
    case Kind::kStack:
      return "error";
    case Kind::kSlow:
      return "slow";
    case Kind::kStat:
      return "stat";
    case Kind::kSevere:
      return "fatal";
    case Kind::kAlert:
      return "alert";
  }
  return "error";
}

// Based on the steady clock, so that changes to the system time neither stretch nor shorten the
// stack cool-down.
int64_t MonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Encodes and hands over one line; a line that cannot be encoded is replaced by the reason on
// standard error.
void Emit(Writer& writer, Kind kind, const FieldValue& content, const Fields& fields) {
  State& state = GetState();
  const auto layout = state.time_layout.load();
  const std::string timestamp = FormatTimestamp(std::chrono::system_clock::now(), *layout);
  const LineHead head{timestamp, LevelWord(kind), content};
  if (state.plain.load(std::memory_order_relaxed)) {
    writer.Write(kind, EncodePlain(head, fields, state.colour.load(std::memory_order_relaxed)));
    return;
  }
  auto line = EncodeJson(head, fields);
  if (!line.ok()) {
    const std::string message = line.error().Text() + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return;
  }
  writer.Write(kind, line.value());
}

// Feeds the rotating files' own messages back into the facility. Stack messages leave out `where`
// and carry the current stack instead.
void FileMessage(Kind kind, const std::string& text, const std::source_location& where) {
  if (kind == Kind::kStack) {
    internal::WriteStack(text);
  } else {
    internal::WriteWithCaller(kind, text, where);
  }
}

// Matches exact lower-case words; "INFO" or an empty text gives the fallback, for which SetUp
// passes the level already in force.
Level ParseLevel(const std::string& word, Level fallback) {
  if (word == "debug") return Level::kDebug;
  if (word == "info") return Level::kInfo;
  if (word == "error") return Level::kError;
  if (word == "severe") return Level::kSevere;
  return fallback;
}

framework::Error SetUpFiles(const config::LogConf& conf, const std::string& dir) {
  if (dir.empty()) return framework::Error::New("log path must be set");
  auto writer = NewFileWriter(conf, dir, FileMessage);
  if (!writer.ok()) return writer.error();
  Install({std::move(writer).value(), std::make_shared<StackCooldown>(conf.StackCooldownMillis)});
  return {};
}

}  // namespace

framework::Error SetUp(const config::LogConf& conf) {
  State& state = GetState();
  // The exchange lets one caller through even when several arrive together. The flag is set before
  // any work, so a set-up that fails is not tried again.
  if (state.set_up.exchange(true)) return {};
  SetLevel(ParseLevel(conf.Level, static_cast<Level>(state.level.load())));
  if (!conf.Stat) state.stat.store(false);
  if (!conf.TimeFormat.empty()) {
    state.time_layout.store(std::make_shared<const std::string>(conf.TimeFormat));
  }
  state.content_limit.store(conf.MaxContentLength);
  state.plain.store(conf.Encoding == "plain");
  state.colour.store(StdoutColourWanted());
  if (conf.Mode == "file") return SetUpFiles(conf, conf.Path);
  if (conf.Mode == "volume") {
    if (conf.ServiceName.empty()) return framework::Error::New("log service name must be set");
    // For example, Path "logs", ServiceName "api" and host "h1" give logs/api/h1.
    const auto dir = std::filesystem::path(conf.Path) / conf.ServiceName / state.host_name;
    return SetUpFiles(conf, dir.string());
  }
  Install({NewConsoleWriter(), nullptr});
  return {};
}

void SetLevel(Level level) { GetState().level.store(static_cast<int>(level)); }

void SetWriter(std::unique_ptr<Writer> writer) { Install({std::move(writer), nullptr}); }

void AddGlobalFields(const Fields& fields) {
  auto& globals = GetState().globals;
  auto current = globals.load();
  while (true) {
    auto next = std::make_shared<Fields>(*current);
    next->insert(next->end(), fields.begin(), fields.end());
    // On failure `current` receives the newer list, and the next round copies and extends that
    // one, so concurrent additions are not lost. The loop also covers the spurious failures that
    // the weak form allows.
    if (globals.compare_exchange_weak(current, std::move(next))) return;
  }
}

// Relies on the order of Level, from kDebug (0) to kSevere (3). At kError (2), debug, info and
// stat lines are dropped while error, slow and stack lines pass; severe and alert lines pass at
// every level.
bool Enabled(Kind kind) {
  State& state = GetState();
  const auto level = static_cast<Level>(state.level.load(std::memory_order_relaxed));
  switch (kind) {
    case Kind::kDebug:
      return level <= Level::kDebug;
    case Kind::kInfo:
      return level <= Level::kInfo;
    case Kind::kStat:
      return level <= Level::kInfo && state.stat.load(std::memory_order_relaxed);
    case Kind::kError:
    case Kind::kSlow:
    case Kind::kStack:
      return level <= Level::kError;
    case Kind::kSevere:
    case Kind::kAlert:
      return true;
  }
  return true;
}

void WriteLine(Kind kind, FieldValue content, Fields fields) {
  if (!Enabled(kind)) return;
  State& state = GetState();
  const uint32_t limit = state.content_limit.load(std::memory_order_relaxed);
  // The limit counts bytes, and 0 means no limit. With limit 5, "overflow" becomes "overf" and
  // gains the field, while a text of exactly 5 bytes stays whole. Lists, numbers and booleans are
  // not cut.
  if (auto* text = std::get_if<std::string>(&content); text && limit > 0 && text->size() > limit) {
    text->resize(limit);
    fields.push_back({"truncated", true});
  }
  const auto globals = state.globals.load();
  if (!globals->empty()) fields.insert(fields.begin(), globals->begin(), globals->end());

  const Installed installed = Current();
  if (kind == Kind::kStack && installed.cooldown) {
    const auto decision = installed.cooldown->Allow(MonotonicMillis());
    if (!decision.write) return;
    // The count of dropped stack lines goes out as a line of its own ahead of the current one. It
    // is passed straight to Emit, so it does not go through the cool-down itself.
    if (decision.discarded > 0) {
      Emit(*installed.writer, Kind::kError,
           fmt::format("Discarded {} error messages", decision.discarded), *globals);
    }
  }
  Emit(*installed.writer, kind, content, fields);
}

std::string CallerText(const std::source_location& where) {
  // Most lines of a thread come from the place its previous line came from. Plain storage, so that
  // it stays usable while the thread's other objects are destroyed at exit.
  struct LastCaller {
    const char* file = nullptr;
    uint_least32_t line = 0;
    size_t length = 0;
    char text[120];
  };
  thread_local LastCaller last;
  // Compares the file name by pointer, which is cheap; an equal name at another address only
  // causes the text to be built again.
  if (last.file == where.file_name() && last.line == where.line()) {
    return std::string(last.text, last.length);
  }
  const std::string_view path = where.file_name();
  size_t start = path.rfind('/');
  if (start != std::string_view::npos && start > 0) {
    const size_t dir = path.rfind('/', start - 1);
    start = dir == std::string_view::npos ? 0 : dir + 1;
  } else {
    start = 0;
  }
  std::string text = fmt::format("{}:{}", path.substr(start), where.line());
  // A longer text is returned but not remembered, and the previous entry stays complete because
  // none of its members has been touched.
  if (text.size() <= sizeof last.text) {
    last.file = where.file_name();
    last.line = where.line();
    last.length = text.size();
    std::memcpy(last.text, text.data(), text.size());
  }
  return text;
}

void Alert(std::string_view text) { WriteLine(Kind::kAlert, std::string(text), {}); }

const std::string& HostName() { return GetState().host_name; }

void Must(const framework::Error& error) {
  if (!error) return;
  const std::string text = error.Text() + "\n\n" + CurrentStack(0);
  std::string printed =
      FormatTimestamp(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ") + text;
  if (printed.back() != '\n') printed += '\n';
  std::fwrite(printed.data(), 1, printed.size(), stderr);
  std::fflush(stderr);
  // Comes after the flush, so the message is already on standard error whatever the writer does
  // with the line.
  WriteLine(Kind::kSevere, text, {});
  Close();
  std::exit(1);
}

framework::Error Close() {
  State& state = GetState();
  Installed taken;
  {
    std::unique_lock<std::shared_mutex> lock(state.mu);
    taken = std::exchange(state.installed, Installed{});
  }
  // With no writer installed there is nothing to close and the result is an empty error, so a
  // second Close with no line in between succeeds.
  return taken.writer ? taken.writer->Close() : framework::Error{};
}

namespace internal {

void WriteWithCaller(Kind kind, std::string content, const std::source_location& where) {
  WriteLine(kind, std::move(content), {{"caller", CallerText(where)}});
}

void WriteStack(std::string message) {
  WriteLine(Kind::kStack, message + "\n" + CurrentStack(1), {});
}

}  // namespace internal
}  // namespace framework::logging::logx
