// The virtual screen's rendering throughput on a full-screen agent session, against
// libvterm (Debian's libvterm-dev, used here only) fed the same bytes on the same 80 x 240
// grid. Each iteration builds a screen, replays the whole session and reads the visible
// text back out, which is the work the node does per render.
//
// The session comes from a generator that plays what an agent tool's terminal interface
// writes: a header, answers streamed as words placed with column jumps in 256 colours,
// spinner lines redrawn in place (cursor up, erase line), the input box redrawn at the
// bottom, window titles, occasional full redraws and scrolling, with CJK text, Hangul,
// emoji and box drawing throughout. About 1 MiB.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <random>
#include <string>
#include <vector>

#include "apps/node/internal/terminal/screen.h"

namespace {

constexpr int kRows = 80;
constexpr int kCols = 240;
constexpr size_t kSessionBytes = size_t{1} << 20;

// The columns a word takes on a terminal: two for CJK, Hangul and emoji, one otherwise.
int Cells(const std::string& word) {
  int cells = 0;
  for (unsigned char c : word) {
    if ((c & 0xC0) == 0x80) continue;
    cells += c >= 0xE3 ? 2 : 1;
  }
  return cells;
}

// Joins `lines` with CR LF, the way an agent tool's interface writes a block of lines.
std::string Block(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

std::string AgentSession() {
  std::mt19937 rng(20261215);
  auto pick = [&](const auto& items) { return std::string(items[rng() % std::size(items)]); };
  const char* words[] = {"the",          "answer", "function", "returns", "a",    "value",
                         "中文",         "日本語", "한국어",   "✅",       "🚀",    "file",
                         "src/main.cpp", "test",   "passes",   "😀",       "über", "naïve"};
  const char* colours[] = {"\x1b[38;5;231m", "\x1b[38;5;246m", "\x1b[38;5;174m", "\x1b[1m",
                           "\x1b[38;2;215;119;87m"};
  const char* spinner[] = {"✻", "✽", "✶", "✳", "·"};
  std::string rule;
  for (int i = 0; i < kCols; i++) rule += "─";
  const std::string header =
      "\x1b[2J\x1b[3J\x1b[H\x1b[38;2;215;119;87m ▐▛███▜▌\x1b[39m   \x1b[1mClaude Code\x1b[22m "
      "v2.1.347\r\n▝▜█████▛▘  Opus · API Usage Billing\r\n  ▘▘ ▝▝    /srv/demo/app\r\n\r\n";

  // A line of an answer: words placed at absolute columns, each in its colour.
  auto answerLine = [&](bool first) {
    std::string line = first ? "\x1b[38;5;231m●\x1b[39m" : "";
    int col = 3;
    int n = 5 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n && col < kCols - 20; i++) {
      std::string w = pick(words);
      line += "\x1b[" + std::to_string(col) + "G" + pick(colours) + w + "\x1b[39m";
      col += Cells(w) + 1;
    }
    return line;
  };

  std::string out = "\x1b[?25l\x1b]0;✳ Claude Code\a" + header;
  int dynamicLines = 0;  // lines of the live region below the cursor's row
  int tokens = 0;
  while (out.size() < kSessionBytes) {
    // The live region (spinner and input box) is erased line by line and drawn again
    // after whatever became permanent in between.
    for (int i = 0; i < dynamicLines; i++) out += "\x1b[2K\x1b[1A";
    out += "\x1b[2K\x1b[G";
    std::vector<std::string> permanent;
    switch (rng() % 8) {
      case 0:
      case 1: {
        int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; i++) permanent.push_back(answerLine(i == 0));
        permanent.push_back("");
        break;
      }
      case 2:
        out += "\x1b]0;" + pick(spinner) + " Claude Code\a";
        for (int i = 0; i < 8; i++) {
          permanent.push_back("  \x1b[2m⎿\x1b[22m  " + pick(words) + " " + pick(words) + " " +
                              pick(words));
        }
        break;
      case 3:
        if (rng() % 8 == 0) out += header;  // a full redraw, as after a clear or resize
        break;
      default:
        break;  // only the live region changes: the spinner ticks, a key was typed
    }
    tokens += static_cast<int>(rng() % 40);
    std::vector<std::string> live = {
        "\x1b[38;5;174m" + pick(spinner) + "\x1b[39m Cogitating… (" + std::to_string(tokens / 10) +
            "s · ↓ " + std::to_string(tokens) + " tokens · esc to interrupt)",
        "",
        "\x1b[38;5;244m" + rule + "\x1b[39m",
        "❯\u00a0" + pick(words) + " " + pick(words) + "\x1b[7m \x1b[27m",
        "\x1b[38;5;244m" + rule + "\x1b[39m",
        "  \x1b[38;5;246m⏵⏵ auto mode on (shift+tab to cycle)\x1b[39m"};
    if (!permanent.empty()) out += Block(permanent) + "\r\n";
    out += Block(live);
    dynamicLines = static_cast<int>(live.size()) - 1;
  }
  return out;
}

const std::string& Session() {
  static const std::string session = AgentSession();
  return session;
}

void BM_RenderVisibleScreen(benchmark::State& state) {
  const std::string& raw = Session();
  for (auto _ : state) {
    std::string text = vumo::terminal::RenderVisibleScreen(raw, kRows, kCols);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_RenderVisibleScreen)->Unit(benchmark::kMillisecond);

void BM_Libvterm(benchmark::State& state) {
  const std::string& raw = Session();
  std::vector<char> row(static_cast<size_t>(kCols) * 4 + 1);
  for (auto _ : state) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, raw.data(), raw.size());
    std::string text;
    for (int r = 0; r < kRows; r++) {
      VTermRect rect{r, r + 1, 0, kCols};
      size_t n = vterm_screen_get_text(screen, row.data(), row.size(), rect);
      text.append(row.data(), n);
      text += '\n';
    }
    benchmark::DoNotOptimize(text);
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMillisecond);

// How many rows the two agree on, apart from trailing blanks, counted once outside the
// timing: the renderer gives emoji one cell where libvterm gives them two, so rows
// holding emoji differ; every other row shows the two did the same work.
std::string LibvtermScreen(const std::string& raw) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, raw.data(), raw.size());
  std::vector<char> row(static_cast<size_t>(kCols) * 4 + 1);
  std::string text;
  for (int r = 0; r < kRows; r++) {
    VTermRect rect{r, r + 1, 0, kCols};
    std::string line(row.data(), vterm_screen_get_text(screen, row.data(), row.size(), rect));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  vterm_free(vt);
  return text;
}

void BM_Agreement(benchmark::State& state) {
  std::string ours = vumo::terminal::RenderVisibleScreen(Session(), kRows, kCols);
  std::string theirs = LibvtermScreen(Session());
  for (auto _ : state) {
  }
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(s.substr(start, nl - start));
    }
    return out;
  };
  std::vector<std::string> a = lines(ours), b = lines(theirs);
  int same = 0, blank = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    same += a[i] == b[i];
    blank += a[i].empty() && b[i].empty();
  }
  state.counters["session_bytes"] = static_cast<double>(Session().size());
  state.counters["rows_same"] = same;
  state.counters["rows_blank"] = blank;
}
BENCHMARK(BM_Agreement)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
