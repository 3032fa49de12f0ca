/*
 * Ties the eight CasbinRule columns to their members and derives the column texts from them at
 * start-up.
 */
#include "model/casbinrulemodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<CasbinRule>& CasbinRule::Fields() {
  static const framework::sql::FieldMap<CasbinRule> kFields{
      {"id", &CasbinRule::Id}, {"p_type", &CasbinRule::PType}, {"v0", &CasbinRule::V0},
      {"v1", &CasbinRule::V1}, {"v2", &CasbinRule::V2},        {"v3", &CasbinRule::V3},
      {"v4", &CasbinRule::V4}, {"v5", &CasbinRule::V5},
  };
  return kFields;
}

const std::string kCasbinRuleColumns = framework::sql::ColumnList(CasbinRule::Fields().Columns());
// Here `id` is dropped too and left to the server; there are no time-stamp columns to drop, so
// seven remain, `p_type` to `v5`.
const std::string kCasbinRuleInsertColumns =
    framework::sql::ColumnList(CasbinRule::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});
const std::string kCasbinRuleUpdateSet =
    framework::sql::SetList(CasbinRule::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});

}  // namespace model
