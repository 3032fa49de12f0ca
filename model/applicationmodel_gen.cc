/*
 * Ties the columns of Application to its members in one map and derives from it the texts for
 * selects, inserts and updates. The map is built on the first call to Fields(), so the constants
 * below can use it during start-up whatever the order of initialisation between source files.
 */
#include "model/applicationmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<Application>& Application::Fields() {
  static const framework::sql::FieldMap<Application> kFields{
      {"id", &Application::Id},
      {"app_name", &Application::AppName},
      {"display_name", &Application::DisplayName},
      {"secretKey", &Application::SecretKey},
      {"salt", &Application::Salt},
      {"description", &Application::Description},
      {"homePage", &Application::HomePage},
      {"redirectUrl", &Application::RedirectUrl},
      {"icon", &Application::Icon},
      {"enable", &Application::Enable},
      {"create_date", &Application::CreateDate},
      {"protocol", &Application::Protocol},
      {"create_user", &Application::CreateUser},
      {"update_user", &Application::UpdateUser},
      {"update_date", &Application::UpdateDate},
      {"is_deleted", &Application::IsDeleted},
  };
  return kFields;
}

const std::string kApplicationColumns = framework::sql::ColumnList(Application::Fields().Columns());
// None of the six time-stamp names is a column here (the table has `create_date` and
// `update_date`), so this list equals kApplicationColumns, `id` included.
const std::string kApplicationInsertColumns =
    framework::sql::ColumnList(Application::Fields().Columns(), {MODEL_SIX_TIME_STAMPS});
const std::string kApplicationUpdateSet =
    framework::sql::SetList(Application::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});
const std::string kApplicationUpdateByAppNameSet =
    framework::sql::SetList(Application::Fields().Columns(), {"app_name", MODEL_SIX_TIME_STAMPS});

}  // namespace model
