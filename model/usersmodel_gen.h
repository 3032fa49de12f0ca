// The Users record: users of the platform, as the shared schema declares them, and its
// column lists, computed when the process starts. No statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct Users {
  int64_t Id = 0;
  std::string VarloUniqueId;
  std::string Uid;
  std::string DisplayName;
  framework::sql::NullString Gid;
  framework::sql::NullString UidNumber;
  framework::sql::NullString GidNumber;
  bool IsEnabled = false;
  framework::sql::NullString Mobile;
  framework::sql::NullString Email;
  framework::sql::NullString Description;
  framework::sql::NullString Password;
  framework::sql::NullString HomeDir;
  std::string Shell;
  framework::sql::NullString Salt;
  framework::sql::Time RegistryDate;

  static const framework::sql::FieldMap<Users>& Fields();
};

extern const std::string kUsersColumns;
extern const std::string kUsersInsertColumns;
// The update set list.
extern const std::string kUsersUpdateSet;

}  // namespace model
