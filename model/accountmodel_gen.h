// The Account record: platform accounts of the platform, as the shared schema declares them, and
// its column lists, computed when the process starts. No statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct Account {
  int64_t Id = 0;
  std::string VarloUniqueId;
  std::string Uid;
  std::string DisplayName;
  std::string Gid;
  std::string UidNumber;
  std::string GidNumber;
  bool IsEnabled = false;
  std::string Mobile;
  std::string Email;
  std::string Description;
  std::string Password;
  std::string HomeDir;
  std::string Shell;
  std::string Salt;
  std::string Birthday;
  std::string BranchId;
  int64_t DsType = 0;
  std::string DsName;
  std::string Groups;
  int64_t Gender = 0;
  std::string IdCard;
  int64_t Employed = 0;
  framework::sql::Time CreateTime;
  framework::sql::Time UpdateTime;
  std::string CreateBy;
  std::string UpdateBy;
  bool IsDeleted = false;

  static const framework::sql::FieldMap<Account>& Fields();
};

extern const std::string kAccountColumns;
extern const std::string kAccountInsertColumns;
// The update set list.
extern const std::string kAccountUpdateSet;

}  // namespace model
