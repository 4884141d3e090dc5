/*
 * Feeds each case's appends to a fresh 2048-byte buffer and compares what it keeps with the
 * expected tail.
 */
#include "apps/node/internal/terminal/tail_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vumo::terminal {
namespace {

TEST(TailBufferTest, KeepsTheNewestBytes) {
  std::string digits;
  // Digits repeat every ten bytes, so a cut that is off by one shows up as different text.
  for (int i = 0; i < 3000; i++) digits += static_cast<char>('0' + i % 10);
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want;
  };
  // Crossing the limit with 2000 + 100 bytes drops the first 52; 2047 + 2 bytes drops a single
  // 'a'.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"under the limit", {"ab", "cd"}, "abcd"},
      {"exactly the limit", {digits.substr(0, 2048)}, digits.substr(0, 2048)},
      {"one append over", {digits}, digits.substr(3000 - 2048)},
      {"small appends crossing the limit",
       {digits.substr(0, 2000), digits.substr(2000, 100)},
       digits.substr(2100 - 2048, 2048)},
      {"cut inside a character",
       {std::string(2047, 'a') + "\xc3\xa9"},
       std::string(2046, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    TailBuffer tail(2048);
    for (const auto& a : c.appends) tail.Append(a);
    EXPECT_EQ(tail.String(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vumo::terminal
