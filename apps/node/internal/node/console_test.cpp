#include "apps/node/internal/node/console.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "packages/base/dynamic.h"

namespace vumo::node {
namespace {

using nlohmann::json;

// The input as it arrives from the edge: every number a double.
runtime::ValueMap FromEdge(const json& j) { return StructToJson(JsonToStruct(j)); }

std::string Echo(const std::optional<runtime::ValueMap>& input) {
  std::ostringstream out;
  EchoEdgeMessage(&out, input);
  return out.str();
}

TEST(TaggedMessageTest, TrimsAndMarksEmptyMessages) {
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"hi", "[edge-event] hi\n"},
      {"  \n two words\t\n", "[edge-event] two words\n"},
      {"line one\nline two", "[edge-event] line one\nline two\n"},
      {"", "[edge-event] <empty>\n"},
      {" \t\n\u3000", "[edge-event] <empty>\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintTaggedMessage(&out, "edge-event", c.message);
    EXPECT_EQ(out.str(), c.want) << c.message;
  }
  PrintTaggedMessage(nullptr, "edge-event", "no console, no crash");
}

TEST(EdgeMessageEchoTest, PromptIsTrimmedAndEmptyIsMarked) {
  EXPECT_EQ(Echo(FromEdge({{"prompt", "  \n hello there \n\n"}, {"other", 1}})),
            "[edge-message] hello there\n");
  EXPECT_EQ(Echo(FromEdge({{"prompt", " \t\n "}})), "[edge-message] <empty>\n");
  EXPECT_EQ(Echo(std::nullopt), "[edge-message] <empty>\n");
  EXPECT_EQ(Echo(FromEdge(json::object())), "[edge-message]\n{}\n");
}

TEST(EdgeMessageEchoTest, OtherInputIsIndentedJsonWithSortedKeysAndEscapes) {
  const json input = {
      {"messages", {{{"role", "user"}, {"content", "a<b> & \"c\"\n\u2028"}}}},
      {"prompt", 7},  // not a string: the whole input is shown
      {"b_empty_map", json::object()},
      {"c_empty_list", json::array()},
      {"d_null", nullptr},
      {"e_flags", {true, false}},
      {"f_numbers", {3, 0.5, -2.25, 123456789, 1e21, 1e-7, 0.000001, 1e20}},
      {"unicode", "héllo 日本"},
  };
  const std::string want = R"([edge-message]
{
  "b_empty_map": {},
  "c_empty_list": [],
  "d_null": null,
  "e_flags": [
    true,
    false
  ],
  "f_numbers": [
    3,
    0.5,
    -2.25,
    123456789,
    1e+21,
    1e-7,
    0.000001,
    100000000000000000000
  ],
  "messages": [
    {
      "content": "a\u003cb\u003e \u0026 \"c\"\n\u2028",
      "role": "user"
    }
  ],
  "prompt": 7,
  "unicode": "héllo 日本"
}
)";
  EXPECT_EQ(Echo(FromEdge(input)), want);
}

// JSON has no form for NaN or infinity; the echo falls back to the plain rendering.
TEST(EdgeMessageEchoTest, UnencodableNumberFallsBackToPlainRendering) {
  runtime::ValueMap input = FromEdge({{"b", "x"}, {"list", {1, 2}}});
  input["a"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Echo(input), "[edge-message] map[a:NaN b:x list:[1 2]]\n");
  EXPECT_FALSE(IndentedJSON(input).has_value());
  input["a"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Echo(input), "[edge-message] map[a:+Inf b:x list:[1 2]]\n");
}

}  // namespace
}  // namespace vumo::node
