#include "apps/node/internal/terminal/screen.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "packages/base/text.h"

namespace vumo::terminal {
namespace {

constexpr int32_t kSpace = ' ';
// The right half of a double-width character; its code point sits in the cell to the left.
constexpr int32_t wideContinuation = -1;
constexpr char32_t kReplacement = 0xFFFD;
constexpr unsigned char kEsc = 0x1b;

// Parameter values above this act exactly like it once the cursor is clamped to the grid,
// and keep the cursor arithmetic far from overflow.
constexpr int64_t kCsiSaturation = int64_t{1} << 40;

// The parameters of one control sequence. Only the first two parts are ever read, so an
// endless parameter string costs its length in time and nothing in memory.
struct csiParams {
  // Value of part 0 and part 1; nullopt when the part is missing, empty, or too large to
  // be an integer at all.
  std::optional<int64_t> part[2];
};

int64_t csiInt(const csiParams& p, int index, int64_t def) { return p.part[index].value_or(def); }

// The grid of one render. Rows are kept in a ring so that a scroll costs one row, and
// each row remembers how far it has ever been written since it was last blank, so that
// blanking a row costs only what was written to it: together this keeps rendering linear
// in the input whatever the mix of writes, scrolls and erases.
class screen {
 public:
  screen(int rows, int cols)
      : rows_(rows),
        cols_(cols),
        grid_(static_cast<size_t>(rows) * static_cast<size_t>(cols), kSpace),
        used_(static_cast<size_t>(rows), 0) {}

  void putRune(char32_t r);
  void carriageReturn() { cx_ = 0; }
  void lineFeed() { nextRow(); }
  void backspace() {
    if (cx_ > 0) cx_--;
  }
  void tab() {
    cx_ = (cx_ / 8 + 1) * 8;
    if (cx_ >= cols_) cx_ = cols_ - 1;
  }
  void handleCSI(bool ignored, const csiParams& params, char32_t final);
  std::string render() const;

 private:
  size_t phys(int y) const {
    int p = top_ + y;
    return static_cast<size_t>(p >= rows_ ? p - rows_ : p);
  }
  int32_t* row(int y) { return &grid_[phys(y) * cols_]; }
  const int32_t* row(int y) const { return &grid_[phys(y) * cols_]; }
  int& used(int y) { return used_[phys(y)]; }
  int used(int y) const { return used_[phys(y)]; }

  void nextRow() {
    if (++cy_ >= rows_) {
      scrollUp();
      cy_ = rows_ - 1;
    }
  }
  void wrapLine() {
    cx_ = 0;
    nextRow();
  }
  void scrollUp() {
    blankRow(0);
    top_ = top_ + 1 == rows_ ? 0 : top_ + 1;
  }
  void blankRow(int y) {
    std::fill_n(row(y), used(y), kSpace);
    used(y) = 0;
  }
  void clearCell(int y, int x);
  void clearCells(int y, int from, int through);
  void clampCursor() {
    cy_ = static_cast<int>(std::clamp<int64_t>(cy_, 0, rows_ - 1));
    cx_ = static_cast<int>(std::clamp<int64_t>(cx_, 0, cols_ - 1));
  }
  void moveCursor(int64_t y, int64_t x) {
    cy_ = static_cast<int>(std::clamp<int64_t>(y, 0, rows_ - 1));
    cx_ = static_cast<int>(std::clamp<int64_t>(x, 0, cols_ - 1));
  }
  void eraseDisplay(int64_t mode);
  void eraseLine(int64_t mode);

  const int rows_;
  const int cols_;
  std::vector<int32_t> grid_;
  std::vector<int> used_;  // per physical row: cells from `used` on are all spaces
  int top_ = 0;            // physical index of row 0
  int cy_ = 0;
  int cx_ = 0;  // may equal cols_ (or exceed it after a wide character on a 1-column grid)
};

void screen::putRune(char32_t r) {
  int w = terminalRuneWidth(r);
  if (w <= 0) return;
  if (cx_ >= cols_) wrapLine();
  if (w > 1 && cx_ + 1 == cols_) wrapLine();
  int32_t* cells = row(cy_);
  int end = std::min(cx_ + w, cols_);
  for (int x = cx_; x < end; x++) clearCell(cy_, x);
  cells[cx_] = static_cast<int32_t>(r);
  if (w > 1 && cx_ + 1 < cols_) cells[cx_ + 1] = wideContinuation;
  int& u = used(cy_);
  u = std::max(u, end);
  cx_ += w;
}

// Never leaves half of a wide character on screen.
void screen::clearCell(int y, int x) {
  if (y < 0 || y >= rows_ || x < 0 || x >= cols_) return;
  int32_t* cells = row(y);
  if (cells[x] == wideContinuation && x > 0) cells[x - 1] = kSpace;
  if (x + 1 < cols_ && cells[x + 1] == wideContinuation) cells[x + 1] = kSpace;
  cells[x] = kSpace;
}

// clearCell over columns from..through of row y, stopping at the last column. Cells beyond
// the row's written extent are spaces already and need nothing.
void screen::clearCells(int y, int from, int through) {
  int last = std::min({through, cols_ - 1, used(y) - 1});
  for (int x = std::max(from, 0); x <= last; x++) clearCell(y, x);
}

void screen::eraseDisplay(int64_t mode) {
  switch (mode) {
    case 0:
      clearCells(cy_, cx_, cols_ - 1);
      for (int y = cy_ + 1; y < rows_; y++) blankRow(y);
      break;
    case 1:
      for (int y = 0; y < cy_; y++) blankRow(y);
      clearCells(cy_, 0, cx_);
      break;
    case 2:
    case 3:
      for (int y = 0; y < rows_; y++) blankRow(y);
      break;
    default:
      break;
  }
}

void screen::eraseLine(int64_t mode) {
  switch (mode) {
    case 0:
      clearCells(cy_, cx_, cols_ - 1);
      break;
    case 1:
      clearCells(cy_, 0, cx_);
      break;
    case 2:
      blankRow(cy_);
      break;
    default:
      break;
  }
}

void screen::handleCSI(bool ignored, const csiParams& params, char32_t final) {
  if (ignored) return;
  int64_t p1 = csiInt(params, 0, 0);
  switch (final) {
    case 'A':
      moveCursor(int64_t{cy_} - csiInt(params, 0, 1), cx_);
      break;
    case 'B':
      moveCursor(int64_t{cy_} + csiInt(params, 0, 1), cx_);
      break;
    case 'C':
      moveCursor(cy_, int64_t{cx_} + csiInt(params, 0, 1));
      break;
    case 'D':
      moveCursor(cy_, int64_t{cx_} - csiInt(params, 0, 1));
      break;
    case 'G':
      moveCursor(cy_, csiInt(params, 0, 1) - 1);
      break;
    case 'H':
    case 'f':
      moveCursor(csiInt(params, 0, 1) - 1, csiInt(params, 1, 1) - 1);
      break;
    case 'J':
      eraseDisplay(p1);
      break;
    case 'K':
      eraseLine(p1);
      break;
    default:
      break;
  }
}

std::string screen::render() const {
  std::string out;
  out.reserve(static_cast<size_t>(rows_) * 16);
  for (int y = 0; y < rows_; y++) {
    const int32_t* cells = row(y);
    int end = used(y);
    while (end > 0 && (cells[end - 1] == kSpace || cells[end - 1] == wideContinuation)) end--;
    for (int x = 0; x < end; x++) {
      if (cells[x] == wideContinuation) continue;
      if (cells[x] < 0x80) {
        out += static_cast<char>(cells[x]);
      } else {
        AppendUtf8(out, static_cast<char32_t>(cells[x]));
      }
    }
    out += '\n';
  }
  return out;
}

// The code point at s[i] (U+FFFD for an invalid byte) and its length in bytes.
char32_t runeAt(std::string_view s, size_t i, size_t* width) {
  char32_t r = DecodeRune(s.substr(i), width);
  return r == kInvalidRune ? kReplacement : r;
}

bool isIntermediate(char c) { return c >= 0x20 && c <= 0x2f; }
bool isParameter(char c) { return c >= 0x30 && c <= 0x3f; }

// The control sequence after ESC "[" as far as it has been read; reading may stop at the
// end of one chunk and go on with the next, so an endless parameter string costs its
// length once and nothing in memory.
//
// The parameter string takes every parameter byte (digits, ";", ":", "<", "=", ">", "?")
// and the intermediate bytes (space to "/") that may follow it are skipped, so that
// sequences such as ESC "[<u" (keyboard mode), ESC "[2 q" (cursor shape) and colon colours
// vanish whole instead of leaving their tail on screen. A part holding anything but
// digits reads as its default; a sequence with a private marker ("?", ">", "!", "<", "=")
// or with intermediate bytes does nothing.
class csiReader {
 public:
  // Reads on from s[i]; returns the index of the final character, or s.size() when the
  // input ends first.
  size_t read(std::string_view s, size_t i) {
    const size_t n = s.size();
    if (!started_ && i < n) {
      started_ = true;
      if (s[i] == '?' || s[i] == '>' || s[i] == '!' || s[i] == '<' || s[i] == '=') {
        ignored_ = true;
        i++;
      }
    }
    if (!inIntermediates_) {
      for (; i < n && isParameter(s[i]); i++) addParameter(s[i]);
      if (i >= n) return n;
      inIntermediates_ = true;
    }
    for (; i < n && isIntermediate(s[i]); i++) ignored_ = true;
    return i;
  }

  // Ends the sequence with its final character and applies it.
  void apply(screen& scr, char32_t final) {
    endPart();
    scr.handleCSI(ignored_, params_, final);
  }

 private:
  void addParameter(char c) {
    if (c == ';') {
      endPart();
    } else if (index_ >= 2) {
      // parts past the second are never read
    } else if (c < '0' || c > '9') {
      bad_ = true;
    } else {
      digits_ = true;
      int d = c - '0';
      if (value_ > (INT64_MAX - d) / 10) {
        bad_ = true;  // too large to be an integer at all
      } else {
        value_ = value_ * 10 + d;
      }
    }
  }
  void endPart() {
    if (index_ < 2 && digits_ && !bad_) params_.part[index_] = std::min(value_, kCsiSaturation);
    if (index_ < 2) index_++;
    value_ = 0;
    digits_ = false;
    bad_ = false;
  }

  bool started_ = false;  // the byte after "[" (a private marker or not) has been seen
  bool inIntermediates_ = false;
  bool ignored_ = false;
  csiParams params_;
  int index_ = 0;
  int64_t value_ = 0;
  bool digits_ = false;
  bool bad_ = false;
};

// Reads the control sequence whose parameters start at s[i] (just after ESC "[") and
// applies it. Returns the index after its final character, or s.size() when the input
// ends first.
size_t readCSI(screen& scr, std::string_view s, size_t i) {
  csiReader csi;
  i = csi.read(s, i);
  if (i >= s.size()) return s.size();
  size_t width = 1;
  char32_t final = runeAt(s, i, &width);
  csi.apply(scr, final);
  return i + width;
}

// Skips an escape sequence with intermediate bytes whose first intermediate is at s[i]
// (just after ESC): the intermediates and the one final character after them, as in the
// character-set designation ESC "(B". Returns s.size() when the input ends first.
size_t skipEscape(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (i < n && isIntermediate(s[i])) i++;
  if (i >= n) return n;
  size_t width = 1;
  runeAt(s, i, &width);
  return i + width;
}

// Skips an operating-system command whose body starts at s[i]: through the first BEL or
// ESC "\", or to the end of the input.
size_t skipOSC(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (; i < n; i++) {
    if (s[i] == '\a') return i + 1;
    if (static_cast<unsigned char>(s[i]) == kEsc && i + 1 < n && s[i + 1] == '\\') return i + 2;
  }
  return n;
}

}  // namespace

int terminalRuneWidth(char32_t r) {
  if (r < 32) return 0;
  if (r < 0x300) return 1;  // nothing below the combining diacritics is a mark or wide
  auto c = static_cast<UChar32>(r);
  int8_t category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(c, &status);
  if (U_SUCCESS(status) && (script == USCRIPT_HANGUL || script == USCRIPT_HAN ||
                            script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA)) {
    return 2;
  }
  auto in = [r](char32_t lo, char32_t hi) { return r >= lo && r <= hi; };
  if (in(0x1100, 0x115F) || r == 0x2329 || r == 0x232A || in(0x2E80, 0xA4CF) ||
      in(0xAC00, 0xD7A3) || in(0xF900, 0xFAFF) || in(0xFE10, 0xFE19) || in(0xFE30, 0xFE6F) ||
      in(0xFF00, 0xFF60) || in(0xFFE0, 0xFFE6)) {
    return 2;
  }
  return 1;
}

namespace {

// Applies the character, control or escape sequence at raw[i] and returns the index after
// it (raw.size() when a sequence runs to the end of the input).
size_t applyNext(screen& scr, std::string_view raw, size_t i) {
  const size_t n = raw.size();
  auto c = static_cast<unsigned char>(raw[i]);
  if (c >= 0x80) {
    size_t width = 1;
    char32_t r = runeAt(raw, i, &width);
    scr.putRune(r);
    return i + width;
  }
  if (c >= 32) {
    scr.putRune(c);
    return i + 1;
  }
  switch (c) {
    case kEsc: {
      if (i + 1 >= n) return n;
      char next = raw[i + 1];
      if (next == '[') return readCSI(scr, raw, i + 2);
      if (next == ']') return skipOSC(raw, i + 2);
      if (isIntermediate(next)) return skipEscape(raw, i + 1);
      size_t width = 1;
      runeAt(raw, i + 1, &width);
      return i + 1 + width;
    }
    case '\r':
      scr.carriageReturn();
      break;
    case '\n':
      scr.lineFeed();
      break;
    case '\b':
      scr.backspace();
      break;
    case '\t':
      scr.tab();
      break;
    default:
      break;  // other controls (BEL, SO, ...) do nothing on screen
  }
  return i + 1;
}

// True when raw[i] starts a UTF-8 sequence that the end of `raw` cuts short.
bool partialRuneAt(std::string_view raw, size_t i) {
  auto c = static_cast<unsigned char>(raw[i]);
  size_t need = c >= 0xF0 && c <= 0xF4   ? 4
                : c >= 0xE0 && c <= 0xEF ? 3
                : c >= 0xC2 && c <= 0xDF ? 2
                                         : 1;
  if (i + need <= raw.size()) return false;
  for (size_t j = i + 1; j < raw.size(); j++) {
    if ((static_cast<unsigned char>(raw[j]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::string renderVisibleScreen(std::string_view raw, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return "";
  screen scr(rows, cols);
  for (size_t i = 0; i < raw.size();) i = applyNext(scr, raw, i);
  return scr.render();
}

// What a chunk may leave unfinished is kept as the state of its reading, not as bytes:
// only a character cut short (at most four bytes, with the ESC before it) is held back,
// so a sequence that never ends costs its length once and nothing in memory.
struct VirtualScreen::State {
  State(int rows, int cols) : scr(rows, cols) {}
  enum class mode { text, csi, escape, osc };
  screen scr;
  mode at = mode::text;
  csiReader csi;        // the control sequence being read, in mode csi
  bool oscEsc = false;  // in mode osc: the last byte so far was ESC (the start of ESC "\")
  std::string pending;  // a character cut short by the end of the last chunk
};

VirtualScreen::VirtualScreen(int rows, int cols)
    : state_(std::make_unique<State>(std::max(rows, 1), std::max(cols, 1))) {}
VirtualScreen::~VirtualScreen() = default;

void VirtualScreen::Write(std::string_view chunk) {
  State& st = *state_;
  std::string joined;
  std::string_view data = chunk;
  if (!st.pending.empty()) {
    joined = std::move(st.pending) + std::string(chunk);
    st.pending.clear();
    data = joined;
  }
  size_t i = 0;
  const size_t n = data.size();
  // Holds back data[from...] when the character at data[at] is cut short by the chunk's end.
  auto holdCut = [&](size_t from, size_t at) {
    if (at < n && !partialRuneAt(data, at)) return false;
    st.pending = std::string(data.substr(from));
    return true;
  };
  // Skips the body of an operating-system command through its BEL or ESC "\"; false when
  // the chunk ends first. Bodies are never kept, however long they grow.
  auto skipCommand = [&]() {
    if (st.oscEsc && i < n && data[i] == '\\') {
      i++;
      st.oscEsc = false;
      return true;
    }
    st.oscEsc = false;
    for (; i < n; i++) {
      if (data[i] == '\a') {
        i++;
        return true;
      }
      if (static_cast<unsigned char>(data[i]) == kEsc) {
        if (i + 1 == n) {
          st.oscEsc = true;
        } else if (data[i + 1] == '\\') {
          i += 2;
          return true;
        }
      }
    }
    return false;
  };
  while (i < n) {
    switch (st.at) {
      case State::mode::osc:
        if (!skipCommand()) return;
        st.at = State::mode::text;
        continue;
      case State::mode::csi: {
        i = st.csi.read(data, i);
        if (holdCut(i, i)) return;
        size_t width = 1;
        char32_t final = runeAt(data, i, &width);
        st.csi.apply(st.scr, final);
        i += width;
        st.at = State::mode::text;
        continue;
      }
      case State::mode::escape: {
        while (i < n && isIntermediate(data[i])) i++;
        if (holdCut(i, i)) return;
        size_t width = 1;
        runeAt(data, i, &width);
        i += width;
        st.at = State::mode::text;
        continue;
      }
      case State::mode::text:
        break;
    }
    if (static_cast<unsigned char>(data[i]) != kEsc) {
      if (holdCut(i, i)) return;
      i = applyNext(st.scr, data, i);
      continue;
    }
    if (i + 1 >= n) {
      st.pending = "\x1b";
      return;
    }
    char next = data[i + 1];
    if (next == '[') {
      st.csi = csiReader();
      st.at = State::mode::csi;
      i += 2;
    } else if (next == ']') {
      st.oscEsc = false;
      st.at = State::mode::osc;
      i += 2;
    } else if (isIntermediate(next)) {
      st.at = State::mode::escape;
      i += 1;
    } else {
      if (holdCut(i, i + 1)) return;
      size_t width = 1;
      runeAt(data, i + 1, &width);
      i += 1 + width;
    }
  }
}

size_t VirtualScreen::HeldBytes() const { return state_->pending.size(); }

std::string VirtualScreen::Render() const { return state_->scr.render(); }

std::string cleanANSI(std::string_view text) {
  // The patterns are ASCII; reading the input as Latin-1 lets every byte, valid UTF-8 or
  // not, match the negated classes, so an invalid byte inside a sequence is stripped with it.
  static const RE2::Options kOptions = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  // An operating-system command ends at its first BEL or ST, whichever comes first: one
  // ended by ST must not reach on to the BEL of a later one and take the text between.
  static const RE2 kOsc(R"(\x1b\][^\x07]*?(?:\x07|\x1b\\))", kOptions);
  static const RE2 kCursorForward(R"(\x1b\[(\d+)C)", kOptions);
  // Any control sequence, colours among them: parameter bytes (private markers such as
  // "?" and ">" among them), intermediate bytes ("$", " ") and one final byte, as
  // terminal queries and mode reports are written.
  static const RE2 kCsi(R"(\x1b\[[0-?]*[ -/]*[@-~])", kOptions);
  static const RE2 kControl(R"([\x00-\x08\x0b\x0c\x0e-\x1f])", kOptions);
  constexpr size_t kMaxForward = 100;

  std::string s(text);
  RE2::GlobalReplace(&s, kOsc, "");

  // A cursor-forward jump becomes the spaces it skipped, at most 100 (a count too large
  // to read is as large as the cap).
  std::string out;
  out.reserve(s.size());
  re2::StringPiece input(s);
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos < s.size() && kCursorForward.Match(input, pos, s.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - s.data());
    out.append(s, pos, start - pos);
    size_t count = 0;
    for (char d : match[1])
      count = std::min(kMaxForward, count * 10 + static_cast<size_t>(d - '0'));
    out.append(count, ' ');
    pos = start + match[0].size();
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);

  RE2::GlobalReplace(&s, kCsi, "");

  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\r') {
      out += s[i];
    } else {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
    }
  }
  RE2::GlobalReplace(&out, kControl, " ");
  return out;
}

}  // namespace vumo::terminal
