/*
 * Reads run records from a history file and prints them either as an aligned table or as one JSON
 * object per line. ListRuns checks the status filter, opens the history, fetches the newest rows
 * and hands them to one of the two writers. On the table path each record first becomes twelve
 * strings, and only then are widths measured and blanks added. The two forms differ in precision:
 * the table rounds, shortens and shows a dash for an absent value, while JSON keeps the full value
 * and writes null.
 */
#include "apps/node/cmd/node/runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "apps/node/internal/store/history.h"
#include "packages/base/text.h"

namespace vumo::cmd {
namespace {

using store::RunRecord;

// The values ListRuns accepts as a filter. Its error message spells the same names out by hand, so
// a new status has to be added in both places.
constexpr std::array<const char*, 5> kStatuses = {"running", "completed", "failed", "cancelled",
                                                  "rejected"};
// The error column of the table is one line of at most this many bytes; --json has it all.
constexpr size_t kErrorWidth = 72;

// The columns a text takes on a terminal, near enough for ids and names: one per
// character.
size_t columns(std::string_view s) {
  // In UTF-8 every byte after a character's first has the form 10xxxxxx, so skipping those counts
  // characters: a two-byte letter adds one, not two.
  return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// An error text as one line of the table: its words joined by single blanks, cut (at a
// character) to `limit` bytes with "...".
std::string oneLine(std::string_view text, size_t limit) {
  // Made valid first, because the cut below finds a character's start by its bytes.
  const std::string valid = ToValidUTF8(text);
  std::string line;
  for (std::string_view word : Fields(valid)) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (line.size() <= limit) return line;
  // Leaves room for the three dots, so `limit` must be at least 3 or the unsigned subtraction
  // wraps. With 72 the cut starts at 69 and moves back while that byte lies inside a character;
  // the result is never longer than 72 bytes.
  size_t cut = limit - 3;
  while (cut > 0 && (line[cut] & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

// Empty while a run has no completion time. The difference is passed on as it is; only
// tableDuration raises a negative one to zero.
std::optional<double> durationSeconds(const RunRecord& r) {
  if (!r.CompletedAt) return std::nullopt;
  return std::chrono::duration<double>(*r.CompletedAt - r.CreatedAt).count();
}

// RFC 3339 in UTC, as JSON readers expect a time: 2024-01-02T03:04:05.5Z.
std::string isoTime(const store::Time& t) {
  std::string s = store::FormatTime(t);  // "2024-01-02 03:04:05.5 +0000 UTC"
  s = s.substr(0, s.find(" +0000"));
  // The date fills indexes 0 to 9, so index 10 is the blank before the time.
  s[10] = 'T';
  return s + "Z";
}

// "2024-01-02 03:04:05", to the second: the table's start column (in UTC).
std::string tableTime(const store::Time& t) {
  std::string s = store::FormatTime(t);
  // A time without a fraction has no '.', so that find gives npos and the minimum falls on the
  // zone instead.
  return s.substr(0, std::min(s.find('.'), s.find(" +0000")));
}

// Divides by 1024 until the value is below 1024 or the units run out. 104857600 becomes 102400
// KiB, then 100, giving "100.0 MiB"; anything beyond TiB stays in TiB.
std::string bytes(uint64_t n) {
  constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  size_t unit = 0;
  for (v /= 1024; v >= 1024 && unit + 1 < kUnits.size(); v /= 1024) ++unit;
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string tableDuration(const RunRecord& r) {
  std::optional<double> secs = durationSeconds(r);
  if (!secs) return "-";
  // To the millisecond: the stored times are exact, the reader does not need them so.
  auto ms = std::chrono::milliseconds(std::llround(std::max(0.0, *secs) * 1000));
  return FormatDuration(ms);
}

// The cells must stand in the order of the headings in writeTable, since only their position ties
// them together.
std::array<std::string, 12> tableRow(const RunRecord& r) {
  const runtime::RunCost& c = r.Cost;
  auto or_dash = [](const std::optional<std::string>& s) { return s.value_or("-"); };
  std::optional<std::string> cpu, mem, procs, tokens, cost;
  if (c.cpu_seconds) cpu = fmt::format("{:.2f}s", *c.cpu_seconds);
  if (c.peak_memory_bytes) mem = bytes(*c.peak_memory_bytes);
  if (c.processes) procs = std::to_string(*c.processes);
  if (c.usage) {
    tokens = fmt::format("{}/{}", c.usage->input_tokens, c.usage->output_tokens);
    // The source is shown only beside token counts; jsonRow writes it even when there are none.
    if (!c.usage_source.empty()) *tokens += " (" + c.usage_source + ")";
  }
  if (c.cost_usd) cost = "$" + FormatFloat(*c.cost_usd);
  return {r.RunID,
          r.Adapter,
          r.Target,
          r.Status,
          tableTime(r.CreatedAt),
          tableDuration(r),
          or_dash(cpu),
          or_dash(mem),
          or_dash(procs),
          or_dash(tokens),
          or_dash(cost),
          oneLine(r.Error, kErrorWidth)};
}

void writeTable(const std::vector<RunRecord>& rows, std::ostream& out) {
  // Headings and rows are all held in memory, because a column's width is known only after its
  // last cell.
  std::vector<std::array<std::string, 12>> cells;
  cells.push_back({"RUN ID", "ADAPTER", "TARGET", "STATUS", "STARTED (UTC)", "DURATION", "CPU",
                   "PEAK MEMORY", "PROCS", "TOKENS IN/OUT", "COST", "ERROR"});
  for (const RunRecord& r : rows) cells.push_back(tableRow(r));
  std::array<size_t, 12> width{};
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], columns(row[i]));
  }
  for (const auto& row : cells) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The width is the column's maximum, so the subtraction cannot go below zero. In a column 7
      // wide, "cli" gets 7 - 3 + 2 = 6 blanks. The last column gets none, and the blanks left
      // before an empty error are trimmed below.
      if (i + 1 < row.size()) line += std::string(width[i] - columns(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

nlohmann::ordered_json jsonRow(const RunRecord& r) {
  const runtime::RunCost& c = r.Cost;
  // Tests whether a value is present, not whether it is non-zero: a measured 0 is written as 0 and
  // only an absent value as null.
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  // The ordered type keeps keys in the order they are assigned here.
  nlohmann::ordered_json j;
  j["run_id"] = r.RunID;
  j["adapter"] = r.Adapter;
  j["target"] = r.Target;
  j["session_id"] = r.SessionID;
  j["background"] = r.Background;
  j["status"] = r.Status;
  j["created_at"] = isoTime(r.CreatedAt);
  j["completed_at"] = r.CompletedAt ? nlohmann::ordered_json(isoTime(*r.CompletedAt)) : nullptr;
  j["duration_seconds"] = opt(durationSeconds(r));
  j["error"] = r.Error;
  j["cpu_seconds"] = opt(c.cpu_seconds);
  j["peak_memory_bytes"] = opt(c.peak_memory_bytes);
  j["processes"] = opt(c.processes);
  j["input_tokens"] = c.usage ? nlohmann::ordered_json(c.usage->input_tokens) : nullptr;
  j["output_tokens"] = c.usage ? nlohmann::ordered_json(c.usage->output_tokens) : nullptr;
  j["cost_usd"] = opt(c.cost_usd);
  j["usage_source"] = c.usage_source.empty() ? nullptr : nlohmann::ordered_json(c.usage_source);
  return j;
}

}  // namespace

Error ListRuns(const RunsOptions& opts, std::ostream& out, std::ostream& notice) {
  // Checked before the file is opened, so a mistyped status is reported even where no history
  // exists.
  if (!opts.status.empty() &&
      std::find(kStatuses.begin(), kStatuses.end(), opts.status) == kStatuses.end()) {
    return Errorf(
        "runs: unknown status {} (one of running, completed, failed, cancelled, "
        "rejected)",
        Quote(opts.status));
  }
  auto history = store::History::Open(opts.db);
  if (!history.ok()) {
    // Only a missing history gets the hint about where to look; other failures, such as a lock,
    // keep their own text.
    if (history.error().Is(store::ErrNoHistory())) {
      return Errorf(
          "runs: {} (a node writes it in its working directory, or in the workspace "
          "its edge names; --db names the file)",
          history.error().message());
    }
    return Wrap(history.error(), "runs");
  }
  auto rows = (*history)->Newest({.status = opts.status, .limit = opts.limit});
  if (!rows.ok()) return Wrap(rows.error(), "runs");
  if (rows->empty()) {
    std::ostream& where = opts.json ? notice : out;
    if (opts.status.empty()) {
      where << "no runs recorded yet in " << opts.db << "\n";
    } else {
      where << "no " << opts.status << " runs in " << opts.db << "\n";
    }
    // An empty history counts as success, so the command does not fail on a new node.
    return {};
  }
  if (!opts.json) {
    writeTable(*rows, out);
    return {};
  }
  // The indent of -1 puts each object on a single line, and newlines inside an error text are
  // escaped, so one line is always one run.
  for (const RunRecord& r : *rows) {
    // Tools' error texts may hold bytes that are not UTF-8: replaced, never a failure.
    out << jsonRow(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return {};
}

}  // namespace vumo::cmd
