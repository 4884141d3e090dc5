#include "packages/base/dynamic.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace vumo {
namespace {

google::protobuf::Struct ParseStruct(const std::string& json) {
  google::protobuf::Struct s;
  auto status = google::protobuf::util::JsonStringToMessage(json, &s);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return s;
}

TEST(DynamicTest, StructToJsonKeepsEveryKindAndMakesNumbersDoubles) {
  auto s = ParseStruct(R"({
    "prompt": "hello",
    "count": 3,
    "ratio": 0.25,
    "flag": true,
    "none": null,
    "nested": {"deep": {"n": -7}},
    "list": [1, "two", false, null, {"k": "v"}, [2]]
  })");

  nlohmann::json j = StructToJson(s);

  EXPECT_EQ(j["prompt"], "hello");
  ASSERT_TRUE(j["count"].is_number_float());
  EXPECT_EQ(j["count"].get<double>(), 3.0);
  EXPECT_EQ(j["ratio"].get<double>(), 0.25);
  EXPECT_EQ(j["flag"], true);
  EXPECT_TRUE(j.contains("none"));
  EXPECT_TRUE(j["none"].is_null());
  ASSERT_TRUE(j["nested"]["deep"]["n"].is_number_float());
  EXPECT_EQ(j["nested"]["deep"]["n"].get<double>(), -7.0);
  EXPECT_EQ(j["list"], nlohmann::json::parse(R"([1.0, "two", false, null, {"k": "v"}, [2.0]])"));
  EXPECT_TRUE(j["list"][0].is_number_float());
}

TEST(DynamicTest, EmptyStructIsEmptyObjectAndUnsetValueIsNull) {
  EXPECT_EQ(StructToJson(google::protobuf::Struct()), nlohmann::json::object());

  google::protobuf::Struct s;
  (*s.mutable_fields())["unset"];  // a Value with no kind
  nlohmann::json j = StructToJson(s);
  ASSERT_TRUE(j.contains("unset"));
  EXPECT_TRUE(j["unset"].is_null());
}

TEST(DynamicTest, JsonRoundTripsThroughStruct) {
  auto in = nlohmann::json::parse(R"({
    "prompt": "héllo \u0000 world",
    "messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": ""}],
    "n": 1.5, "big": 1e300, "neg": -2.0, "t": true, "z": null, "empty": {}, "none": []
  })");

  EXPECT_EQ(StructToJson(JsonToStruct(in)), in);
}

TEST(DynamicTest, JsonIntegersBecomeDoubles) {
  nlohmann::json in = {{"i", 42}, {"u", 18446744073709551615ull}, {"l", {-1, 2}}};

  google::protobuf::Struct s = JsonToStruct(in);

  EXPECT_EQ(s.fields().at("i").number_value(), 42.0);
  EXPECT_EQ(s.fields().at("u").number_value(), 18446744073709551615.0);
  EXPECT_EQ(s.fields().at("l").list_value().values(0).number_value(), -1.0);
  nlohmann::json back = StructToJson(s);
  EXPECT_TRUE(back["i"].is_number_float());
}

TEST(DynamicTest, NonObjectGivesEmptyStruct) {
  for (const auto& j :
       {nlohmann::json(), nlohmann::json(3), nlohmann::json("x"), nlohmann::json::array({1, 2})}) {
    EXPECT_EQ(JsonToStruct(j).fields_size(), 0) << j.dump();
  }
}

TEST(DynamicTest, ValuesWithoutStructFormBecomeNull) {
  EXPECT_EQ(JsonToValue(nlohmann::json()).kind_case(), google::protobuf::Value::kNullValue);
  auto binary = nlohmann::json::binary({1, 2, 3});
  EXPECT_EQ(JsonToValue(binary).kind_case(), google::protobuf::Value::kNullValue);
}

}  // namespace
}  // namespace vumo
