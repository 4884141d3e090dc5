// The full name of a message's type ("vumo.RunEvent"), which every packet carries, without
// protobuf's descriptors. Asking a generated message for its descriptor builds the
// descriptor pool of its whole file on first use (a few hundred KB of resident memory
// that an idle node would otherwise keep only to spell type names).
//
//   const std::string& name = msgchannel::MessageTypeName<vumo::RunEvent>();
//   const std::string& same = msgchannel::TypeNameOf(someRunEvent);
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <string>
#include <typeinfo>

namespace vumo::msgchannel {
namespace internal {

// "vumo.RunEvent" from the C++ type vumo::RunEvent: how protobuf names the classes of
// top-level messages. Empty when the name cannot be demangled.
std::string NameFromCppType(const std::type_info& type);

// Remembers `name` as the full name of the messages of C++ type `type`.
void RememberTypeName(const std::type_info& type, const std::string& name);

}  // namespace internal

// T's full name. The name guessed from the C++ type is checked against the generated
// code's own (nested messages, say, are named otherwise), and the descriptor answers when
// the guess is wrong. T's name is then known to TypeNameOf as well.
template <typename T>
const std::string& MessageTypeName() {
  static const std::string name = [] {
    std::string guess = internal::NameFromCppType(typeid(T));
    google::protobuf::Any probe;
    probe.set_type_url("type.googleapis.com/" + guess);
    std::string known = !guess.empty() && probe.Is<T>() ? guess : T::descriptor()->full_name();
    internal::RememberTypeName(typeid(T), known);
    return known;
  }();
  return name;
}

// The full name of `m`'s type: the one MessageTypeName gave for its C++ type, or its
// descriptor's for a type never named that way.
const std::string& TypeNameOf(const google::protobuf::Message& m);

}  // namespace vumo::msgchannel
