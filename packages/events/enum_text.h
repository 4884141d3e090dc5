// The text form of an edge protocol enum value, as the node's log fields and messages
// show it: the value's name as declared ("NODE_COMMAND_TYPE_USAGE_STATUS"), or its
// decimal digits for a number the schema does not declare. The schema is generated for
// protobuf's lite runtime, which has no enum descriptors: each enum's generated
// <Enum>_Name gives the declared name, and an empty one for any other number.
#pragma once

#include <string>

#include "vumo/runtime.pb.h"

namespace vumo::events {
namespace internal {

inline std::string NameOrNumber(const std::string& name, int number) {
  return name.empty() ? std::to_string(number) : name;
}

}  // namespace internal

inline std::string EnumText(vumo::NodeCommandType value) {
  return internal::NameOrNumber(vumo::NodeCommandType_Name(value), value);
}

inline std::string EnumText(vumo::CancelAction value) {
  return internal::NameOrNumber(vumo::CancelAction_Name(value), value);
}

inline std::string EnumText(vumo::RunSessionMode value) {
  return internal::NameOrNumber(vumo::RunSessionMode_Name(value), value);
}

}  // namespace vumo::events
