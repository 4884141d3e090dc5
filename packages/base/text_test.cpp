#include "packages/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vumo {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesLikeTheQuotedVerb) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII stays as it is, marks and emoji included.
      {"h\u00e9llo \u4e16\u754c e\u0301 \U0001F600 \uFFFD",
       "\"h\u00e9llo \u4e16\u754c e\u0301 \U0001F600 \uFFFD\""},
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Non-printable runes: spaces other than ASCII, format, private use, unassigned.
      {"\u00a0|\u0085|\u200b|\ufeff|\u2028|\u3000",
       R"("\u00a0|\u0085|\u200b|\ufeff|\u2028|\u3000")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001|\U0010FFFF", R"("\U000e0001|\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, CompactForm) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {100ms, "100ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {1h + 1min + 1s + 1ms, "1h1m1.001s"},
      {-1500ms, "-1.5s"},
      {-2ns, "-2ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Every form FormatDuration writes reads back as the same duration, and the operator's
// own spellings read as they say; malformed text names what is wrong.
TEST(ParseDurationTest, ReadsCompactFormsAndRefusesMalformedText) {
  for (Duration d : {Duration(0ns), Duration(7ns), Duration(1500ns), Duration(1500us),
                     Duration(1500ms), Duration(90s), Duration(1h + 1min + 1s + 1ms),
                     Duration(-2ns), Duration::max(), Duration::min()}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.ok()) << FormatDuration(d) << ": " << got.error().message();
    EXPECT_EQ(*got, d) << FormatDuration(d);
  }
  struct Case {
    std::string in;
    Duration want;
  };
  const Case ok[] = {
      {"0", 0s},      {"30s", 30s}, {"+5m", 5min}, {"2h30m", 150min},    {"250ms", 250ms},
      {".5s", 500ms}, {"1.s", 1s},  {"3us", 3us},  {"1h0.5m", 1h + 30s}, {"0.000000001s", 1ns},
  };
  for (const auto& c : ok) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    std::string in;
    std::string want;
  };
  const Bad bad[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"30", "missing unit in duration \"30\""},
      {"1m30", "missing unit in duration \"1m30\""},
      {"5 s", "unknown unit \" s\" in duration \"5 s\""},
      {"3d", "unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(FormatFloatTest, ShortestFormWithExponentRule) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.30000000000000004, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {100000000, "1e+08"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(FormatValueTest, PlainRenderingOfDynamicValues) {
  auto v = nlohmann::json::parse(R"({
    "prompt": "x y", "b": 1, "n": null, "t": true,
    "list": [1, "s", null, false, 2.5, []],
    "nested": {"z": 1000000, "a": {}}
  })");
  EXPECT_EQ(FormatValue(v),
            "map[b:1 list:[1 s <nil> false 2.5 []] n:<nil> nested:map[a:map[] z:1e+06] "
            "prompt:x y t:true]");
  EXPECT_EQ(FormatValue(nlohmann::json::array({"claude", "claude#2"})), "[claude claude#2]");
  EXPECT_EQ(FormatValue(nullptr), "<nil>");
  EXPECT_EQ(FormatValue(0.00001), "1e-05");
  EXPECT_EQ(FormatValue("plain \"text\""), "plain \"text\"");
}

TEST(WordCountTest, SplitsOnUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {" \t\n\v\f\r ", 0},
      {"one", 1},
      {"  one  two\tthree\n", 3},
      {"a\u00a0b\u0085c\u3000d\u2003e", 5},  // no-break, next line, ideographic, em space
      {"a\u200bb", 1},                       // zero width space is not white space
      {"\xff \xfe", 2},                      // invalid bytes are word characters
      {"\u65e5\u672c\u8a9e \u30c6\u30ad\u30b9\u30c8", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(WordCount(c.in), c.want) << c.in;
}

// Long ASCII runs are counted eight bytes at a time: every window of a text that mixes
// all ASCII bytes, multi-byte spaces and invalid bytes counts as its fields do, whatever
// the alignment of spaces and characters to those blocks.
TEST(WordCountTest, BlocksCountAsCharacterByCharacter) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) {
    text += static_cast<char>(c);
    text += "ab";
  }
  text += "word\u3000word\u00a0\xff  \u2003tail\t\r\nend of it all";
  for (size_t from = 0; from < 24; ++from) {
    for (size_t len = 0; from + len <= text.size(); len += 1 + len / 4) {
      std::string_view s = std::string_view(text).substr(from, len);
      ASSERT_EQ(WordCount(s), Fields(s).size()) << "from " << from << " len " << len;
    }
  }
  std::string many;
  for (int i = 0; i < 5000; ++i) many += i % 3 ? "ab " : "c\t";
  EXPECT_EQ(WordCount(many), 5000u);
  EXPECT_EQ(WordCount(std::string(10000, 'x')), 1u);
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\n\u3000 "), "");
  EXPECT_EQ(TrimSpace("  hello  world \n"), "hello  world");
  EXPECT_EQ(TrimSpace("\u00a0x\u2003"), "x");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero width space stays
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");                  // an invalid byte is kept
  // The end is decoded backwards: a cut or stray sequence there is kept as it is.
  EXPECT_EQ(TrimSpace("x\u3000"), "x");
  EXPECT_EQ(TrimSpace(" x \xe3\x80"), "x \xe3\x80");
  EXPECT_EQ(TrimSpace(" x\x80 "), "x\x80");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80\x80"), "\x80");
}

}  // namespace
}  // namespace vumo

namespace vumo {
namespace {

TEST(TextTest, Utf8Repair) {
  EXPECT_EQ(ToValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(ToValidUTF8("a\xFF"
                        "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  // Past long ASCII runs (read eight bytes at a time), on and across their borders.
  EXPECT_EQ(ToValidUTF8("0123456\xC3\xA9"
                        "89abcdef\xFF"
                        "0123456\xC3"),
            "0123456\xC3\xA9"
            "89abcdef\xEF\xBF\xBD"
            "0123456\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8(std::string(35, 'a') + "\xFF" + std::string(33, 'b')),
            std::string(35, 'a') + "\xEF\xBF\xBD" + std::string(33, 'b'));

  struct Case {
    std::string s;
    size_t incomplete;
  } cases[] = {
      {"abc", 0},      {"a\xC3", 1},        {"a\xC3\xA9", 0},
      {"\xE2\x82", 2}, {"\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0},
      {"\xFF", 0},     {"\x80\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IncompleteUTF8Suffix(c.s), c.incomplete) << c.s;

  EXPECT_EQ(Fields(" a\t\u00A0b  c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n").empty());
}

}  // namespace
}  // namespace vumo
