/*
 * Pairs the ApplicationRoute columns with their members and builds the select, insert and update
 * texts from those pairs at start-up.
 */
#include "model/applicationroutemodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<ApplicationRoute>& ApplicationRoute::Fields() {
  // The order here is the order of names and placeholders in the lists: `name`=?,`pid`=?,`level`=?
  // and so on. If an entry moves, values bound by position must move with it.
  static const framework::sql::FieldMap<ApplicationRoute> kFields{
      {"id", &ApplicationRoute::Id},
      {"name", &ApplicationRoute::Name},
      {"pid", &ApplicationRoute::Pid},
      {"level", &ApplicationRoute::Level},
      {"display_order", &ApplicationRoute::DisplayOrder},
      {"application_id", &ApplicationRoute::ApplicationId},
      {"application_name", &ApplicationRoute::ApplicationName},
      {"path", &ApplicationRoute::Path},
      {"title", &ApplicationRoute::Title},
      {"icon", &ApplicationRoute::Icon},
      {"hidden", &ApplicationRoute::Hidden},
      {"redirect", &ApplicationRoute::Redirect},
      {"create_by", &ApplicationRoute::CreateBy},
      {"create_time", &ApplicationRoute::CreateTime},
      {"update_by", &ApplicationRoute::UpdateBy},
      {"update_time", &ApplicationRoute::UpdateTime},
  };
  return kFields;
}

const std::string kApplicationRouteColumns =
    framework::sql::ColumnList(ApplicationRoute::Fields().Columns());
// Drops `create_time` and `update_time` but keeps `id`, so an insert supplies the key itself: 14
// of the 16 columns remain.
const std::string kApplicationRouteInsertColumns =
    framework::sql::ColumnList(ApplicationRoute::Fields().Columns(), {MODEL_SIX_TIME_STAMPS});
const std::string kApplicationRouteUpdateSet =
    framework::sql::SetList(ApplicationRoute::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});

}  // namespace model
