// The Permissions record: permissions of the platform, as the shared schema declares them, and its
// column lists, computed when the process starts. No statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct Permissions {
  int64_t Id = 0;
  std::string Vuid;
  std::string Name;
  std::string DisplayName;
  bool IsEnabled = false;
  bool IsDeleted = false;
  std::string Description;
  std::string AppId;
  framework::sql::NullString Action;
  std::string CreateBy;
  std::string UpdateBy;
  framework::sql::Time UpdateTime;
  framework::sql::Time CreateTime;

  static const framework::sql::FieldMap<Permissions>& Fields();
};

extern const std::string kPermissionsColumns;
extern const std::string kPermissionsInsertColumns;
// The update set list.
extern const std::string kPermissionsUpdateSet;

}  // namespace model
