// What a tail keeps of a stream: the newest bytes within its bound, whatever the pieces.
#include "packages/base/tail_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vumo {
namespace {

// Runs TailBuffer through its public calls: a table of append sequences against a 2048-byte bound,
// then a 5-byte tail filled bytewise, cleared and reused, and a zero bound. Expected tails are cut
// from the full input, independently of how the buffer trims.
TEST(TailBufferTest, KeepsTheNewestBytes) {
  std::string digits;
  // The digits repeat every ten bytes, so a tail cut at a wrong offset shows unless it is off by a
  // multiple of ten.
  for (int i = 0; i < 9000; i++) digits += static_cast<char>('0' + i % 10);
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want;
  };
  // In the twice-the-limit case the third append reaches 4100 bytes, over 4096, and cuts the
  // buffer to 2048; the fourth leaves 2049, which View must still trim.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"under the limit", {"ab", "cd"}, "abcd"},
      {"exactly the limit", {digits.substr(0, 2048)}, digits.substr(0, 2048)},
      {"one append over", {digits.substr(0, 3000)}, digits.substr(3000 - 2048, 2048)},
      {"small appends crossing the limit",
       {digits.substr(0, 2000), digits.substr(2000, 100)},
       digits.substr(2100 - 2048, 2048)},
      // Past twice the bound the front is cut: what is kept must still be the newest.
      {"small appends crossing twice the limit",
       {digits.substr(0, 2000), digits.substr(2000, 2000), digits.substr(4000, 100),
        digits.substr(4100, 1)},
       digits.substr(4101 - 2048, 2048)},
      {"a long append after a short one",
       {"x", digits.substr(0, 5000)},
       digits.substr(5000 - 2048, 2048)},
      {"cut inside a character",
       {std::string(2047, 'a') + "\xc3\xa9"},
       std::string(2046, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    TailBuffer tail(2048);
    size_t total = 0;
    for (const auto& a : c.appends) {
      tail.Append(a);
      total += a.size();
    }
    EXPECT_EQ(tail.String(), c.want) << c.name;
    EXPECT_EQ(tail.Total(), total) << c.name;
    EXPECT_EQ(tail.Dropped(), total - c.want.size()) << c.name;
  }
}

TEST(TailBufferTest, ByteAtATimeAndClear) {
  TailBuffer tail(5);
  std::string all;
  // With a bound of 5 the buffer is cut on reaching 11 bytes: at appends 11, 17 and 23.
  for (int i = 0; i < 23; i++) {
    const char c = static_cast<char>('a' + i);
    tail.Append(std::string_view(&c, 1));
    all += c;
    ASSERT_EQ(tail.View(), all.substr(all.size() > 5 ? all.size() - 5 : 0)) << i;
  }
  tail.Clear();
  EXPECT_EQ(tail.View(), "");
  EXPECT_EQ(tail.Total(), 23u);
  EXPECT_EQ(tail.Dropped(), 23u);
  tail.Append("xy");
  EXPECT_EQ(tail.View(), "xy");
  // 25 bytes appended less 2 kept: the offset where "xy" begins.
  EXPECT_EQ(tail.Dropped(), 23u);

  TailBuffer none(0);
  none.Append("abc");
  EXPECT_EQ(none.View(), "");
  EXPECT_EQ(none.Total(), 3u);
}

}  // namespace
}  // namespace vumo
