// The Resources record: resources of the platform, as the shared schema declares them, and its
// column lists, computed when the process starts. No statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct Resources {
  int64_t Id = 0;
  std::string Vuid;
  std::string Name;
  std::string DisplayName;
  std::string OuterId;
  bool IsEnabled = false;
  bool IsDeleted = false;
  std::string Type;
  int64_t TypeCode = 0;
  std::string Value;
  std::string Description;
  std::string AppId;
  std::string CreateBy;
  framework::sql::Time CreateTime;
  std::string UpdateBy;
  framework::sql::Time UpdateTime;

  static const framework::sql::FieldMap<Resources>& Fields();
};

extern const std::string kResourcesColumns;
extern const std::string kResourcesInsertColumns;
// The update set list.
extern const std::string kResourcesUpdateSet;

}  // namespace model
