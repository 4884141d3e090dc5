// The text form of an edge protocol enum value, as the node's log fields and messages
// show it: the value's name as declared ("NODE_COMMAND_TYPE_USAGE_STATUS"), or its
// decimal digits for a number the schema does not declare.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace vumo::events {

template <typename E>
std::string EnumText(E value) {
  const int number = static_cast<int>(value);
  const auto* descriptor = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = descriptor->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

}  // namespace vumo::events
