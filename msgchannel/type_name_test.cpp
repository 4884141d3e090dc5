#include "msgchannel/type_name.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "msgchannel/packets/message_common.pb.h"

namespace vumo::msgchannel {
namespace {

template <typename T>
void ExpectDescriptorName() {
  const std::string want = T::descriptor()->full_name();
  EXPECT_EQ(MessageTypeName<T>(), want);
  T m;
  EXPECT_EQ(TypeNameOf(m), want) << "after MessageTypeName";
}

TEST(TypeNameTest, AgreesWithTheDescriptorForPackagedUnpackagedAndNestedTypes) {
  ExpectDescriptorName<HeartBeat>();  // no package
  ExpectDescriptorName<TestData>();
  ExpectDescriptorName<google::protobuf::Struct>();
  // A nested message's class is named Outer_Inner, its type Outer.Inner: the guess is
  // refused and the descriptor answers.
  ExpectDescriptorName<google::protobuf::DescriptorProto_ExtensionRange>();
}

TEST(TypeNameTest, TypeNeverNamedFallsBackToItsDescriptor) {
  google::protobuf::ListValue m;
  EXPECT_EQ(TypeNameOf(m), "google.protobuf.ListValue");
}

TEST(TypeNameTest, GuessFromTheCppType) {
  EXPECT_EQ(internal::NameFromCppType(typeid(HeartBeat)), "HeartBeat");
  EXPECT_EQ(internal::NameFromCppType(typeid(google::protobuf::Struct)), "google.protobuf.Struct");
}

}  // namespace
}  // namespace vumo::msgchannel
