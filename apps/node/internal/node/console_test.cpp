/*
 * Tests for the console echo, in two halves. The formatting tests send messages through a string
 * stream and compare the exact text, covering trimming, the empty marker, JSON layout and the
 * plain fallback. The stream tests put a ConsoleStream on the write end of a pipe and read the
 * other end from the same thread, so what has arrived at a given point shows when the stream
 * wrote. They pick the window length to decide whether the timer can take part.
 */
#include "apps/node/internal/node/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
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
  // Only the ends are trimmed, so an inner newline stays. The last case ends in U+3000, which
  // shows that trimming knows Unicode white space and not just ASCII.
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
  // An input that is present but empty has no prompt, so it takes the JSON path and prints "{}",
  // unlike the absent input above.
  EXPECT_EQ(Echo(FromEdge(json::object())), "[edge-message]\n{}\n");
}

TEST(EdgeMessageEchoTest, OtherInputIsIndentedJsonWithSortedKeysAndEscapes) {
  // The numbers sit on both sides of the switch to exponent form: 1e20 is below 1e21 and prints
  // all its digits, 0.000001 is not below 1e-6 and stays fixed, while 1e21 and 1e-7 get exponents.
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

// The console stream over a pipe whose far end the test reads.
class ConsoleStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The read end stays non-blocking so that Read can drain it and return. The pipe is enlarged
    // because the test thread is also the reader: a 70 KiB write into a smaller pipe would block
    // with nobody to empty it.
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds_[1], F_SETFL, 0);  // the console writes block, as on a terminal
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Everything in the pipe within `wait` (nothing more after the first bytes arrived).
  std::string Read(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::string got;
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return got;
    char buf[4096];
    // Ends when read returns -1 on an empty pipe, or 0 once the write end is closed.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof(buf))) > 0;) got.append(buf, n);
    return got;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(ConsoleStreamTest, QuietConsoleWritesAtOnceAndBurstsGatherUntilTheWindowEnds) {
  // With an hour's window the timer cannot fire during the test, so later text arrives only
  // through WriteOut.
  ConsoleStream console(fds_[1], std::chrono::hours(1));
  WriteConsole(&console, "[node-message] first");
  EXPECT_EQ(Read(), "[node-message] first");
  WriteConsole(&console, " second");
  WriteConsole(&console, " third\n");
  EXPECT_EQ(Read(), "") << "flushes inside the window wait for it";
  console.WriteOut();
  EXPECT_EQ(Read(), " second third\n");
}

TEST_F(ConsoleStreamTest, GatheredTextIsWrittenWhenTheWindowEnds) {
  ConsoleStream console(fds_[1], std::chrono::milliseconds(50));
  std::string want;
  // The pieces total 7890 bytes, far below the 64 KiB limit, so the window's end, not the backlog,
  // must release them.
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "word" + std::to_string(i) + " ";
    WriteConsole(&console, piece);
    want += piece;
  }
  std::string got;
  // Text may come in several writes, so reads are joined; the bound of 100 makes lost text fail
  // the comparison instead of hanging.
  for (int i = 0; i < 100 && got.size() < want.size(); ++i) got += Read(std::chrono::seconds(1));
  EXPECT_EQ(got, want);
}

TEST_F(ConsoleStreamTest, LargeBacklogAndDestructionWriteWithoutWaiting) {
  std::string big(70 * 1024, 'x');
  {
    ConsoleStream console(fds_[1], std::chrono::hours(1));
    WriteConsole(&console, "a");  // quiet console: written at once, opens the window
    WriteConsole(&console, big);  // over the backlog limit: written though the window is open
    EXPECT_EQ(Read(), "a" + big);
    WriteConsole(&console, "tail\n");
  }
  EXPECT_EQ(Read(), "tail\n");
}

TEST_F(ConsoleStreamTest, ClosedConsoleLosesTextWithoutFailingTheWriter) {
  ::close(fds_[0]);
  // Puts a valid descriptor back in the slot, so TearDown does not close the same number twice.
  fds_[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Without this, writing to a pipe with no reader would kill the test process; ignored, the write
  // fails with EPIPE and the buffer drops its text.
  signal(SIGPIPE, SIG_IGN);
  ConsoleStream console(fds_[1], std::chrono::milliseconds(1));
  WriteConsole(&console, "nobody reads this\n");
  console << "nor this" << std::flush;
  console.WriteOut();
  EXPECT_TRUE(console.good());
}

}  // namespace
}  // namespace vumo::node
