// The Roles record: roles of the platform, as the shared schema declares them, and its
// column lists, computed when the process starts. No statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct Roles {
  int64_t Id = 0;
  std::string Vuid;
  std::string Name;
  std::string DisplayName;
  bool IsEnabled = false;
  bool IsDeleted = false;
  std::string Description;
  std::string CreateBy;
  framework::sql::Time CreateTime;
  std::string UpdateBy;
  framework::sql::Time UpdateTime;

  static const framework::sql::FieldMap<Roles>& Fields();
};

extern const std::string kRolesColumns;
extern const std::string kRolesInsertColumns;
// The update set list.
extern const std::string kRolesUpdateSet;

}  // namespace model
