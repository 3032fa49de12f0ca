#include "model/accountmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<Account>& Account::Fields() {
  static const framework::sql::FieldMap<Account> kFields{
      {"id", &Account::Id},
      {"varlo_unique_id", &Account::VarloUniqueId},
      {"uid", &Account::Uid},
      {"display_name", &Account::DisplayName},
      {"gid", &Account::Gid},
      {"uid_number", &Account::UidNumber},
      {"gid_number", &Account::GidNumber},
      {"is_enabled", &Account::IsEnabled},
      {"mobile", &Account::Mobile},
      {"email", &Account::Email},
      {"description", &Account::Description},
      {"password", &Account::Password},
      {"home_dir", &Account::HomeDir},
      {"shell", &Account::Shell},
      {"salt", &Account::Salt},
      {"birthday", &Account::Birthday},
      {"branch_id", &Account::BranchId},
      {"ds_type", &Account::DsType},
      {"ds_name", &Account::DsName},
      {"groups", &Account::Groups},
      {"gender", &Account::Gender},
      {"id_card", &Account::IdCard},
      {"employed", &Account::Employed},
      {"create_time", &Account::CreateTime},
      {"update_time", &Account::UpdateTime},
      {"create_by", &Account::CreateBy},
      {"update_by", &Account::UpdateBy},
      {"is_deleted", &Account::IsDeleted},
  };
  return kFields;
}

const std::string kAccountColumns = framework::sql::ColumnList(Account::Fields().Columns());
const std::string kAccountInsertColumns =
    framework::sql::ColumnList(Account::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});
const std::string kAccountUpdateSet =
    framework::sql::SetList(Account::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});

}  // namespace model
