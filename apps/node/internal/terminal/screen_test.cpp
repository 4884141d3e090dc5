/*
 * Pins down the renderer, the incremental screen, the width function and the stream cleaner. Small
 * tables give exact output for hand-written input, and recorded agent streams check that known
 * lines turn up in real output. Large and seeded random inputs mostly check limits on size, where
 * no exact text is listed. The incremental screen is checked mainly against renderVisibleScreen
 * over the same bytes, so the renderer's own table supports both. The helpers load recordings,
 * split a screen into rows and measure rows in cells.
 */
#include "apps/node/internal/terminal/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "packages/base/text.h"

namespace vumo::terminal {
namespace {

// Binary mode keeps CR and LF bytes as recorded. A file that does not open is a non-fatal failure
// here: the caller goes on with an empty string, so its own checks fail as well.
std::string ReadRecording(const std::string& name) {
  std::ifstream in(std::string(VUMO_RECORDINGS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline treats "\n" as a terminator, so the last one adds no extra entry: "ab\n\n" gives two
// lines, "ab" and "". The size of the result is therefore the row count of a rendered screen.
std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Display width of a rendered line, by the renderer's own measure of each code point.
int LineWidth(std::string_view line) {
  int width = 0;
  while (!line.empty()) {
    size_t n = 1;
    char32_t r = DecodeRune(line, &n);
    // An undecodable byte is measured as U+FFFD, the character the renderer shows for it, which
    // takes one cell.
    width += terminalRuneWidth(r == kInvalidRune ? 0xFFFD : r);
    // Steps over the bytes just decoded; the loop ends only because n is at least 1.
    line.remove_prefix(n);
  }
  return width;
}

// The cases fill this by position, so the order of the fields matters.
struct RenderCase {
  const char* name;
  std::string input;
  int rows;
  int cols;
  std::string want;
};

TEST(RenderVisibleScreenTest, ControlsWrapsAndErases) {
  // Kept apart from the text after it because a hex escape takes every hex digit that follows:
  // "\x1bc" would be a single escape, not ESC and "c". The split literals in the table, such as
  // "\x01" "b", are there for the same reason.
  const std::string esc = "\x1b";
  // Some results need tracing. A full row leaves the wrap pending, so in "abcde\r\nx" CR and LF
  // act first and x lands on the second row. LF keeps the column, so a to g step right one cell
  // each and the last three rows start with 4, 5 and 6 spaces. In "a\xff\xe4\xb8b" each of the
  // three bad bytes gives its own U+FFFD. On a one-column grid the wide character wraps before it
  // is drawn, which leaves the first row empty.
  const std::vector<RenderCase> cases = {
      {"empty input", "", 3, 5, "\n\n\n"},
      {"carriage return overwrites", "ab\rc", 2, 5, "cb\n\n"},
      {"line feed keeps the column", "ab\nc", 2, 5, "ab\n  c\n"},
      {"sixth character wraps", "abcdef", 2, 5, "abcde\nf\n"},
      {"CR LF after a full row gives no empty line", "abcde\r\nx", 3, 5, "abcde\nx\n\n"},
      {"line feed on the bottom row scrolls", "1\r\n2\r\n3\r\n4", 3, 5, "2\n3\n4\n"},
      {"scrolling keeps the column", "1\r\n2\r\n3x\ny", 3, 5, "2\n3x\n  y\n"},
      {"many scrolls wrap the row ring", "a\nb\nc\nd\ne\nf\ng", 3, 9, "    e\n     f\n      g\n"},
      {"backspace", "ab\bc", 1, 5, "ac\n"},
      {"backspace at column 0", "\bab", 1, 5, "ab\n"},
      {"tab stops every 8 columns", "a\tb", 1, 20, "a       b\n"},
      {"tab stops at the last column", "a\t\tb", 1, 10, "a        b\n"},
      {"other controls are ignored",
       "a\a\x0e\x01"
       "b",
       1, 5, "ab\n"},
      {"invalid UTF-8 is U+FFFD",
       "a\xff\xe4\xb8"
       "b",
       1, 9,
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b\n"},
      {"DEL takes a cell",
       "a\x7f"
       "b",
       1, 5,
       "a\x7f"
       "b\n"},
      {"wide character at the last column wraps", "abcd\u4e2d", 2, 5, "abcd\n\u4e2d\n"},
      {"wide character takes two cells", "\u4e2d\u6587x", 1, 9, "\u4e2d\u6587x\n"},
      {"overwriting the first half blanks the second",
       "\u4e2d"
       "b\rx",
       1, 5, "x b\n"},
      {"overwriting the second half blanks the first",
       "\u4e2d"
       "b" +
           esc + "[2Gx",
       1, 5, " xb\n"},
      {"wide character on a one-column screen", "\u4e2dx", 3, 1, "\n\u4e2d\nx\n"},
      {"combining mark takes no cell", "e\u0301x", 1, 5, "ex\n"},
      {"emoji takes one cell",
       "\U0001F600"
       "abcd",
       2, 5,
       "\U0001F600"
       "abcd\n\n"},
      {"cursor position", esc + "[2;3Hx", 3, 5, "\n  x\n\n"},
      {"cursor position f and defaults", "abc" + esc + "[fx", 2, 5, "xbc\n\n"},
      {"cursor position clamps", esc + "[99;999Hx", 3, 5, "\n\n    x\n"},
      {"explicit zero moves nothing", "\n" + esc + "[0Ax", 3, 5, "\nx\n\n"},
      {"up defaults to one", "\n" + esc + "[Ax", 3, 5, "x\n\n\n"},
      {"down, forward and back", esc + "[2B" + esc + "[3C" + esc + "[Dx", 3, 5, "\n\n  x\n"},
      {"moves clamp at the edges", esc + "[9D" + esc + "[9Ax" + esc + "[99Cy", 1, 5, "x   y\n"},
      {"column absolute", "abcde" + esc + "[2GX", 1, 5, "aXcde\n"},
      {"a huge parameter acts like a large one", esc + "[99999999999999Bx", 3, 5, "\n\nx\n"},
      {"a parameter beyond any integer reads as the default", esc + "[99999999999999999999999Bx", 3,
       5, "\nx\n\n"},
      {"private modes and colours do nothing", esc + "[?25lab" + esc + "[31mc" + esc + "[0m", 1, 5,
       "abc\n"},
      {"OSC ended by BEL vanishes", esc + "]0;title\ax", 1, 5, "x\n"},
      {"OSC ended by ESC backslash vanishes", esc + "]8;;http://h/" + esc + "\\x", 1, 5, "x\n"},
      {"unterminated OSC hides the rest", "a" + esc + "]0;title x", 1, 5, "a\n"},
      {"ESC with another character skips both", "a" + esc + "7b" + esc + esc + "c", 1, 5, "abc\n"},
      {"ESC at the end", "ab" + esc, 1, 5, "ab\n"},
      {"sequence cut at the end", "ab" + esc + "[12;", 1, 5, "ab\n"},
      {"charset designation vanishes whole", esc + "(Ba" + esc + ")0b", 1, 5, "ab\n"},
      {"keyboard-mode sequences vanish whole", esc + "[<u" + esc + "[>1u" + esc + "[=5ua", 1, 5,
       "a\n"},
      {"intermediate bytes vanish with their sequence", esc + "[2 qa", 1, 5, "a\n"},
      {"colon parameters vanish with their sequence", esc + "[38:2:1:2:3ma", 1, 5, "a\n"},
      {"erase display blanks without moving", "ab" + esc + "[2Jc", 2, 5, "  c\n\n"},
      {"erase display below", "abcde\r\nfghij\r\nklmno" + esc + "[2;3H" + esc + "[J", 3, 5,
       "abcde\nfg\n\n"},
      {"erase display above", "abcde\r\nfghij\r\nklmno" + esc + "[2;3H" + esc + "[1J", 3, 5,
       "\n   ij\nklmno\n"},
      {"erase display unknown mode", "ab" + esc + "[5J", 1, 5, "ab\n"},
      {"erase line to the end", "abcde" + esc + "[4G" + esc + "[K", 1, 5, "abc\n"},
      {"erase line to the cursor", "abcde" + esc + "[3G" + esc + "[1K", 1, 5, "   de\n"},
      {"erase whole line", "abcde" + esc + "[3G" + esc + "[2Kx", 1, 5, "  x\n"},
      {"erase from a wide character's second half", "ab\u4e2d" + esc + "[4G" + esc + "[K", 1, 6,
       "ab\n"},
      {"erase with a wrap pending clears nothing", "abcde" + esc + "[K", 1, 5, "abcde\n"},
      {"non-positive size", "abc", 0, 5, ""},
  };
  // EXPECT rather than ASSERT, so one run reports all the failing cases by name.
  for (const auto& c : cases) {
    EXPECT_EQ(renderVisibleScreen(c.input, c.rows, c.cols), c.want) << c.name;
  }
}

TEST(TerminalRuneWidthTest, ByCategoryScriptAndRange) {
  // The two sides of a rule sit together here: ESC takes no cell but DEL takes one, and U+FFFD
  // must stay at 1 because LineWidth counts bad bytes by it.
  const std::vector<std::pair<char32_t, int>> cases = {
      {0, 0},      {0x1b, 0},   {'a', 1},    {0x7f, 1},   {0xe9, 1},     {0x0301, 0},
      {0x20dd, 0}, {0x4e2d, 2}, {0x3042, 2}, {0x30a2, 2}, {0xac00, 2},   {0x1100, 2},
      {0x2329, 2}, {0x3000, 2}, {0xff21, 2}, {0xffe0, 2}, {0x20000, 2},  {0x1f600, 1},
      {0x2500, 1}, {0x2588, 1}, {0x25cf, 1}, {0xfffd, 1}, {0x10ffff, 1},
  };
  for (auto [r, want] : cases) {
    // The cast prints the code point as a number, in hex, instead of streaming a char32_t.
    EXPECT_EQ(terminalRuneWidth(r), want) << std::hex << "U+" << static_cast<uint32_t>(r);
  }
}

TEST(CleanANSITest, Replacements) {
  const std::string esc = "\x1b";
  // The cleaner differs from the renderer in places. ESC before an ordinary letter becomes a space
  // and the letter stays, where the renderer skips both. A cursor-forward count too large for an
  // integer gives the cap of 100 spaces, where the renderer reads such a parameter as the default.
  // In "x\r\r\ny" the first CR is alone and the second belongs to CR LF, so two line feeds come
  // out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a" + esc + "[3Cb", "a   b"},
      {"a" + esc + "[500Cb", "a" + std::string(100, ' ') + "b"},
      {"a" + esc + "[99999999999999999999999Cb", "a" + std::string(100, ' ') + "b"},
      {"a" + esc + "[0Cb", "ab"},
      {"x\r\ny\rz", "x\ny\nz"},
      {"x\r\r\ny", "x\n\ny"},
      {esc + "[1;31mred" + esc + "[0m", "red"},
      {esc + "[?25lhi" + esc + "[2J" + esc + "[10;5H!", "hi!"},
      {esc + "]0;title\aa" + esc + "]8;;u" + esc + "\\b", "ab"},
      {"a" + esc + "b", "a b"},
      {esc, " "},
      {"a\tb\x01\x7f"
       "c",
       "a\tb \x7f"
       "c"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {esc + "]0;\xff\xfe\a"
             "ok",
       "ok"},
      // A command ended by ST, then text, then one ended by BEL: the text stays.
      {esc + "]7501;state=idle" + esc + "\\Session status" + esc + "]0;run\a!",
       "Session status!"},
      // Queries and private modes with markers and intermediate bytes.
      {esc + "[>4;0m" + esc + "[>7u" + esc + "[?1007$p" + esc + "[200~x" + esc + "[201~" + esc +
           "[2 q",
       "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanANSI(in), want) << Quote(in);
}

// Codex's status box, drawn after it said it was idle with a command ended by ST and
// before it set its title with one ended by BEL (recorded from Codex 0.177.3): the box's
// text is in the clean output, where the probe looks for it.
TEST(CleanANSITest, RecordedCodexBoxBetweenTwoKindsOfCommandEnd) {
  const std::string clean = cleanANSI(ReadRecording("codex-status-after-st-osc.raw"));
  // This text lies between the two commands, so it would be lost if the first were read on to the
  // BEL of the second.
  EXPECT_NE(clean.find("Session status"), std::string::npos);
  EXPECT_NE(clean.find("Token usage:"), std::string::npos);
  // A cleaner that did not know the ">" marker would replace only the ESC and leave these
  // characters in the text.
  EXPECT_EQ(clean.find("[>7u"), std::string::npos);
}

// Screens recorded from Claude Code on an 80 x 240 terminal: what a person saw at the end.
TEST(RenderVisibleScreenTest, RecordedAgentScreens) {
  struct Recording {
    const char* file;
    std::vector<std::string> lines;  // in this order, among the screen's lines
  };
  const std::vector<Recording> recordings = {
      {"claude-trust-screen.raw",
       {" Accessing workspace:", " /srv/demo/app", " \u276f No, exit",
        "   Yes, I trust this folder", " enter to confirm \u00b7 esc to cancel",
        "Claude Code didn't start because this folder isn't trusted.",
        "Run claude again and choose Yes, or run it in another folder."}},
      {"claude-two-answers-and-status.raw",
       {"\u276f say hi to the tester", "\u25cf Hello from fake anthropic: say hi to the tester",
        "\u273b Cogitated for 0s \u00b7 done 2:06 AM", "\u276f and now a second question",
        "\u25cf Hello from fake anthropic: and now a second question", "\u276f /status",
        "  Version:                    2.1.347",
        "  Session ID:                 f2dcdfca-ab19-4eb9-a4f4-ca83ca7e27fd",
        "  cwd:                        /srv/demo/app",
        "  \u2190/\u2192 to switch \u00b7 esc to close"}},
      {"claude-multiline-answers.raw",
       {"\u276f please answer in 4 lines",
        "\u25cf Line 1 of the fake anthropic answer to: please answer in 4 lines",
        "  Line 2 of the fake anthropic answer to: please answer in 4 lines",
        "  Line 3 of the fake anthropic answer to: please answer in 4 lines",
        "  Line 4 of the fake anthropic answer to: please answer in 4 lines",
        "\u276f now answer in 2 lines",
        "\u25cf Line 1 of the fake anthropic answer to: now answer in 2 lines",
        "  Line 2 of the fake anthropic answer to: now answer in 2 lines", "\u276f\u00a0",
        "  \u23f5\u23f5 auto mode on (shift+tab to cycle)"}},
  };
  for (const auto& rec : recordings) {
    std::string raw = ReadRecording(rec.file);
    // The grid must have the size the recording was made at, since wraps and cursor positions
    // depend on it.
    std::vector<std::string> lines = Lines(RenderVisibleScreen(raw, 80, 240));
    ASSERT_EQ(lines.size(), 80u) << rec.file;
    // Carried from one wanted line to the next, which is what enforces the order. It stays on the
    // matched row, so two equal entries in a row would both match that row. After a miss it is at
    // the end, and the entries that follow fail too.
    size_t at = 0;
    for (const auto& want : rec.lines) {
      while (at < lines.size() && lines[at] != want) at++;
      EXPECT_LT(at, lines.size()) << rec.file << ": missing or out of order: " << want;
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << rec.file << ": " << line;
      EXPECT_LE(LineWidth(line), 240) << rec.file;
    }
  }
}

TEST(CleanANSITest, RecordedAgentStreamKeepsEverythingPrinted) {
  std::string cleaned = cleanANSI(ReadRecording("claude-two-answers-and-status.raw"));
  EXPECT_EQ(cleaned.find('\x1b'), std::string::npos);
  EXPECT_EQ(cleaned.find('\r'), std::string::npos);
  // Words placed with column jumps run together; cursor-forward gaps become spaces.
  for (const char* want : {"Hello from fake anthropic: say hi", "Hello from fake anthropic: and",
                           "Version:2.1.347", "\u273b Cogitated for 0s"}) {
    EXPECT_NE(cleaned.find(want), std::string::npos) << want;
  }
}

// Whatever the bytes, the screen has `rows` lines no wider than `cols`, and the work is
// bounded by the input and the grid (a quadratic renderer would not finish these).
TEST(RenderVisibleScreenTest, AnyBytesGiveABoundedScreen) {
  std::string million;
  million.reserve(12000010);
  // With 80 rows, nearly every line scrolls the screen. Moving all 80 x 240 = 19,200 cells for
  // each would come to about 19 billion cell moves.
  for (int i = 0; i < 1000000; i++) million += "a line\r\n";
  million += "last";
  std::vector<std::string> lines = Lines(renderVisibleScreen(million, 80, 240));
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines[78], "a line");
  EXPECT_EQ(lines[79], "last");

  std::string endless = "\x1b[";
  for (int i = 0; i < 200000; i++) endless += "12;";
  // The first two parameters put x at row 12, column 12. That gives 11 empty rows and then a row
  // starting with 11 spaces, so the first 12 bytes are 11 line feeds and one space.
  EXPECT_EQ(renderVisibleScreen(endless + "Hx", 60, 200).substr(0, 12), "\n\n\n\n\n\n\n\n\n\n\n ");
  // A million digits overflow any integer, so the move falls back to its default of one row.
  EXPECT_EQ(renderVisibleScreen("\x1b[" + std::string(1000000, '9') + "Bx", 3, 5), "\nx\n\n");

  std::string erases;
  for (int i = 0; i < 20000; i++) erases += "ab\x1b[J\x1b[1J\x1b[2K\n";
  EXPECT_EQ(Lines(renderVisibleScreen(erases, 60, 200)).size(), 60u);

  // The fixed seed and plain remainders give the same inputs on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // Pieces are small enough to join into valid, broken and cut sequences. No entry starts with a
  // continuation byte, so "\xe4\xb8" is never completed.
  const std::string alphabet[] = {"\x1b",       "[",    "]",        "?",  ";", "1",      "9",
                                  "H",          "J",    "K",        "A",  "C", "\r",     "\n",
                                  "\b",         "\t",   "\a",       "\\", "x", "\u4e2d", "\u0301",
                                  "\U0001F600", "\xff", "\xe4\xb8", "(",  " "};
  for (int round = 0; round < 300; round++) {
    std::string input;
    int len = static_cast<int>(rng() % 400);
    for (int i = 0; i < len; i++) input += alphabet[rng() % std::size(alphabet)];
    int rows = 1 + static_cast<int>(rng() % 6);
    // From 2 to 10. One column is left out because a wide character there is wider than the grid,
    // which would break the width check below.
    int cols = 2 + static_cast<int>(rng() % 9);
    std::vector<std::string> screen = Lines(renderVisibleScreen(input, rows, cols));
    ASSERT_EQ(screen.size(), static_cast<size_t>(rows)) << Quote(input);
    for (const auto& line : screen) {
      ASSERT_LE(LineWidth(line), cols) << Quote(input);
      ASSERT_TRUE(line.empty() || line.back() != ' ') << Quote(input);
    }
  }
}

// Fed in chunks of any size, the incremental screen shows what a render of everything so
// far shows, once no character or sequence is left cut short at the end.
TEST(VirtualScreenTest, ChunkedWritesMatchOneRender) {
  // The command holds an ESC that does not end it, followed by one that does, so the erase inside
  // must stay hidden. "\xad" is split from "end" because the e would be read as a hex digit.
  std::string raw = ReadRecording("claude-multiline-answers.raw") + "\x1b]0;title \x1b[2J" +
                    "\x1b\\after\xe4\xb8\xad" "end";
  // Size 1 puts a write boundary between every two bytes, including ESC and the backslash that
  // ends the command.
  for (size_t chunk : {1, 2, 3, 5, 64, 4096}) {
    VirtualScreen screen(40, 100);
    for (size_t i = 0; i < raw.size(); i += chunk) {
      screen.Write(std::string_view(raw).substr(i, chunk));
      size_t end = std::min(i + chunk, raw.size());
      // Compare where the prefix ends on a whole character outside any sequence.
      if (end == raw.size() || (raw[end - 1] == '\n' && i % 7 == 0)) {
        // Each comparison renders the whole prefix again, so only some prefixes are taken. No
        // chunk size is a multiple of 7, so i % 7 picks every seventh write.
        ASSERT_EQ(screen.Render(), renderVisibleScreen(raw.substr(0, end), 40, 100))
            << "chunk " << chunk << " at " << end;
      }
    }
  }
  VirtualScreen cut(2, 10);
  cut.Write("ab\xe4\xb8");  // half of a wide character: held back, not shown as U+FFFD
  EXPECT_EQ(cut.Render(), "ab\n\n");
  // One write finishes the held character and leaves a new sequence open.
  cut.Write("\xad\x1b[");
  EXPECT_EQ(cut.Render(), "ab\xe4\xb8\xad\n\n");
  // If the open sequence were forgotten, "1;1Hx" would print as text. Instead the cursor goes to
  // the top left and x replaces a.
  cut.Write("1;1Hx");
  EXPECT_EQ(cut.Render(), "xb\xe4\xb8\xad\n\n");
}

// A sequence that never ends, fed as a terminal delivers it, is read once and not held:
// what waits for the next chunk stays a few bytes whatever the flood.
TEST(VirtualScreenTest, EndlessSequencesAreNotHeld) {
  struct flood {
    std::string start, unit, end;
    std::string want;  // the first row after `end`
  };
  const flood floods[] = {
      {"\x1b[", "12;", "Hx", ""},         // row 12 from the first part: x lands below
      {"\x1b[?", "1;", "hx", "x"},        // private: ignored
      {"\x1b[2", "  ", "qx", "x"},        // intermediates after the parameters
      {"\x1b", "(", "Bx", "x"},           // a character-set designation with endless intermediates
      {"\x1b]0;", "title ", "\ax", "x"},  // a window title
  };
  for (const flood& f : floods) {
    VirtualScreen screen(20, 40);
    std::string body;
    while (body.size() < (size_t{1} << 20)) body += f.unit;
    // At least 1 MiB, or about 256 writes. Holding the sequence and reading it again on each write
    // would cost some 134 million bytes.
    std::string all = f.start + body;
    for (size_t i = 0; i < all.size(); i += 4096) {
      screen.Write(std::string_view(all).substr(i, 4096));
      // A UTF-8 character has at most 4 bytes, so 8 leaves room while still catching a sequence
      // that is being stored.
      ASSERT_LE(screen.HeldBytes(), 8u) << Quote(f.start) << " at " << i;
    }
    // The ending comes in a write of its own, so its meaning rests entirely on the state carried
    // over.
    screen.Write(f.end);
    EXPECT_EQ(screen.Render(), renderVisibleScreen(all + f.end, 20, 40)) << Quote(f.start);
    // The comparison above would also pass if both ways of reading were wrong alike; this checks
    // the first row against a fixed answer.
    EXPECT_EQ(Lines(screen.Render())[0], f.want) << Quote(f.start);
  }
}

}  // namespace
}  // namespace vumo::terminal
