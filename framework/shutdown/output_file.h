// Where stack dumps and profiles go, and how their files are made.
//
// Files live in $TMPDIR (or /tmp when it is empty) and are named after the process, its id, what
// they hold and the local time, so files of one request share one stamp.
// Thread-safety: SetProcessName once at start, before any other thread asks; the rest is safe
// from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/core/error.h"

namespace framework::shutdown {

// Records the program's name from its first argument: the last element of that path, "." when it
// is empty and "/" when it is slashes only.
void SetProcessName(std::string_view argv0);
const std::string& ProcessName();
// The process id, read once.
int ProcessId();

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string OutputDirectory();
// Local time as MMDDHHMMSS.
std::string FileStamp(std::chrono::system_clock::time_point when);
// "<dir>/<process>-<pid>-<kind>-<stamp><suffix>".
std::string OutputPath(std::string_view kind, std::string_view stamp, std::string_view suffix);

// Creates (or empties) the file for reading and writing with mode 0666 before the umask.
// Returns the open descriptor, which the caller closes.
Result<int> CreateOutputFile(const std::string& path);

}  // namespace framework::shutdown
