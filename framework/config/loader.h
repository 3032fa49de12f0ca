// Loading a settings record from its configuration file.
//
// The file's extension picks the reader (.yaml, .yml, .json, .toml, in any case); the text is
// used as written (nothing is expanded from the environment); its top level must be a mapping;
// the record is then filled by its schema (schema.h): keys match without regard to case, unknown
// keys are ignored, and the first problem in declaration order ends loading with its message.
//
// Load and LoadText never throw and never end the process; MustLoad ends it on failure.
// Thread-safety: loads share nothing but the schema, which they only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/config/fill.h"
#include "framework/config/schema.h"
#include "framework/config/value.h"
#include "framework/core/error.h"

namespace framework::config {

enum class Format { kYaml, kJson, kToml };

// The format named by the path's extension (from the last "." after the last "/"), or nullopt.
std::optional<Format> FormatOf(std::string_view path);

// Reads a document and checks that its top level is a mapping. A JSON syntax error and a top
// level of another kind fail as "string: `<JSON text>`, error: `<reader's message>`".
Result<Value> ParseDocument(std::string_view text, Format format);

namespace detail {
Error LoadText(std::string_view text, Format format, void* record, const Section& section);
Error LoadFile(const std::string& path, void* record, const Section& section);
}  // namespace detail

// Fills `dest` from a document held in memory. On error `dest` is left partly filled.
template <typename R>
Error LoadText(std::string_view text, Format format, R& dest, const Schema<R>& schema) {
  return detail::LoadText(text, format, &dest, schema.section());
}

// Fills `dest` from the file at `path`. A file that cannot be read fails with the system's text
// naming the path ("open <path>: No such file or directory"), checked before the extension; an
// unknown extension fails with "unrecognized file type: <path>". On error `dest` is left partly
// filled.
template <typename R>
Error Load(const std::string& path, R& dest, const Schema<R>& schema) {
  return detail::LoadFile(path, &dest, schema.section());
}

// Writes "<YYYY/MM/DD HH:MM:SS> error: config file <path>, <error text>" and a line break to
// standard error (local time) and ends the process with status 1.
[[noreturn]] void ExitOnLoadError(const std::string& path, const Error& error);

// Loads a fresh record or ends the process as ExitOnLoadError does. For start-up, before logging
// exists.
template <typename R>
R MustLoad(const std::string& path, const Schema<R>& schema) {
  R record{};
  if (Error error = Load(path, record, schema)) ExitOnLoadError(path, error);
  return record;
}

}  // namespace framework::config
