#include "msgchannel/type_name.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "msgchannel/packets/message_common.pb.h"

namespace vumo::msgchannel {
namespace {

TEST(TypeNameTest, FullNameOfTheType) {
  EXPECT_EQ(MessageTypeName<HeartBeat>(), "HeartBeat");  // no package
  EXPECT_EQ(TypeNameOf(TestData()), "TestData");         // never named through the template
  PacketBase base;
  const google::protobuf::MessageLite& asBase = base;
  EXPECT_EQ(TypeNameOf(asBase), "PacketBase");  // the dynamic type's, not the static one's
}

TEST(TypeNameTest, OneStringPerTypeForEveryCallerAndThread) {
  const std::string* heartBeat = &MessageTypeName<HeartBeat>();
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      // Half ask through a message, half through the template; the first may race to add it.
      seen[i] = i % 2 == 0 ? &TypeNameOf(TestData()) : &MessageTypeName<TestData>();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "TestData");
  EXPECT_EQ(&TypeNameOf(HeartBeat()), heartBeat);
}

}  // namespace
}  // namespace vumo::msgchannel
