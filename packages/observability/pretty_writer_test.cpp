/*
 * Drives the pretty writer with an in-memory sink and checks which bytes reach it, in how many
 * calls, and what length and error come back. The table tests build a new sink and writer for each
 * case, write once, then read the recorded calls. The nesting limit is checked on IndentJSON
 * directly, and the case just past that limit goes through Write as plain pass-through.
 */
#include "packages/observability/pretty_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::observability {
namespace {

// The callback from Make() captures `this`, so a Sink must stay alive and in place while its
// writer is used. Each call is recorded before `fail` is returned, so even a failing sink shows
// what it was given.
struct Sink {
  std::vector<std::string> writes;
  vumo::Error fail;
  prettyJSONWriteSyncer Make() {
    return prettyJSONWriteSyncer([this](std::string_view b) {
      writes.emplace_back(b);
      return fail;
    });
  }
};

TEST(PrettyWriterTest, ReindentsOneValueWithTwoSpacesAndOneLineFeed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"level":"info","n":[1,2],"o":{"k":null},"e":{},"a":[]})"
       "\n",
       "{\n  \"level\": \"info\",\n  \"n\": [\n    1,\n    2\n  ],\n"
       "  \"o\": {\n    \"k\": null\n  },\n  \"e\": {},\n  \"a\": []\n}\n"},
      // Token text is kept: key order, duplicate keys, number forms, escapes, and
      // punctuation inside strings.
      {R"(  { "z" : 1.50 , "a":-0e+3,"z":"x,{y}:\"q\"\u00e9" }  )",
       "{\n  \"z\": 1.50,\n  \"a\": -0e+3,\n  \"z\": \"x,{y}:\\\"q\\\"\\u00e9\"\n}\n"},
      {"\t\"just a string\"\r\n", "\"just a string\"\n"},
      {"[[true,false]]", "[\n  [\n    true,\n    false\n  ]\n]\n"},
  };
  for (const auto& c : cases) {
    Sink sink;
    auto w = sink.Make();
    auto r = w.Write(c.in);
    // `n` counts the input, including the white space that was trimmed, and not the longer
    // indented text.
    EXPECT_EQ(r.n, c.in.size());
    EXPECT_TRUE(r.err.ok());
    // The line feed must arrive in the same call as the JSON. Stopping here on a wrong count also
    // keeps writes[0] from reading an empty vector.
    ASSERT_EQ(sink.writes.size(), 1u) << c.in;
    EXPECT_EQ(sink.writes[0], c.want) << c.in;
  }
}

TEST(PrettyWriterTest, InvalidJsonPassesThroughAsGiven) {
  const std::string cases[] = {
      "plain text line\n",
      "{\"a\":1}{\"b\":2}\n",                           // two values
      "{\"a\":1,}",                                     // trailing comma
      "{\"a\" 1}",                                      // missing colon
      "[01]",                                           // leading zero
      "{\"a\":\"tab\there\"}",                          // raw control character in a string
      "{\"a\":\"\\x\"}",                                // unknown escape
      "{\"a\":tru}",                                    // cut literal
      "{\"a\":[1,2}",                                   // mismatched bracket
      "{\"a\":\"open",                                  // unterminated string
      "-",                                              // sign without digits
      "1.",                                             // fraction without digits
      std::string(1001, '[') + std::string(1001, ']'),  // valid, but deeper than indented
  };
  // The last case nests 1001 arrays, one more than the 1000 that IndentJSON accepts in the next
  // test. The cases ending in a line feed show that trimming does not alter what is passed
  // through.
  for (const auto& in : cases) {
    Sink sink;
    auto w = sink.Make();
    auto r = w.Write(in);
    EXPECT_EQ(r.n, in.size());
    ASSERT_EQ(sink.writes.size(), 1u) << in;
    EXPECT_EQ(sink.writes[0], in);
  }
}

TEST(PrettyWriterTest, IndentsNestingUpToTheDepthLimit) {
  std::string out;
  ASSERT_TRUE(IndentJSON(std::string(1000, '[') + std::string(1000, ']'), "  ", &out));
  EXPECT_EQ(out.substr(0, 6), "[\n  [\n");
  EXPECT_EQ(out.substr(out.size() - 5), "  ]\n]");
  // The innermost array has 999 arrays around it, so it sits behind 2 * 999 = 1998 spaces, and
  // being empty it stays on one line as "[]".
  EXPECT_NE(out.find(std::string(2 * 999, ' ') + "[]"), std::string::npos);
}

TEST(PrettyWriterTest, BlankInputWritesNothing) {
  Sink sink;
  auto w = sink.Make();
  auto r = w.Write(" \n\t ");
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(sink.writes.empty());
}

TEST(PrettyWriterTest, ReportsFullLengthWithTheSinkError) {
  Sink sink;
  sink.fail = vumo::Error::New("write /dev/stderr: broken pipe");
  auto w = sink.Make();
  // The two inputs take the two writing paths, indented and passed through; both must hand back
  // the sink's error.
  for (std::string in : {"{\"a\":1}", "not json"}) {
    auto r = w.Write(in);
    EXPECT_EQ(r.n, in.size());
    EXPECT_EQ(r.err, sink.fail);
  }
}

}  // namespace
}  // namespace vumo::observability
