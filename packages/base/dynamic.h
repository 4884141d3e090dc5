// Dynamic values: the value maps of run input, policy and adapter settings are
// nlohmann::json objects (keys kept sorted); every number that comes from a
// Struct is a double. These functions convert both ways. pb::Struct is the schema's
// copy of google.protobuf.Struct (vumo/struct.proto), with the same encoding.
#pragma once

#include <nlohmann/json.hpp>

#include "vumo/struct.pb.h"

namespace vumo {

// Struct -> JSON object. Numbers become doubles, null stays null, lists and nested
// structs convert recursively.
nlohmann::json StructToJson(const pb::Struct& s);
nlohmann::json ValueToJson(const pb::Value& v);

// JSON -> Struct. `j` must be an object (anything else gives an empty Struct); integers
// become doubles.
pb::Struct JsonToStruct(const nlohmann::json& j);
pb::Value JsonToValue(const nlohmann::json& j);

}  // namespace vumo
