#include "apps/node/internal/adapters/cli/persistent_output_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace vumo::adapters::cli {
namespace {

std::string readRecording(const std::string& name) {
  std::ifstream in(std::string(VUMO_RECORDINGS) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Claude Code turns bracketed paste back on just before its input line is ready: in the
// recordings that is where each typed prompt (the start of a run) begins. The first one
// belongs to the trust screen.
std::vector<std::string> runsOf(const std::string& raw) {
  static const std::string kInputReady = "\x1b(B\x0f\x1b[?2004h";
  std::vector<size_t> at;
  for (size_t i = raw.find(kInputReady); i != raw.npos; i = raw.find(kInputReady, i + 1)) {
    at.push_back(i);
  }
  at.push_back(raw.size());
  std::vector<std::string> runs;
  for (size_t k = 1; k + 1 < at.size(); k++) runs.push_back(raw.substr(at[k], at[k + 1] - at[k]));
  return runs;
}

struct filterRun {
  std::vector<std::string> deltas;
  std::string flushed;
  std::string completion;
  bool hasOutput = false;

  std::string text() const {
    std::string all;
    for (const auto& d : deltas) all += d;
    return all + flushed;
  }
};

filterRun feed(persistentOutputFilter& f, std::string_view stream, size_t chunk) {
  filterRun r;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    r.deltas.push_back(f.Filter(stream.substr(i, chunk)));
  }
  r.hasOutput = f.HasOutput();
  r.completion = f.CompletionMessage();
  r.flushed = f.Flush();
  return r;
}

filterRun feedClaude(std::string_view stream, std::string_view prompt, size_t chunk = 4096,
                     std::string_view baseline = "") {
  auto f = newClaudeTUIOutputFilter(prompt, baseline);
  return feed(*f, stream, chunk);
}

TEST(CleanClaudeTerminalOutput, RemovesSequencesAndControlsKeepsText) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\xc2\xa0"
       "b",
       "a b"},
      {"a\x07"
       "b\x01\x0b\x0c\x1f"
       "c\td\n",
       "abc\td\n"},
      {"x\r\ny\rz", "x\ny\nz"},
      {"\x1b]0;title\x07keep\x1b]8;;http://x\x1b\\", "keep"},
      // Each command ends at its own terminator, whichever kind comes first.
      {"\x1b]8;;http://x\x1b\\link\x1b]0;t\x07 end", "link end"},
      {"\x1b[38;5;246mgrey\x1b[39m \x1b[?25l\x1b[2 qcur", "grey cur"},
      // Cursor jumps vanish: the words they separate run together.
      {"say hi\x1b[37Gto", "say hito"},
      {"\r\x1b[K\n", "\n"},
      {"a\r\r\nb\r\rc", "a\nb\n\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanClaudeTerminalOutput(c.in), c.want) << c.in;
}

TEST(PersistentOutputFilter, ClaudeFilterOnlyForClaudeOnATerminal) {
  struct {
    std::string target, command;
    bool terminal, claude;
  } cases[] = {
      {"assistant", "claude", true, true},   {"assistant", "/opt/bin/Claude", true, true},
      {"My-Claude-TUI", "tool", true, true}, {"assistant", "claude-code", true, false},
      {"claude", "claude", false, false},
  };
  for (const auto& c : cases) {
    config::CLIProfileConf profile;
    profile.Command = c.command;
    profile.Terminal = c.terminal;
    auto f = newPersistentOutputFilter(c.target, "hi there", "", profile);
    // The passthrough filter hands every chunk on as it is; the Claude filter holds a
    // chunk that is no answer.
    EXPECT_EQ(f->Filter("plain\n").empty(), c.claude) << c.target << " " << c.command;
    if (!c.claude) {
      EXPECT_EQ(f->Flush(), "");
      EXPECT_FALSE(f->HasOutput());
      EXPECT_EQ(f->CompletionMessage(), "");
    }
  }
}

// A terminal's raw chunk may end inside a character: its start waits for the next chunk
// rather than going out as half a character.
TEST(PersistentOutputFilter, PassthroughCarriesACutCharacter) {
  config::CLIProfileConf profile;
  profile.Command = "tool";
  profile.Terminal = true;
  auto f = newPersistentOutputFilter("plain", "p", "", profile);
  EXPECT_EQ(f->Filter("caf\xC3"), "caf");
  EXPECT_EQ(f->Filter("\xA9 \xE2\x82"), "\xC3\xA9 ");
  EXPECT_EQ(f->Filter("\xAC!"), "\xE2\x82\xAC!");
  EXPECT_EQ(f->Filter("\xF0\x9F"), "");
  EXPECT_EQ(f->Flush(), "\xF0\x9F");
  EXPECT_EQ(f->Flush(), "");
}

TEST(ClaudeLineClassifiers, AssistantAndBoundaryLines) {
  std::string text;
  EXPECT_TRUE(claudeAssistantLine("  ⏺ Hello there ", &text));
  EXPECT_EQ(text, "Hello there");
  EXPECT_TRUE(claudeAssistantLine("● answer", &text));
  EXPECT_FALSE(claudeAssistantLine("● Thinking… (3s)", &text));
  EXPECT_FALSE(claudeAssistantLine("⏺ working (esc to interrupt)", &text));
  EXPECT_FALSE(claudeAssistantLine("●", &text));
  EXPECT_FALSE(claudeAssistantLine("plain", &text));

  for (const char* line :
       {"", "> typed", "❯ ", "╰──╯", "✻ Baked for 0s", "⎿  Tip: x", "Tip: use /theme",
        "(12 tokens)", "⏵⏵ bypass permissions on", "Pondering…"}) {
    EXPECT_TRUE(isClaudeTUIBoundaryLine(line)) << line;
  }
  EXPECT_FALSE(isClaudeTUIBoundaryLine("⏺ not a boundary"));
  EXPECT_FALSE(isClaudeTUIBoundaryLine("an answer line"));
}

// The run's prompt is typed into the input line, which Claude Code echoes.
const std::string kEcho = "❯ greet me\r\n";

TEST(ClaudeFilter, CompleteLinesOnlyAndAppendOnly) {
  auto f = newClaudeTUIOutputFilter("greet me", "");
  EXPECT_EQ(f->Filter(kEcho), "");
  EXPECT_EQ(f->Filter("⏺ Hel"), "");
  EXPECT_EQ(f->Filter("lo"), "");
  EXPECT_EQ(f->Filter("\r\n"), "Hello");
  EXPECT_EQ(f->Filter("world\r\n"), "\nworld");
  EXPECT_EQ(f->Flush(), "");
  EXPECT_TRUE(f->HasOutput());
}

TEST(ClaudeFilter, UnterminatedAnswerComesOutOnFlush) {
  auto f = newClaudeTUIOutputFilter("greet me", "");
  EXPECT_EQ(f->Filter(kEcho + "⏺ Hello"), "");
  EXPECT_TRUE(f->HasOutput());
  EXPECT_EQ(f->Flush(), "Hello");
}

TEST(ClaudeFilter, AnswerClosedByALineThatEndsIt) {
  for (const char* end : {"╰──────╯", "❯ "}) {
    auto f = newClaudeTUIOutputFilter("", "");
    EXPECT_EQ(f->Filter(std::string("⏺ first\r\n⏺ Hello") + "\x1b[1B\r" + end), "Hello") << end;
  }
}

TEST(ClaudeFilter, EarlierAnswerIsNotHandedOutAgain) {
  // No prompt echo: the answer on screen is the one from before the run.
  auto f = newClaudeTUIOutputFilter("next question", "Old answer");
  EXPECT_EQ(f->Filter("⏺ Old answer\r\n╰───╯\r\n"), "");
  EXPECT_EQ(f->Flush(), "");
  EXPECT_FALSE(f->HasOutput());
}

TEST(ClaudeFilter, EchoOfThePromptIsNoAnswer) {
  auto f = newClaudeTUIOutputFilter("alpha beta gamma delta", "");
  EXPECT_EQ(f->Filter("⏺ alpha beta\r\ngamma\r\n╰───╯\r\n"), "");
  EXPECT_EQ(f->Flush(), "");
  EXPECT_TRUE(isClaudePromptEchoMessage("alpha beta\ngamma", "alpha beta gamma delta"));
  EXPECT_FALSE(isClaudePromptEchoMessage("alpha beta\nomega", "alpha beta gamma delta"));
}

TEST(ClaudeFilter, PromptReadyOnlyAfterAnAnswer) {
  auto f = newClaudeTUIOutputFilter("greet me", "");
  f->Filter("❯ \r\n");
  EXPECT_EQ(f->CompletionMessage(), "");
  EXPECT_EQ(f->Filter(kEcho + "⏺ Hello\r\n\r\n❯ \r\n"), "Hello");
  EXPECT_EQ(f->CompletionMessage(), "prompt-ready");
}

struct recordedRun {
  const char* file;
  size_t run;
  const char* prompt;
  const char* answer;
};

const recordedRun kRecordedRuns[] = {
    {"claude-two-answers-and-status.raw", 0, "say hi to the tester",
     "Hello from fake anthropic: say hi to the tester"},
    {"claude-two-answers-and-status.raw", 1, "and now a second question",
     "Hello from fake anthropic: and now a second question"},
    {"claude-multiline-answers.raw", 0, "please answer in 4 lines",
     "Line 1 of the fake anthropic answer to: please answer in 4 lines\n"
     "Line 2 of the fake anthropic answer to: please answer in 4 lines\n"
     "Line 3 of the fake anthropic answer to: please answer in 4 lines\n"
     "Line 4 of the fake anthropic answer to: please answer in 4 lines"},
    {"claude-multiline-answers.raw", 1, "now answer in 2 lines",
     "Line 1 of the fake anthropic answer to: now answer in 2 lines\n"
     "Line 2 of the fake anthropic answer to: now answer in 2 lines"},
};

// Today's Claude Code separates words with cursor jumps and draws a multi-line answer's
// lines beside and below a "●" drawn first: the answers must still come out as written.
TEST(ClaudeFilter, RecordedAnswers) {
  for (const auto& rec : kRecordedRuns) {
    std::string raw = readRecording(rec.file);
    std::vector<std::string> runs = runsOf(raw);
    ASSERT_GT(runs.size(), rec.run) << rec.file;
    // What a session's tail holds from before the run: the earlier answer as baseline.
    std::string before = raw.substr(0, raw.find(runs[rec.run]));
    std::string tail = before.substr(before.size() - std::min<size_t>(before.size(), 2048));
    std::string baseline =
        latestClaudeAssistantMessageFromCleanOutput(cleanClaudeTerminalOutput(tail)).text;
    filterRun r = feedClaude(runs[rec.run], rec.prompt, 4096, baseline);
    EXPECT_EQ(r.text(), rec.answer) << rec.file << " run " << rec.run;
    EXPECT_EQ(r.completion, "prompt-ready") << rec.file << " run " << rec.run;
  }
}

// A 150-line answer recorded from the released tool on its alternate screen: the echoed
// prompt and the answer's first lines go past the top of the 80 rows long before the
// answer ends, and one read may hold several frames. Every line comes out once, in order,
// whatever the chunk size, and the next run hands out only its own answer.
TEST(ClaudeFilter, RecordedAnswerLongerThanTheScreen) {
  const std::string raw = readRecording("claude-150-lines.raw");
  std::string want;
  for (int i = 1; i <= 150; i++) {
    want += (i > 1 ? "\n" : "") + fmt::format("Line {} of 150 from the stand-in model.", i);
  }
  for (size_t chunk : {512, 4096, 65536}) {
    filterRun r = feedClaude(raw, "please answer in 150 lines", chunk);
    EXPECT_EQ(r.text(), want) << "chunks of " << chunk;
    EXPECT_EQ(r.completion, "prompt-ready") << "chunks of " << chunk;
  }
  const std::string tail = raw.substr(raw.size() - 2048);
  const std::string baseline =
      latestClaudeAssistantMessageFromCleanOutput(cleanClaudeTerminalOutput(tail)).text;
  filterRun next =
      feedClaude(readRecording("claude-after-150-lines.raw"), "and now say hi", 4096, baseline);
  EXPECT_EQ(next.text(), "Hello from the stand-in model: the node streamed this answer.");
}

// A Claude-like stream of a long answer: the typed prompt echoed character by character,
// the echo line, spinners and window titles redrawn as it goes, every line of the answer
// written on its own, and the closing status, frame and input line.
std::string longAnswerStream(const std::string& prompt, int lines, std::string* answer) {
  std::string s;
  for (char c : prompt) s += std::string("\x1b[2C\x1b[3A") + c + "\x1b[7m \x1b[27m\r\r\n\r\n";
  s += "\x1b[4A\x1b[48;5;237m❯ \x1b[38;5;231m" + prompt + "\x1b[39m   \x1b[1B\x1b[49m\x1b[K\r\n";
  s += "✽ Working… (esc to interrupt)\x1b[K\r\n";
  for (int i = 1; i <= lines; i++) {
    std::string line = "Line " + std::to_string(i) + " of the long answer: café 中文 naïve text";
    if (i > 1) *answer += "\n";
    *answer += line;
    s += (i == 1 ? "⏺ " : "  ") + line + "\r\r\n";
    if (i % 40 == 0) s += "\x1b]0;◐ Claude Code\x07\x1b]8;;x\x1b\\\x1b[1A\x1b[1B\x1b[K";
  }
  s += "\r\n✻ Baked for 3s\r\n──────────\r\n❯\xc2\xa0\x1b[7m \x1b[27m\r\n";
  return s;
}

// Bytes that exercise every path of both views: sequences of every kind (some cut short,
// some never ended), line ends alone and in pairs, answer and echo lines, frames, wide and
// multi-byte characters and invalid bytes.
std::string tokenStream(size_t size, unsigned seed) {
  static const std::vector<std::string> kTokens = {
      "\x1b[", "\x1b]0;t", "\x07",    "\x1b\\",    "\x1b",       "\r",
      "\n",    "\r\n",     "\x1b[2A", "\x1b[K",    "\x1b[5G",    "\x1b[38;5;1m",
      "● ",    "⏺ ",     "❯ ",      "alpha ",    "beta ",      "gamma",
      "─────", "╰─╯",      "✻ Baked", "thinking",  "\xc2\xa0",   "中",
      "é",     "\xe2\x97", "\xff",    "Tip: x",    "word ",      "  ",
      "0123",  "\t",       "\x1b(B",  "\x1b[?25l", "(3 tokens)", "> "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += kTokens[rng() % kTokens.size()];
  return s;
}

// The incremental filter must hand out exactly what rendering and cleaning everything
// again for every chunk hands out, chunk for chunk, whatever the chunk sizes: chunks of a
// byte or a few cut every sequence and character somewhere.
TEST(ClaudeFilter, IncrementalMatchesFullRender) {
  struct stream {
    std::string name, prompt, bytes;
  };
  std::vector<stream> streams;
  for (const auto& rec : kRecordedRuns) {
    streams.push_back({std::string(rec.file) + "#" + std::to_string(rec.run), rec.prompt,
                       runsOf(readRecording(rec.file))[rec.run]});
  }
  streams.push_back({"two-answers whole", "and now a second question",
                     readRecording("claude-two-answers-and-status.raw")});
  std::string answer;
  streams.push_back({"long answer", "write a long answer",
                     longAnswerStream("write a long answer", 1800, &answer)});
  for (unsigned seed = 1; seed <= 4; seed++) {
    streams.push_back({"tokens " + std::to_string(seed), "alpha beta",
                       tokenStream(seed == 1 ? 1500 : 6000, seed)});
  }
  for (const auto& s : streams) {
    for (size_t chunk : {1, 5, 31, 257, 4096, 7777}) {
      // The full render costs the whole output so far for every chunk: keep each case to
      // well under a million bytes rendered.
      if (s.bytes.size() / chunk * s.bytes.size() / 2 > 600000) continue;
      auto full = newClaudeTUIRerenderFilter(s.prompt, "");
      auto incremental = newClaudeTUIOutputFilter(s.prompt, "");
      for (size_t i = 0; i < s.bytes.size(); i += chunk) {
        std::string_view piece = std::string_view(s.bytes).substr(i, chunk);
        ASSERT_EQ(incremental->Filter(piece), full->Filter(piece))
            << s.name << " chunk " << chunk << " at " << i;
      }
      EXPECT_EQ(incremental->HasOutput(), full->HasOutput()) << s.name << " chunk " << chunk;
      EXPECT_EQ(incremental->CompletionMessage(), full->CompletionMessage()) << s.name;
      EXPECT_EQ(incremental->Flush(), full->Flush()) << s.name << " chunk " << chunk;
    }
  }
}

// Output without line ends is scanned on trial only now and then while it grows, yet the
// run's end sees all of it: in all, the filter hands out what the full render does.
TEST(ClaudeFilter, AnswerWithoutLineEndsComesOutWhole) {
  const std::string prompt = "write without line ends";
  std::string stream = "\x1b[48;5;237m❯ " + prompt + "\x1b[49m\r\n⏺ ";
  for (int i = 0; stream.size() < 60000; ++i) stream += "word" + std::to_string(i) + " ";
  for (size_t chunk : {1000, 4096}) {
    auto full = newClaudeTUIRerenderFilter(prompt, "");
    auto incremental = newClaudeTUIOutputFilter(prompt, "");
    std::string fromFull, fromIncremental;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      std::string_view piece = std::string_view(stream).substr(i, chunk);
      fromIncremental += incremental->Filter(piece);
      fromFull += full->Filter(piece);
    }
    fromIncremental += incremental->Flush();
    fromFull += full->Flush();
    EXPECT_EQ(fromIncremental, fromFull) << "chunk " << chunk;
    EXPECT_NE(fromIncremental.find("word4000 "), std::string::npos) << "chunk " << chunk;
  }
}

// The long answer's deltas add up to the answer whatever the chunk size.
TEST(ClaudeFilter, LongAnswerInChunksOfManySizes) {
  std::string answer;
  std::string stream = longAnswerStream("write a long answer", 1800, &answer);
  for (size_t chunk : {333, 4096}) {
    std::string got = feedClaude(stream, "write a long answer", chunk).text();
    auto diff = std::mismatch(got.begin(), got.end(), answer.begin(), answer.end());
    EXPECT_TRUE(got == answer) << "chunk " << chunk << ": differs at byte "
                               << diff.first - got.begin() << " of " << got.size();
  }
}

// What a tool that scrolls (no alternate screen) writes for a long answer, as the stand-in
// tool writes it: the typed prompt redrawn at each key, its echo, the answer line by line
// and the closing status, frame and input line.
std::string scrollingAnswerStream(const std::string& prompt, int lines, std::string* answer) {
  std::string s, typed;
  for (char c : prompt) s += "\r\x1b[K❯ " + (typed += c);
  s += "\r\x1b[K❯ " + prompt + "\r\n\r\n";
  *answer = "Hello from the stand-in: " + prompt;
  s += "● " + *answer + "\r\n";
  for (int i = 2; i <= lines; i++) {
    std::string line = "Line " + std::to_string(i) + " of a long answer";
    *answer += "\n" + line;
    s += "  " + line + "\r\n";
  }
  s += "\r\n✻ Baked for 0s\r\n──────\r\n❯ ";
  return s;
}

// A busy node reads seldom, so one read may carry far more lines than the screen holds,
// and the next only a few bytes: whatever the read sizes, every line comes out once, in
// order.
TEST(ClaudeFilter, ScrollingAnswerInReadsOfRandomSizes) {
  std::string answer;
  std::string stream = scrollingAnswerStream("long", 3000, &answer);
  // Cut where a read of many lines ends a line and the next read only starts the next
  // one (its indent): the screen then shows no line past what was handed out.
  {
    auto f = newClaudeTUIOutputFilter("long", "");
    size_t cut = stream.find("  Line 500 of");
    std::string got = f->Filter(std::string_view(stream).substr(0, cut));
    got += f->Filter(std::string_view(stream).substr(cut, 2));
    got += f->Filter(std::string_view(stream).substr(cut + 2));
    got += f->Flush();
    EXPECT_TRUE(got == answer) << "cut after a read of many lines: " << got.substr(0, 200);
  }
  for (unsigned seed = 1; seed <= 8; seed++) {
    std::mt19937 rng(seed);
    auto f = newClaudeTUIOutputFilter("long", "");
    std::string got;
    for (size_t i = 0; i < stream.size();) {
      size_t n = rng() % 4 == 0 ? 1 + rng() % 20000 : 1 + rng() % 300;
      got += f->Filter(std::string_view(stream).substr(i, n));
      i += n;
    }
    got += f->Flush();
    auto diff = std::mismatch(got.begin(), got.end(), answer.begin(), answer.end());
    ASSERT_TRUE(got == answer) << "seed " << seed << ": differs at byte "
                               << diff.first - got.begin() << " of " << got.size() << ": ..."
                               << got.substr(std::max<ptrdiff_t>(0, diff.first - got.begin() - 80),
                                             160);
  }
}

}  // namespace
}  // namespace vumo::adapters::cli
