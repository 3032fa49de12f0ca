// The CasbinRule record: authorisation rules (a policy type and six values) of the platform, as the
// shared schema declares them, and its column lists, computed when the process starts. No statement
// of this service uses them.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/field_map.h"
#include "framework/sql/value.h"

namespace model {

struct CasbinRule {
  int64_t Id = 0;
  std::string PType;
  std::string V0;
  std::string V1;
  std::string V2;
  std::string V3;
  std::string V4;
  std::string V5;

  static const framework::sql::FieldMap<CasbinRule>& Fields();
};

extern const std::string kCasbinRuleColumns;
extern const std::string kCasbinRuleInsertColumns;
// The update set list.
extern const std::string kCasbinRuleUpdateSet;

}  // namespace model
