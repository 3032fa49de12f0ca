// The RoleApplicationRelationship record: links between roles and applications of the platform, as
// the shared schema declares them, and its column lists, computed when the process starts. No
// statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct RoleApplicationRelationship {
  int64_t Id = 0;
  std::string RoleId;
  std::string AppId;

  static const framework::sql::FieldMap<RoleApplicationRelationship>& Fields();
};

extern const std::string kRoleApplicationRelationshipColumns;
extern const std::string kRoleApplicationRelationshipInsertColumns;
// The update set list.
extern const std::string kRoleApplicationRelationshipUpdateSet;

}  // namespace model
