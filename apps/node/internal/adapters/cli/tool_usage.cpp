/*
 * Turns the JSON lines an agent tool prints into token counts and a price, and merges them with
 * the machine's figures into one run cost. Each output format has a reader that skips lines
 * without its marker text, decodes the rest and checks the event type. What it finds goes into one
 * stored report, which is either overwritten or added to, depending on whether the tool sends
 * totals or steps. When there is no report, the caller's word-based figures are used instead.
 */
#include "apps/node/internal/adapters/cli/tool_usage.h"

#include <string.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vumo::adapters::cli {
namespace {

using nlohmann::json;

// A count: a JSON number that is finite and not negative, truncated; 0 otherwise.
int64_t count(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v <= 0) return 0;
  // The maximum rounds up to 2^63 as a double, so `>=` catches every value the cast below could
  // not hold; converting such a value would be undefined behaviour.
  if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

// A price: a finite, non-negative number; none otherwise.
std::optional<double> price(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks
// between them. Otherwise the reference points into `obj`, which must outlive it.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool isType(const json& obj, std::string_view type) {
  const json& t = member(obj, "type");
  // The string test comes first because `get_ref` throws on a value of another type.
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

// The line as a JSON object, when it may be a usage line: only lines that name `marker`
// are decoded, so the run's text lines cost the reader a search, not a second parse.
std::optional<json> decode(std::string_view line, std::string_view marker) {
  // glibc's memmem searches a line many times faster than string_view::find.
  if (::memmem(line.data(), line.size(), marker.data(), marker.size()) == nullptr) {
    return std::nullopt;
  }
  // With exceptions off, a malformed line yields a discarded value, which is not an object and so
  // ends as no result.
  json obj = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;
  return obj;
}

// Adds two counts, stopping at the maximum. The limit is compared with `max - b` because `a + b`
// itself could overflow; this needs `b` to be non-negative, which `count` ensures.
int64_t sum(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// Keeps what the lines report: replaced by a cumulative report, added to by a per-step one.
class readerBase : public toolUsageReader {
 public:
  std::optional<toolUsage> Reported() const override { return reported_; }

 protected:
  // The price is overwritten along with the tokens, so a later report without one clears the
  // earlier price.
  void replace(int64_t in, int64_t out, std::optional<double> cost) {
    reported_ = toolUsage{.tokens = {.input_tokens = in, .output_tokens = out}, .cost_usd = cost};
  }
  void add(int64_t in, int64_t out, std::optional<double> cost) {
    toolUsage u = reported_.value_or(toolUsage{});
    u.tokens.input_tokens = sum(u.tokens.input_tokens, in);
    u.tokens.output_tokens = sum(u.tokens.output_tokens, out);
    // The price stays unset until some step carries one: steps of 0.01, none and 0.02 give 0.03,
    // while steps without prices give none rather than 0.
    if (cost) u.cost_usd = u.cost_usd.value_or(0) + *cost;
    reported_ = u;
  }

 private:
  std::optional<toolUsage> reported_;
};

// Takes the totals from a "result" line. Cached input is counted as input: 100 fresh, 20
// cache-creation and 300 cache-read tokens give 420.
class claudeUsage final : public readerBase {
 public:
  void Read(std::string_view line) override {
    auto obj = decode(line, "\"usage\"");
    if (!obj || !isType(*obj, "result")) return;
    const json& u = member(*obj, "usage");
    if (!u.is_object()) return;
    const int64_t in = sum(sum(count(u, "input_tokens"), count(u, "cache_creation_input_tokens")),
                           count(u, "cache_read_input_tokens"));
    replace(in, count(u, "output_tokens"), price(*obj, "total_cost_usd"));
  }
};

// Adds up the "turn.completed" lines, so two turns with 100 and 150 input tokens report 250. No
// price is read, so the cost stays unset.
class codexUsage final : public readerBase {
 public:
  void Read(std::string_view line) override {
    auto obj = decode(line, "\"usage\"");
    if (!obj || !isType(*obj, "turn.completed")) return;
    const json& u = member(*obj, "usage");
    if (!u.is_object()) return;
    add(count(u, "input_tokens"), count(u, "output_tokens"), std::nullopt);
  }
};

// Adds up the "step_finish" lines, whose tokens and cost both sit inside "part". Cache reads and
// writes count as input, reasoning as output.
class opencodeUsage final : public readerBase {
 public:
  void Read(std::string_view line) override {
    auto obj = decode(line, "\"tokens\"");
    if (!obj || !isType(*obj, "step_finish")) return;
    const json& part = member(*obj, "part");
    const json& t = member(part, "tokens");
    if (!t.is_object()) return;
    // A missing "cache" becomes null here, and `count` then reads both of its fields as 0.
    const json& cache = member(t, "cache");
    const int64_t in = sum(sum(count(t, "input"), count(cache, "read")), count(cache, "write"));
    add(in, sum(count(t, "output"), count(t, "reasoning")), price(part, "cost"));
  }
};

// Follows running totals from "agent_event" lines until a "run_result" brings the closing figures.
// Both kinds are cumulative, so each report replaces the one before.
class clineUsage final : public readerBase {
 public:
  void Read(std::string_view line) override {
    auto obj = decode(line, "sage");  // "usage", "aggregateUsage"
    if (!obj) return;
    if (isType(*obj, "run_result")) {
      const json& agg = member(*obj, "aggregateUsage");
      // The aggregate figures win when present; plain "usage" is only the fallback.
      const json& u = agg.is_object() ? agg : member(*obj, "usage");
      if (!u.is_object()) return;
      const int64_t in = sum(sum(count(u, "inputTokens"), count(u, "cacheReadTokens")),
                             count(u, "cacheWriteTokens"));
      replace(in, count(u, "outputTokens"), price(u, "totalCost"));
      // Set only after figures were found, so a "run_result" without them leaves later running
      // totals in force.
      final_ = true;
    } else if (!final_ && isType(*obj, "agent_event")) {
      const json& ev = member(*obj, "event");
      if (!isType(ev, "usage")) return;
      replace(count(ev, "totalInputTokens"), count(ev, "totalOutputTokens"),
              price(ev, "totalCost"));
    }
  }

 private:
  bool final_ = false;  // the run's closing figures are in: running totals no longer count
};

}  // namespace

std::unique_ptr<toolUsageReader> toolUsageReader::For(std::string_view outputFormat) {
  if (outputFormat == "claude-json") return std::make_unique<claudeUsage>();
  if (outputFormat == "codex-json") return std::make_unique<codexUsage>();
  if (outputFormat == "opencode-json") return std::make_unique<opencodeUsage>();
  if (outputFormat == "cline-json") return std::make_unique<clineUsage>();
  // An unknown format has no reader; `runCostOf` accepts the null and falls back to `words`.
  return nullptr;
}

runtime::RunCost runCostOf(const ResourceUsage& machine, const toolUsageReader* tool,
                           runtime::UsageStats words) {
  runtime::RunCost cost;
  // To the microsecond, the kernel's own grain: no float noise in the event's text.
  cost.cpu_seconds = std::round(machine.cpu_seconds * 1e6) / 1e6;
  cost.peak_memory_bytes = machine.peak_memory_bytes;
  cost.processes = machine.processes;
  std::optional<toolUsage> reported = tool ? tool->Reported() : std::nullopt;
  // Any report wins over `words`, even one whose counts are all 0, because the test is whether a
  // report exists.
  if (reported) {
    cost.usage = reported->tokens;
    cost.cost_usd = reported->cost_usd;
    cost.usage_source = runtime::kUsageFromTool;
  } else {
    cost.usage = words;
    cost.usage_source = runtime::kUsageFromWords;
  }
  return cost;
}

}  // namespace vumo::adapters::cli
