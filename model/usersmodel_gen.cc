/*
 * Connects the Users columns with their members and derives the three column texts from that one
 * map, so a column added to it reaches them all.
 */
#include "model/usersmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<Users>& Users::Fields() {
  static const framework::sql::FieldMap<Users> kFields{
      {"id", &Users::Id},
      {"varlo_unique_id", &Users::VarloUniqueId},
      {"uid", &Users::Uid},
      {"display_name", &Users::DisplayName},
      {"gid", &Users::Gid},
      {"uid_number", &Users::UidNumber},
      {"gid_number", &Users::GidNumber},
      {"is_enabled", &Users::IsEnabled},
      {"mobile", &Users::Mobile},
      {"email", &Users::Email},
      {"description", &Users::Description},
      {"password", &Users::Password},
      {"home_dir", &Users::HomeDir},
      {"shell", &Users::Shell},
      {"salt", &Users::Salt},
      {"registry_date", &Users::RegistryDate},
  };
  return kFields;
}

const std::string kUsersColumns = framework::sql::ColumnList(Users::Fields().Columns());
// Only `id` drops out, leaving 15 of 16 columns. `registry_date` is not one of the six time-stamp
// names, so an insert has to supply it.
const std::string kUsersInsertColumns =
    framework::sql::ColumnList(Users::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});
const std::string kUsersUpdateSet =
    framework::sql::SetList(Users::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});

}  // namespace model
