// Files and folders for tests: fresh temporary folders (self-cleaning or not) and whole-file reads
// and writes. Failures to create a folder throw, which fails the test that asked for it.
// Thread-safety: a TempDir belongs to one test; the free functions are independent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the temp dir; empty on failure. The caller removes it.
std::string MakeTempDir(const std::string& prefix);

// A fresh directory under the temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` inside the folder; gives its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // The names in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The content of one complete gzip stream; nullopt when `data` is not one.
std::optional<std::string> Gunzip(const std::string& data);

}  // namespace testing_support
