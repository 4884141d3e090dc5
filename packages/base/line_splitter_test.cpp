// Lines out of a chunked stream: the same lines however the stream is cut, and each way of
// treating an over-long line.
#include "packages/base/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vumo {
namespace {

using Overlong = LineSplitter::Overlong;
using Ends = LineSplitter::Ends;

struct split {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Every line of `input` fed in pieces of `step` bytes, the last line from Finish marked
// with a leading "$".
split splitInSteps(std::string_view input, size_t step, size_t max, Overlong overlong, Ends ends) {
  LineSplitter s(max, overlong, ends);
  split out;
  for (size_t at = 0; at < input.size(); at += step) {
    s.Feed(input.substr(at, step));
    while (auto line = s.Next()) out.lines.emplace_back(*line);
  }
  if (auto last = s.Finish()) out.lines.push_back("$" + std::string(*last));
  out.tooLong = s.TooLong();
  return out;
}

TEST(LineSplitterTest, SameLinesHoweverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::string input;
    size_t max;
    Overlong overlong;
    std::vector<std::string> want;
    bool tooLong = false;
    Ends ends = Ends::kNewline;
  };
  const std::vector<Case> cases = {
      {"plain lines and a last one", "a\nbb\n\nccc", 8, Overlong::kStop, {"a", "bb", "", "$ccc"}},
      {"one \\r before the end goes",
       "a\r\nb\r\r\nc\rd\n\r",
       8,
       Overlong::kStop,
       {"a", "b\r", "c\rd", "$"}},
      {"no last line", "a\n", 8, Overlong::kStop, {"a"}},
      {"a line at the bound", "1234\nx\n", 4, Overlong::kStop, {"1234", "x"}},
      {"stop at a line over the bound", "ab\n12345\nx\n", 4, Overlong::kStop, {"ab"}, true},
      {"stop at a last line over the bound", "ab\n12345", 4, Overlong::kStop, {"ab"}, true},
      {"skip a line over the bound", "ab\n123456789\nx\n12345", 4, Overlong::kSkip, {"ab", "x"}},
      {"skip keeps a line at the bound", "1234\n", 4, Overlong::kSkip, {"1234"}},
      {"split into full pieces",
       "123456789\nab\n",
       4,
       Overlong::kSplit,
       {"1234", "5678", "9", "ab"}},
      {"split: a line of exactly the bound", "1234\nab", 4, Overlong::kSplit, {"1234", "", "$ab"}},
      {"split: a piece loses its \\r", "12\r45\n", 3, Overlong::kSplit, {"12", "45"}},
      // Server-sent events: "\r\n", "\n" and a lone "\r" each end one line, also when a
      // chunk ends between the "\r" and the "\n".
      {"a lone \\r ends a line",
       "a\r\nb\rc\n\r\nd\r\re",
       8,
       Overlong::kStop,
       {"a", "b", "c", "", "d", "", "$e"},
       false,
       Ends::kAlsoCR},
      {"a last \\r ends the last line",
       "a\rb\r",
       8,
       Overlong::kStop,
       {"a", "b"},
       false,
       Ends::kAlsoCR},
      {"the bound with \\r ends",
       "1234\r12345\rx",
       4,
       Overlong::kStop,
       {"1234"},
       true,
       Ends::kAlsoCR},
      {"skip up to a \\r", "123456\r\nab\r", 4, Overlong::kSkip, {"ab"}, false, Ends::kAlsoCR},
  };
  for (const auto& c : cases) {
    for (size_t step = 1; step <= c.input.size(); step++) {
      split got = splitInSteps(c.input, step, c.max, c.overlong, c.ends);
      EXPECT_EQ(got.lines, c.want) << c.name << ", pieces of " << step;
      EXPECT_EQ(got.tooLong, c.tooLong) << c.name << ", pieces of " << step;
    }
  }
}

TEST(LineSplitterTest, KeepEndHoldsTheNewestBytesBetweenChunks) {
  LineSplitter s(4, Overlong::kKeepEnd);
  s.Feed("ab\n123456");
  EXPECT_EQ(s.Next(), "ab");
  EXPECT_EQ(s.Next(), std::nullopt);
  EXPECT_EQ(s.Held(), 4u);
  // The held end and the chunk's part make the line, however long together.
  s.Feed("78\nx");
  EXPECT_EQ(s.Next(), "345678");
  EXPECT_EQ(s.Next(), std::nullopt);
  EXPECT_EQ(s.Finish(), "x");
  EXPECT_FALSE(s.TooLong());
}

TEST(LineSplitterTest, StopsForGood) {
  LineSplitter s(2, Overlong::kStop);
  s.Feed("abc");
  EXPECT_EQ(s.Next(), std::nullopt);
  EXPECT_TRUE(s.TooLong());
  s.Feed("\nok\n");
  EXPECT_EQ(s.Next(), std::nullopt);
  EXPECT_EQ(s.Finish(), std::nullopt);
}

TEST(LineSplitterTest, SplitLinesOfAWholeText) {
  using lines = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), lines{""});
  EXPECT_EQ(SplitLines("a"), lines{"a"});
  EXPECT_EQ(SplitLines("a\n"), (lines{"a", ""}));
  EXPECT_EQ(SplitLines("\na\r\n\nb"), (lines{"", "a\r", "", "b"}));
}

}  // namespace
}  // namespace vumo
