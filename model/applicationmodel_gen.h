// The Application record: applications of the platform, as the shared schema declares them, and its
// column lists, computed when the process starts. No statement of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct Application {
  std::string Id;
  std::string AppName;
  std::string DisplayName;
  std::string SecretKey;
  std::string Salt;
  std::string Description;
  std::string HomePage;
  std::string RedirectUrl;
  std::string Icon;
  bool Enable = false;
  framework::sql::Time CreateDate;
  std::string Protocol;
  std::string CreateUser;
  std::string UpdateUser;
  framework::sql::Time UpdateDate;
  bool IsDeleted = false;

  static const framework::sql::FieldMap<Application>& Fields();
};

extern const std::string kApplicationColumns;
extern const std::string kApplicationInsertColumns;
// The update set list.
extern const std::string kApplicationUpdateSet;
// The second update set list, which keeps `id` and leaves out `app_name`.
extern const std::string kApplicationUpdateByAppNameSet;

}  // namespace model
