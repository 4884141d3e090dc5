/*
 * Checks the conversions between protobuf Struct values and nlohmann::json in both directions.
 * Small builders assemble the protobuf side by hand, so the Struct-to-JSON tests do not lean on
 * the JSON-to-Struct code. The round-trip test then chains both directions, and the later ones
 * cover integers, non-object input and values with no Struct form.
 */
#include "packages/base/dynamic.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vumo {
namespace {

// Struct values built field by field, the way a decoded message holds them.
pb::Value Number(double n) {
  pb::Value v;
  v.set_number_value(n);
  return v;
}
pb::Value Text(const std::string& s) {
  pb::Value v;
  v.set_string_value(s);
  return v;
}
pb::Value Bool(bool b) {
  pb::Value v;
  v.set_bool_value(b);
  return v;
}
pb::Value Null() {
  pb::Value v;
  v.set_null_value(pb::NULL_VALUE);
  return v;
}
pb::Value List(std::initializer_list<pb::Value> items) {
  pb::Value v;
  // The first item is what selects the list kind, so an empty `items` leaves a Value with no kind,
  // which converts to null and not to [].
  for (const auto& item : items) *v.mutable_list_value()->add_values() = item;
  return v;
}
pb::Struct Fields(std::initializer_list<std::pair<const char*, pb::Value>> fields) {
  pb::Struct s;
  for (const auto& [key, value] : fields) (*s.mutable_fields())[key] = value;
  return s;
}
pb::Value Object(std::initializer_list<std::pair<const char*, pb::Value>> fields) {
  pb::Value v;
  *v.mutable_struct_value() = Fields(fields);
  return v;
}

TEST(DynamicTest, StructToJsonKeepsEveryKindAndMakesNumbersDoubles) {
  auto s = Fields({
      {"prompt", Text("hello")},
      {"count", Number(3)},
      {"ratio", Number(0.25)},
      {"flag", Bool(true)},
      {"none", Null()},
      {"nested", Object({{"deep", Object({{"n", Number(-7)}})}})},
      {"list", List({Number(1), Text("two"), Bool(false), Null(), Object({{"k", Text("v")}}),
                     List({Number(2)})})},
  });

  nlohmann::json j = StructToJson(s);

  EXPECT_EQ(j["prompt"], "hello");
  // The type is checked apart from the value because get<double>() would also turn an integer 3
  // into 3.0.
  ASSERT_TRUE(j["count"].is_number_float());
  EXPECT_EQ(j["count"].get<double>(), 3.0);
  EXPECT_EQ(j["ratio"].get<double>(), 0.25);
  EXPECT_EQ(j["flag"], true);
  // Must come before j["none"]: operator[] on a mutable object inserts a missing key as null,
  // which would satisfy the null check.
  EXPECT_TRUE(j.contains("none"));
  EXPECT_TRUE(j["none"].is_null());
  ASSERT_TRUE(j["nested"]["deep"]["n"].is_number_float());
  EXPECT_EQ(j["nested"]["deep"]["n"].get<double>(), -7.0);
  EXPECT_EQ(j["list"], nlohmann::json::parse(R"([1.0, "two", false, null, {"k": "v"}, [2.0]])"));
  EXPECT_TRUE(j["list"][0].is_number_float());
}

TEST(DynamicTest, EmptyStructIsEmptyObjectAndUnsetValueIsNull) {
  EXPECT_EQ(StructToJson(pb::Struct()), nlohmann::json::object());

  pb::Struct s;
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
  // {-1, 2} becomes an array, while the outer list becomes an object because its items are pairs
  // starting with a string.
  nlohmann::json in = {{"i", 42}, {"u", 18446744073709551615ull}, {"l", {-1, 2}}};

  pb::Struct s = JsonToStruct(in);

  EXPECT_EQ(s.fields().at("i").number_value(), 42.0);
  // A double cannot hold 2^64 - 1: the conversion and this literal both round to 2^64, so they
  // match.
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
  EXPECT_EQ(JsonToValue(nlohmann::json()).kind_case(), pb::Value::kNullValue);
  auto binary = nlohmann::json::binary({1, 2, 3});
  EXPECT_EQ(JsonToValue(binary).kind_case(), pb::Value::kNullValue);
}

}  // namespace
}  // namespace vumo
