/*
 * Pins the exact text of the column lists and of the conditions query, so that a change in a field
 * map or in the list builders shows up as a changed string. The first test compares whole lists
 * and then probes the Account lists for single names; the second checks one statement in full.
 */
#include <gtest/gtest.h>

#include "model/accountmodel_gen.h"
#include "model/actionmodel.h"
#include "model/applicationmodel_gen.h"
#include "model/applicationroutemodel_gen.h"
#include "model/casbinrulemodel_gen.h"
#include "model/usersmodel_gen.h"

namespace model {
namespace {

TEST(ColumnsTest, ListsFollowTheDeclaredColumnsAndLeaveOutWhatEachRecordSays) {
  // The cases differ in what is left out: nothing (Action insert), `id` alone (CasbinRule insert),
  // `id` and two time stamps (ApplicationRoute update), or `app_name` while `id` stays
  // (Application).
  const std::pair<std::string, std::string> cases[] = {
      {kActionColumns,
       "`id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,"
       "`subject_action`,`object_id`,`object_name`,`object_description`,`request_url`,"
       "`execute_date`"},
      {kActionInsertColumns, kActionColumns},
      {kActionUpdateSet,
       "`subject_id`=?,`subject_name`=?,`subject_description`=?,`subject_type`=?,`ip`=?,"
       "`subject_action`=?,`object_id`=?,`object_name`=?,`object_description`=?,"
       "`request_url`=?,`execute_date`=?"},
      {kCasbinRuleColumns, "`id`,`p_type`,`v0`,`v1`,`v2`,`v3`,`v4`,`v5`"},
      {kCasbinRuleInsertColumns, "`p_type`,`v0`,`v1`,`v2`,`v3`,`v4`,`v5`"},
      {kApplicationRouteUpdateSet,
       "`name`=?,`pid`=?,`level`=?,`display_order`=?,`application_id`=?,`application_name`=?,"
       "`path`=?,`title`=?,`icon`=?,`hidden`=?,`redirect`=?,`create_by`=?,`update_by`=?"},
      {kApplicationInsertColumns,
       "`id`,`app_name`,`display_name`,`secretKey`,`salt`,`description`,`homePage`,"
       "`redirectUrl`,`icon`,`enable`,`create_date`,`protocol`,`create_user`,`update_user`,"
       "`update_date`,`is_deleted`"},
      {kApplicationUpdateByAppNameSet,
       "`id`=?,`display_name`=?,`secretKey`=?,`salt`=?,`description`=?,`homePage`=?,"
       "`redirectUrl`=?,`icon`=?,`enable`=?,`create_date`=?,`protocol`=?,`create_user`=?,"
       "`update_user`=?,`update_date`=?,`is_deleted`=?"},
      {kUsersInsertColumns,
       "`varlo_unique_id`,`uid`,`display_name`,`gid`,`uid_number`,`gid_number`,`is_enabled`,"
       "`mobile`,`email`,`description`,`password`,`home_dir`,`shell`,`salt`,`registry_date`"},
  };
  // EXPECT_EQ does not end the loop, so one run reports each list that differs.
  for (const auto& [list, text] : cases) EXPECT_EQ(list, text);
  // The four time-stamp rule keeps create_time and update_time.
  EXPECT_NE(kAccountInsertColumns.find("`create_time`,`update_time`"), std::string::npos);
  // The backquotes limit the search to the whole column name; a bare id would also match inside a
  // name such as `app_id`.
  EXPECT_EQ(kAccountInsertColumns.find("`id`"), std::string::npos);
  EXPECT_NE(kAccountUpdateSet.find("`update_time`=?"), std::string::npos);
}

TEST(ColumnsTest, StatementOfConditionsIsKeptByteForByte) {
  // Twelve conditions take two placeholders each, so the statement needs 24 values in this order,
  // with `ip` after `object_description` and not after `subject_type` as in the column list.
  // Spacing counts too, including the joined `)and` and the final space.
  EXPECT_EQ(ConditionsStatement("C", "T"),
            "select C from T where if (? = '', true , `id` = ?) and if (? = '', true , "
            "`subject_id` = ?) and if (? = '', true , `subject_name` = ?) and if (? = '', true , "
            "`subject_description` = ?) and if (? = '', true , `subject_type` = ?) and if (? = "
            "'', true , `subject_action` = ?) and if (? = '', true , `object_id` = ?) and if (? = "
            "'', true , `object_name` = ?) and if (? = '', true , `object_description` = ?) and "
            "if (? = '', true , `ip` = ?)and if (? = '', true , `request_url` = ?) and if (? = "
            "'', true , `execute_date` <= ?) ");
}

}  // namespace
}  // namespace model
