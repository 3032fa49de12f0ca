// The ApplicationRoute record: application routes of the platform, as the shared schema declares
// them, and its column lists, computed when the process starts. No statement of this service uses
// them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct ApplicationRoute {
  int64_t Id = 0;
  std::string Name;
  int64_t Pid = 0;
  int64_t Level = 0;
  int64_t DisplayOrder = 0;
  std::string ApplicationId;
  std::string ApplicationName;
  std::string Path;
  std::string Title;
  std::string Icon;
  int64_t Hidden = 0;
  std::string Redirect;
  std::string CreateBy;
  framework::sql::Time CreateTime;
  std::string UpdateBy;
  framework::sql::Time UpdateTime;

  static const framework::sql::FieldMap<ApplicationRoute>& Fields();
};

extern const std::string kApplicationRouteColumns;
extern const std::string kApplicationRouteInsertColumns;
// The update set list.
extern const std::string kApplicationRouteUpdateSet;

}  // namespace model
