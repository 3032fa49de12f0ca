/*
 * Spreads log lines over five rotating files in one directory. NewFileWriter opens the files in
 * index order, each with a rotation rule of its own, and hands them to a FileWriter, which maps
 * the kind of a line to an index and forwards the line to that file.
 */
#include "framework/logging/file_writer.h"

#include <array>
#include <utility>

namespace framework::logging {
namespace {

// Indexes into the files, in opening and closing order.
enum FileIndex { kAccess, kErrorFile, kSevereFile, kSlowFile, kStatFile, kFileCount };

// Entry i names the file opened into slot i, so the names must keep the order of FileIndex.
constexpr std::array<const char*, kFileCount> kFileNames = {"access.log", "error.log", "severe.log",
                                                            "slow.log", "stat.log"};

FileIndex FileFor(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
    case Kind::kInfo:
      return kAccess;
    case Kind::kError:
    case Kind::kStack:
    case Kind::kAlert:
      return kErrorFile;
    case Kind::kSevere:
      return kSevereFile;
    case Kind::kSlow:
      return kSlowFile;
    case Kind::kStat:
      return kStatFile;
  }
  // A kind that no case names goes to error.log.
  return kErrorFile;
}

class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::array<std::unique_ptr<RotatingFile>, kFileCount> files)
      : files_(std::move(files)) {}

  Error Write(Kind kind, std::string_view line) override {
    return files_[FileFor(kind)]->Write(line);
  }

  Error Close() override {
    for (auto& file : files_) {
      if (Error err = file->Close()) return err;
    }
    return {};
  }

 private:
  std::array<std::unique_ptr<RotatingFile>, kFileCount> files_;
};

std::unique_ptr<RotateRule> NewRule(const config::LogConf& conf, std::string filename,
                                    const framework::Clock& clock) {
  // MaxBackups and MaxSize reach only the size rule. An empty or unknown setting ends up with the
  // daily rule.
  if (conf.Rotation == "size") {
    return NewSizeRule(filename, conf.KeepDays, conf.MaxBackups, conf.MaxSize, conf.Compress,
                       clock);
  }
  return NewDailyRule(std::move(filename), conf.KeepDays, conf.Compress, clock);
}

}  // namespace

Result<std::unique_ptr<Writer>> NewFileWriter(const config::LogConf& conf, const std::string& dir,
                                              const FileMessageFunc& on_message,
                                              const framework::Clock& clock) {
  std::array<std::unique_ptr<RotatingFile>, kFileCount> files;
  for (size_t i = 0; i < kFileCount; ++i) {
    std::string filename = dir + "/" + kFileNames[i];
    Result<std::unique_ptr<RotatingFile>> file =
        RotatingFile::Open(filename, NewRule(conf, filename, clock), conf.Compress, on_message);
    // Returning here destroys the array and the files opened so far: if severe.log fails (i = 2),
    // access.log and error.log are released and slow.log is not tried.
    if (!file.ok()) return file.error();
    files[i] = std::move(file).value();
  }
  return std::unique_ptr<Writer>(std::make_unique<FileWriter>(std::move(files)));
}

}  // namespace framework::logging
