// The usage each released tool reports, read from its own recorded lines (recorded against
// the stand-in model server, which answers 10 input and 10 output tokens), and the forms
// of usage lines that decide the sums.
#include "apps/node/internal/adapters/cli/tool_usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/node/internal/adapters/cli/oneshot.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

// Feeds the lines through a single reader, so totals build up as they would over one run. Lines
// are trimmed, and those not beginning with "{" are dropped here, because Read requires both. A
// format without a reader fails the test before nullopt is returned, so a mistyped format name
// cannot pass as a case that expects no usage.
std::optional<toolUsage> ReadAll(std::string_view format, const std::vector<std::string>& lines) {
  auto reader = toolUsageReader::For(format);
  EXPECT_NE(reader, nullptr) << format;
  if (!reader) return std::nullopt;
  for (const std::string& line : lines) {
    std::string_view trimmed = TrimSpace(line);
    // The emptiness check must come first: front() on an empty view is undefined.
    if (!trimmed.empty() && trimmed.front() == '{') reader->Read(trimmed);
  }
  return reader->Reported();
}

// VUMO_RECORDINGS has to be defined by the build as the directory of the recordings. A file that
// cannot be opened is reported here by name and gives no lines, so the usage check that follows
// fails too.
std::vector<std::string> Recording(const std::string& file) {
  std::ifstream in(std::string(VUMO_RECORDINGS) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A cost of nullopt means the tool must give no price, which is not the same as 0.0, a reported
// price of zero.
struct Want {
  int64_t in, out;
  std::optional<double> cost;
};

// The ASSERT guards the dereferences below it. It leaves only this helper, so the caller's loop
// still goes on to its next case. Costs are compared exactly, which suits prices passed on as
// parsed and sums such as 0.25 + 0.5, which doubles hold without rounding.
void ExpectUsage(const std::optional<toolUsage>& got, const Want& want, const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what;
  EXPECT_EQ(got->tokens.input_tokens, want.in) << what;
  EXPECT_EQ(got->tokens.output_tokens, want.out) << what;
  EXPECT_EQ(got->cost_usd, want.cost) << what;
}

// The codex row expects no cost at all, while the opencode and cline rows expect a cost of zero,
// so a reader must not turn one into the other.
TEST(ToolUsage, RecordedRunsOfTheReleasedTools) {
  struct Case {
    const char* file;
    const char* format;
    Want want;
  } cases[] = {
      {"claude-2.1.351-answer.jsonl", "claude-json", {10, 10, 0.00024}},
      {"codex-0.177.3-answer.jsonl", "codex-json", {10, 10, std::nullopt}},
      {"opencode-1.19.5-answer.jsonl", "opencode-json", {10, 10, 0.0}},
      {"cline-3.0.76-answer.jsonl", "cline-json", {10, 10, 0.0}},
      // A run that never reached the model: the tool says so, with zeros.
      {"cline3-failed.jsonl", "cline-json", {0, 0, 0.0}},
  };
  for (const Case& c : cases) ExpectUsage(ReadAll(c.format, Recording(c.file)), c.want, c.file);
}

// The expected figures follow from the lines. Claude input is 3 + 100 + 2000 = 2103. Codex input
// is 10 + 20 = 30, without adding the 4 cached tokens again. Opencode input is 10 + 100 + 1 from
// the first step and 1 from the second, 112 in all, and its output is 5 + 2 + 1 = 8. Cline input
// is 7 + 10 = 17, and the running total of 99 that arrives after the result changes nothing.
TEST(ToolUsage, UsageLinesAndTheirSums) {
  struct Case {
    const char* name;
    const char* format;
    std::vector<std::string> lines;
    // Absent means that Reported() must give nothing, as after a failed turn. Want{0, 0, ...}
    // instead demands a report whose counts are zero, as when the counts are -5 and the string
    // "7". Counts too large for int64_t, such as 1e30, stop at its maximum, and fractions are
    // dropped, so 2.9 reads as 2.
    std::optional<Want> want;
  } cases[] = {
      {"claude: cache writes and reads are input the model read",
       "claude-json",
       {R"({"type":"result","usage":{"input_tokens":3,"cache_creation_input_tokens":100,)"
        R"("cache_read_input_tokens":2000,"output_tokens":7},"total_cost_usd":0.5})"},
       Want{2103, 7, 0.5}},
      {"claude: only the result counts, and the last one",
       "claude-json",
       {R"({"type":"assistant","message":{"usage":{"input_tokens":99,"output_tokens":99}}})",
        R"({"type":"result","usage":{"input_tokens":1,"output_tokens":2}})",
        R"({"type":"result","usage":{"input_tokens":5,"output_tokens":6},"total_cost_usd":1})"},
       Want{5, 6, 1.0}},
      {"claude: a run cut short before its result reports nothing",
       "claude-json",
       {R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":9}}}})"},
       std::nullopt},
      {"codex: turns add up; cached input is part of the input",
       "codex-json",
       {R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":3}})",
        R"({"type":"turn.completed","usage":{"input_tokens":20,"output_tokens":5}})"},
       Want{30, 8, std::nullopt}},
      {"codex: a failed turn reports nothing",
       "codex-json",
       {R"({"type":"turn.failed","error":{"message":"boom"}})"},
       std::nullopt},
      {"opencode: steps add up, with cache and reasoning",
       "opencode-json",
       {R"({"type":"step_finish","part":{"tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":100,"write":1}},"cost":0.25}})",
        R"({"type":"step_finish","part":{"tokens":{"input":1,"output":1},"cost":0.5}})"},
       Want{112, 8, 0.75}},
      {"cline: running totals until the closing result, which wins",
       "cline-json",
       {R"({"type":"agent_event","event":{"type":"usage","totalInputTokens":4,"totalOutputTokens":2,"totalCost":0.1}})",
        R"({"type":"run_result","usage":{"inputTokens":1,"outputTokens":1},"aggregateUsage":{"inputTokens":7,"outputTokens":3,"cacheReadTokens":10,"totalCost":0.2}})",
        R"({"type":"agent_event","event":{"type":"usage","totalInputTokens":99,"totalOutputTokens":99}})"},
       Want{17, 3, 0.2}},
      {"cline: running totals alone, when the run ended before its result",
       "cline-json",
       {R"({"type":"agent_event","event":{"type":"usage","totalInputTokens":4,"totalOutputTokens":2,"totalCost":0.1}})"},
       Want{4, 2, 0.1}},
      {"numbers that are no counts read as zero; a price that is none is left out",
       "claude-json",
       {R"({"type":"result","usage":{"input_tokens":-5,"output_tokens":"7"},"total_cost_usd":-1})"},
       Want{0, 0, std::nullopt}},
      {"lines that are not JSON objects are passed over",
       "codex-json",
       {R"({"type":"turn.completed","usage":)", R"(["usage"])",
        R"({"type":"turn.completed","usage":{"input_tokens":1e30,"output_tokens":2.9}})"},
       Want{std::numeric_limits<int64_t>::max(), 2, std::nullopt}},
  };
  for (const Case& c : cases) {
    std::optional<toolUsage> got = ReadAll(c.format, c.lines);
    // Handled apart from ExpectUsage, which treats a missing report as a failure.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ExpectUsage(got, *c.want, c.name);
    }
  }
}

// For answers null for these names, the empty one included, so a caller has to check the pointer
// before calling Read.
TEST(ToolUsage, FormatsWithoutUsageHaveNoReader) {
  for (const char* format : {"stream-json", "text", ""}) {
    EXPECT_EQ(toolUsageReader::For(format), nullptr) << format;
  }
}

// Keeps the events of a run.
class keepingSink : public runtime::EventSink {
 public:
  // Stores a copy, since the reference need not outlive the call. Arrival order is kept, which
  // lets the test below take the last element as the terminal event.
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    events.push_back(ev);
    return {};
  }
  std::vector<runtime::RuntimeEvent> events;
};

// A run of a tool ends with an event that says what it cost: the tool's own tokens and
// price when its lines carry them, else the word counts; the machine's figures always.
TEST(ToolUsage, TheRunsTerminalEventSaysWhatItCost) {
  // The line itself says is_error is false, so in the last case the "error" type has to come from
  // the exit status of 3.
  const std::string result =
      R"({"type":"result","is_error":false,"usage":{"input_tokens":12,"output_tokens":34},)"
      R"("total_cost_usd":0.5})";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* format;
    const char* type;
    // In the "words" rows the input count is 3, for the prompt "a b c". The same printed text
    // gives 0 output words under claude-json, where it is not a JSON line, but 3 under "text",
    // where raw output is counted.
    int64_t in, out;
    const char* source;
    // Held as text because the event carries the price in its string metadata, so the formatting
    // is checked too: 0.5 must appear as "0.5".
    std::optional<std::string> cost;
  } cases[] = {
      {"tool tokens", {"say:" + result}, "claude-json", "complete", 12, 34, "tool", "0.5"},
      {"no usage line: words",
       {"say:one two three"},
       "claude-json",
       "complete",
       3,
       0,
       "words",
       std::nullopt},
      {"raw output: words", {"say:one two three"}, "text", "complete", 3, 3, "words", std::nullopt},
      {"a failed exit still says what was spent",
       {"say:" + result, "exit:3"},
       "claude-json",
       "error",
       12,
       34,
       "tool",
       "0.5"},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case, so that the last event cannot be one left by an earlier run.
    keepingSink sink;
    CLIProfileConf profile{.Command = VUMO_AGENT_STANDIN, .OutputFormat = c.format};
    std::vector<std::string> args = c.steps;
    // The prompt is both the last argument of the command and a separate parameter of
    // executeCommand. Keep the two texts equal, and change the expected word counts with them.
    args.push_back("a b c");
    runtime::ExecutionSpec spec{.run_id = "r", .target = "t"};
    (void)executeCommand(Context::Background(), args, "a b c", sink, spec, profile);
    // back() on an empty vector is undefined. Unlike in ExpectUsage, a failed ASSERT here ends the
    // whole test, so later cases do not run.
    ASSERT_FALSE(sink.events.empty()) << c.name;
    const runtime::RuntimeEvent& end = sink.events.back();
    EXPECT_EQ(end.type, c.type) << c.name;
    ASSERT_TRUE(end.usage.has_value()) << c.name;
    EXPECT_EQ(end.usage->input_tokens, c.in) << c.name;
    EXPECT_EQ(end.usage->output_tokens, c.out) << c.name;
    // The cost is read back out of the event, so this checks what a receiver of the event can
    // recover.
    const runtime::RunCost cost = runtime::RunCostOf(end);
    EXPECT_EQ(cost.usage_source, c.source) << c.name;
    // at() throws on a missing key, hence the count first. A missing price becomes nullopt and
    // must match a case that expects none.
    EXPECT_EQ(
        end.metadata.count("cost_usd") ? std::optional(end.metadata.at("cost_usd")) : std::nullopt,
        c.cost)
        << c.name;
    // The tool's processes were counted: a shell and its printf take some memory.
    ASSERT_TRUE(cost.cpu_seconds.has_value()) << c.name;
    // A process this short may use too little CPU time to measure, so zero is accepted.
    EXPECT_GE(*cost.cpu_seconds, 0) << c.name;
    ASSERT_TRUE(cost.peak_memory_bytes.has_value()) << c.name;
    EXPECT_GT(*cost.peak_memory_bytes, 0u) << c.name;
  }
}

}  // namespace
}  // namespace vumo::adapters::cli
