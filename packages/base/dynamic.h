// Dynamic values: the value maps of run input, policy and adapter settings are
// nlohmann::json objects (keys kept sorted); every number that comes from a
// google.protobuf.Struct is a double. These functions convert both ways.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <nlohmann/json.hpp>

namespace vumo {

// Struct -> JSON object. Numbers become doubles, null stays null, lists and nested
// structs convert recursively.
nlohmann::json StructToJson(const google::protobuf::Struct& s);
nlohmann::json ValueToJson(const google::protobuf::Value& v);

// JSON -> Struct. `j` must be an object (anything else gives an empty Struct); integers
// become doubles.
google::protobuf::Struct JsonToStruct(const nlohmann::json& j);
google::protobuf::Value JsonToValue(const nlohmann::json& j);

}  // namespace vumo
