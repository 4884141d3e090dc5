// The full name of a message's type ("vumo.RunEvent"), which every packet carries. The
// schema is generated for protobuf's lite runtime, whose messages spell their name
// afresh (a new string) on every GetTypeName(); these functions ask once per type and
// hand out the same string from then on.
//
//   const std::string& name = msgchannel::MessageTypeName<vumo::RunEvent>();
//   const std::string& same = msgchannel::TypeNameOf(someRunEvent);
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>

namespace vumo::msgchannel {

// The full name of `m`'s type. The reference stays valid for the life of the process.
const std::string& TypeNameOf(const google::protobuf::MessageLite& m);

// T's full name. T must be a generated protobuf message type.
template <typename T>
const std::string& MessageTypeName() {
  static const std::string& name = TypeNameOf(T::default_instance());
  return name;
}

}  // namespace vumo::msgchannel
