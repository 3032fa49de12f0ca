#include "framework/rpcserver/interceptors/content_json.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace framework::rpcserver::interceptors {
namespace {

using namespace google::protobuf;

TEST(ContentJsonTest, FieldsByProtoNameWithoutZeroValues) {
  Struct nested;
  (*nested.mutable_fields())["n"].set_number_value(1.5);
  (*nested.mutable_fields())["s"].set_string_value("a<b>&c");
  ListValue list;
  list.add_values()->set_bool_value(true);
  list.add_values()->set_null_value(NULL_VALUE);
  list.add_values()->mutable_struct_value();

  Timestamp zero_seconds;
  zero_seconds.set_nanos(7);
  Int64Value big;
  big.set_value(-9007199254740993);
  BytesValue bytes;
  bytes.set_value("\xff\xfe\x01");

  struct Case {
    std::shared_ptr<Message> message;
    std::string want;
  };
  const Case cases[] = {
      {std::make_shared<Timestamp>(), "{}"},
      {std::make_shared<Timestamp>(zero_seconds), R"({"nanos":7})"},
      {std::make_shared<Int64Value>(big), R"({"value":-9007199254740993})"},
      {std::make_shared<BytesValue>(bytes), R"({"value":"//4B"})"},
      {std::make_shared<Struct>(nested),
       R"({"fields":{"n":{"number_value":1.5},"s":{"string_value":"a\u003cb\u003e\u0026c"}}})"},
      // A oneof member holding its zero value is still set; an empty nested message is {}.
      {std::make_shared<ListValue>(list),
       R"({"values":[{"bool_value":true},{"null_value":0},{"struct_value":{}}]})"},
  };
  for (const auto& c : cases) {
    Result<std::string> json = ContentJson(*c.message);
    ASSERT_TRUE(json.ok()) << json.error().Text();
    EXPECT_EQ(json.value(), c.want) << c.message->GetTypeName();
  }
}

TEST(ContentJsonTest, ANumberJsonCannotHoldFails) {
  for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    DoubleValue message;
    message.set_value(value);
    Result<std::string> json = ContentJson(message);
    ASSERT_FALSE(json.ok()) << value;
    EXPECT_NE(json.error().Text().find("field \"value\" holds"), std::string::npos)
        << json.error().Text();
  }
}

}  // namespace
}  // namespace framework::rpcserver::interceptors
