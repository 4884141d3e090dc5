#include "apps/node/internal/adapters/cli/persistent_output_filter.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "apps/node/internal/terminal/screen.h"
#include "packages/base/line_splitter.h"
#include "packages/base/tail_buffer.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

constexpr int kScreenRows = 80;
constexpr int kScreenCols = 240;
constexpr size_t kRawLimit = 262144;
// The longest answer a run hands out; far beyond any answer of a real tool, and beyond
// the 256 KiB window that the full render sees.
constexpr size_t kMessageMax = 4 << 20;

// The three patterns match bytes: every one of them is ASCII, and byte matching lets a
// class like [^\x07] cross invalid UTF-8 instead of stopping at it.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}
// An operating-system command ends at its first BEL or ESC "\\". A greedy body would run
// from a command ended by ESC "\\" to the BEL of some later command and swallow all the
// text between them (a hyperlink early in an answer would take the answer's middle with
// it), so the body is matched lazily.
const RE2& claudeTerminalOSCRegex() {
  static const RE2 re(R"(\x1b\][^\x07]*?(?:\x07|\x1b\\))", byteOptions());
  return re;
}
const RE2& claudeTerminalCSIRegex() {
  static const RE2 re(R"(\x1b\[[?0-9;]*[ -/]*[@-~])", byteOptions());
  return re;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != s.npos; }

template <typename F>
void forEachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = DecodeRune(s.substr(i), &width);
    f(r, s.substr(i, width));
    i += width;
  }
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return out;
  }
  forEachRune(s, [&](char32_t r, std::string_view bytes) {
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    } else if (r == kInvalidRune) {
      out += bytes;
    } else {
      AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
  });
  return out;
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r == kInvalidRune) return false;
  auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

std::string_view trimLineEnd(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
  return piece;
}

// Splits after each "\n": every piece but possibly the last keeps its "\n", and a text
// ending in "\n" ends with an empty piece.
std::vector<std::string_view> splitAfterNewline(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = s.find('\n'); i != s.npos; i = s.find('\n', start)) {
    out.push_back(s.substr(start, i + 1 - start));
    start = i + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// `raw` without a UTF-8 sequence cut short at its end. A chunk may end inside a character;
// rendered as it is, the cut character would show as replacement characters at the end
// of the answer and then change under text already handed out once the next chunk
// completes it.
std::string_view withoutPartialRune(std::string_view raw) {
  size_t n = raw.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto c = static_cast<unsigned char>(raw[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? raw.substr(0, n - back) : raw;
  }
  return raw;
}

// The entries of a message being gathered line by line. Trailing empty entries are kept
// as a count, so that dropping them at the end costs nothing.
class messageLines {
 public:
  bool empty() const { return count_ == 0; }
  // appendClaudeMessageLine: a trimmed, non-empty line that does not end an answer.
  // A message stops growing at kMessageMax: a tool that never stops answering must not
  // grow the run's memory without end.
  void appendLine(std::string_view line) {
    if (text_.size() >= kMessageMax) return;
    line = TrimSpace(line);
    if (line.empty() || isClaudeTUIBoundaryLine(line)) return;
    if (count_ > 0) text_.append(pendingEmpty_ + 1, '\n');
    text_ += line;
    pendingEmpty_ = 0;
    count_++;
  }
  void appendEmpty() {
    if (text_.size() >= kMessageMax) return;
    pendingEmpty_++;
    count_++;
  }
  // The entries joined with "\n", trailing empty entries dropped.
  const std::string& text() const { return text_; }

  // Where the message stands, to return to it after lines that were added on trial.
  struct mark {
    size_t textSize, pendingEmpty, count;
  };
  mark where() const { return {text_.size(), pendingEmpty_, count_}; }
  void truncate(const mark& m) {
    text_.resize(m.textSize);
    pendingEmpty_ = m.pendingEmpty;
    count_ = m.count;
  }

 private:
  std::string text_;
  size_t pendingEmpty_ = 0;
  size_t count_ = 0;
};

}  // namespace

std::string normalizeClaudePromptEchoText(std::string_view text) {
  std::string out;
  forEachRune(toLower(text), [&](char32_t r, std::string_view bytes) {
    if (isLetterOrDigit(r)) out += bytes;
  });
  return out;
}

namespace {
// The transient-status test on a line already trimmed and lower-cased: the classifiers
// share one lower-cased copy per line (they run on every screen row for every chunk).
bool hasTransientStatusWord(std::string_view lower) {
  static constexpr std::array kWords = {"cogitating", "crunched",   "dallying", "dilly",
                                        "pondering",  "processing", "thinking", "thundering",
                                        "undulating", "working"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](const char* w) { return contains(lower, w); });
}
}  // namespace

bool isClaudeTransientStatusLine(std::string_view line) {
  return hasTransientStatusWord(toLower(TrimSpace(line)));
}

bool isClaudeTUIChromeLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return true;
  std::string lower = toLower(line);
  return contains(lower, "/effort") || contains(lower, "esc to interrupt") ||
         hasTransientStatusWord(lower);
}

bool isClaudeTUIBoundaryLine(std::string_view line) {
  static constexpr std::array kPrefixes = {">", "❯", "─", "╰", "╭",   "✢", "✶",
                                           "✻", "✽", "·", "⎿", "⏵", "●"};
  static constexpr std::array kParts = {
      "tokens)",    "press shift+tab",  "shift+tab to cycle", "/effort", "bypass permissions on",
      "for agents", "esc to interrupt", "bypasspermissions"};
  line = TrimSpace(line);
  if (line.empty()) return true;
  if (std::any_of(kPrefixes.begin(), kPrefixes.end(),
                  [&](const char* p) { return hasPrefix(line, p); })) {
    return true;
  }
  std::string lower = toLower(line);
  if (hasPrefix(lower, "tip:")) return true;
  if (std::any_of(kParts.begin(), kParts.end(),
                  [&](const char* p) { return contains(lower, p); })) {
    return true;
  }
  return hasTransientStatusWord(lower);
}

namespace {

bool isNumericOnlyLine(std::string_view line) {
  line = TrimSpace(line);
  return !line.empty() &&
         std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isClaudeMessageCandidate(std::string_view line, std::string_view prompt) {
  line = TrimSpace(line);
  if (line.empty() || isClaudeTUIBoundaryLine(line)) return false;
  if (!prompt.empty() && contains(line, prompt)) return false;
  if (isNumericOnlyLine(line)) return false;
  static constexpr std::array kPrefixes = {
      "claude code",  "welcome to claude", "cwd:",          "model:",  "session:",
      "permissions:", "warning:",          "yes, i accept", "no, exit"};
  std::string lower = toLower(line);
  return std::none_of(kPrefixes.begin(), kPrefixes.end(),
                      [&](const char* p) { return hasPrefix(lower, p); });
}

bool isClaudePromptEchoLine(std::string_view line, std::string_view normalizedPrompt) {
  if (isClaudeTUIChromeLine(line)) return false;
  std::string n = normalizeClaudePromptEchoText(TrimSpace(line));
  return n.size() >= std::min<size_t>(6, normalizedPrompt.size()) && contains(normalizedPrompt, n);
}

}  // namespace

bool claudeAssistantLine(std::string_view line, std::string* text) {
  line = TrimSpace(line);
  for (std::string_view marker : {std::string_view("●"), std::string_view("⏺")}) {
    size_t at = line.find(marker);
    if (at == line.npos) continue;
    std::string_view rest = TrimSpace(line.substr(at + marker.size()));
    if (rest.empty() || isClaudeTUIChromeLine(rest)) return false;
    if (text) *text = std::string(rest);
    return true;
  }
  return false;
}

bool isClaudePromptEchoMessage(std::string_view message, std::string_view prompt) {
  std::string normalizedPrompt = normalizeClaudePromptEchoText(prompt);
  if (normalizedPrompt.empty()) return false;
  bool passed = false;
  // Line by line without splitting the whole message first: a long answer fails on its
  // first line, and this runs for every chunk.
  for (size_t start = 0; start <= message.size();) {
    size_t end = message.find('\n', start);
    if (end == message.npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    start = end + 1;
    std::string_view trimmed = TrimSpace(line);
    if (contains(trimmed, "_") && trimmed.size() >= 12) return false;
    std::string n = normalizeClaudePromptEchoText(line);
    if (n.empty()) continue;
    if (n.size() > 15 || !contains(normalizedPrompt, n)) return false;
    passed = true;
  }
  return passed;
}

bool claudeScreenHasInputPrompt(std::string_view screen) {
  for (std::string_view line : SplitLines(screen)) {
    if (hasPrefix(TrimSpace(line), "❯")) return true;
  }
  return false;
}

std::string cleanClaudeTerminalOutput(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, claudeTerminalOSCRegex(), "");
  RE2::GlobalReplace(&s, claudeTerminalCSIRegex(), "");
  // Line ends, no-break spaces and the remaining controls in one pass: line ends become
  // LF before controls are dropped, so a CR is never lost with them. CRs before a LF end
  // one line, as on a terminal: a program that writes CR LF through a terminal shows
  // CR CR LF, which must not read as an empty line after every line.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      size_t j = i;
      while (j < s.size() && s[j] == '\r') j++;
      if (j < s.size() && s[j] == '\n') i = j;
      out += '\n';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      out += ' ';
      i++;
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      // dropped
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// A message as a view into the scan that found it: valid until that scan changes.
struct messageView {
  std::string_view text;
  bool closed = false;
};

struct afterPromptResult {
  messageView message;
  bool decided = false;
};

claudeMessageSnapshot toSnapshot(const messageView& m) { return {std::string(m.text), m.closed}; }

// One pass over the lines of a view (the clean text's pieces, each with the "\n" that ends
// it, or a rendered screen's rows), gathering at once the latest assistant message and
// the answer that follows the echo of the run's prompt. Both begin at the last assistant
// line, so one message serves both. Lines can be added one at a time as they become
// known, and lines that may still change can be added on trial and taken back, which is
// how the incremental filter avoids rescanning (or copying) its whole output for every
// chunk.
class lineScan {
 public:
  enum class view { clean, screen };
  // An empty normalized prompt leaves the after-prompt answer undecided.
  lineScan(view v, std::string normalizedPrompt) : view_(v), prompt_(std::move(normalizedPrompt)) {}

  // Forgets every line (the prompt and view stay).
  void reset() { *this = lineScan(view_, std::move(prompt_)); }

  // Lines added after beginTrial are taken back by endTrial. The message they replace
  // is moved aside rather than copied, so a trial costs only the lines it adds.
  void beginTrial() {
    endTrial();
    trial_ = true;
    saved_ = {count_,  firstPrompt_, lastPrompt_,     lastAssistant_,
              closed_, stopped_,     message_.where()};
  }
  void endTrial() {
    if (!trial_) return;
    if (savedMessage_) {
      message_ = std::move(*savedMessage_);
      savedMessage_.reset();
    }
    message_.truncate(saved_.message);
    count_ = saved_.count;
    firstPrompt_ = saved_.firstPrompt;
    lastPrompt_ = saved_.lastPrompt;
    lastAssistant_ = saved_.lastAssistant;
    closed_ = saved_.closed;
    stopped_ = saved_.stopped;
    trial_ = false;
  }

  void add(std::string_view piece) {
    size_t index = count_++;
    bool terminated = !piece.empty() && piece.back() == '\n';
    std::string_view line = TrimSpace(trimLineEnd(piece));
    std::string text;
    if (claudeAssistantLine(line, &text)) {
      lastAssistant_ = index;
      if (trial_ && !savedMessage_) savedMessage_ = std::move(message_);
      message_ = messageLines();
      message_.appendLine(text);
      // A clean piece is complete once its newline arrived; a screen row only once a line
      // that ends an answer follows it (a tool may still be drawing the row).
      closed_ = view_ == view::clean && terminated;
      stopped_ = false;
      return;
    }
    if (!prompt_.empty() && isClaudePromptEchoLine(line, prompt_)) {
      if (firstPrompt_ == kNone) firstPrompt_ = index;
      lastPrompt_ = index;
    }
    if (lastAssistant_ == kNone || stopped_) return;
    if (line.empty()) {
      if (message_.empty()) return;
      message_.appendEmpty();
      if (view_ == view::clean && terminated) closed_ = true;
      return;
    }
    if (isClaudeTUIBoundaryLine(line)) {
      closed_ = true;
      stopped_ = true;
      return;
    }
    message_.appendLine(line);
    if (view_ == view::clean) closed_ = terminated;
  }

  // The last assistant message.
  messageView latest() const {
    if (lastAssistant_ == kNone) return {};
    return {message_.text(), closed_};
  }

  // Decided with the message when an assistant line follows an echo of the prompt;
  // decided with no message when the echo is newer than every assistant line (the answer
  // has not begun); undecided when the prompt is empty or has not been echoed.
  afterPromptResult afterPrompt() const {
    if (firstPrompt_ == kNone) return {};
    if (lastAssistant_ != kNone && lastAssistant_ > firstPrompt_) return {latest(), true};
    if (lastAssistant_ == kNone || lastPrompt_ > lastAssistant_) return {{}, true};
    return {};
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  view view_;
  std::string prompt_;
  size_t count_ = 0;
  size_t firstPrompt_ = kNone;
  size_t lastPrompt_ = kNone;
  size_t lastAssistant_ = kNone;
  messageLines message_;  // from the last assistant line on
  bool closed_ = false;
  bool stopped_ = false;  // a line that ends an answer was seen after it

  struct state {
    size_t count, firstPrompt, lastPrompt, lastAssistant;
    bool closed, stopped;
    messageLines::mark message;
  };
  bool trial_ = false;
  state saved_{};
  std::optional<messageLines> savedMessage_;
};

void addPieces(lineScan& scan, std::string_view clean) {
  for (std::string_view piece : splitAfterNewline(clean)) scan.add(piece);
}

void addRows(lineScan& scan, std::string_view screen) {
  for (std::string_view row : SplitLines(screen)) scan.add(row);
}

}  // namespace

claudeMessageSnapshot latestClaudeAssistantMessage(std::string_view screen) {
  lineScan scan(lineScan::view::screen, "");
  addRows(scan, screen);
  return toSnapshot(scan.latest());
}

claudeMessageSnapshot latestClaudeAssistantMessageFromCleanOutput(std::string_view clean) {
  lineScan scan(lineScan::view::clean, "");
  addPieces(scan, clean);
  return toSnapshot(scan.latest());
}

namespace {

std::string fallbackClaudeVisibleMessage(std::string_view text, std::string_view prompt) {
  messageLines current;
  std::string last;
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    if (isClaudeMessageCandidate(t, prompt)) {
      current.appendLine(t);
    } else if (!t.empty()) {
      if (!current.empty()) last = current.text();
      current = messageLines();
    } else if (!current.empty()) {
      current.appendEmpty();
    }
  }
  return current.empty() ? last : current.text();
}

// What the strategies read from the clean text: the scan over its pieces (owned by the
// filter, valid until the next chunk), whether it is empty or ends with a newline, and
// (for the last fallback only) the text itself.
struct cleanView {
  const lineScan* scan = nullptr;
  bool empty = true;
  bool endsWithNewline = false;
};

// The Claude filter: the order of strategies and the append-only emission, over views of
// the run's output that a subclass keeps (rebuilt per chunk, or kept up to date).
class claudeTUIOutputFilter : public persistentOutputFilter {
 public:
  claudeTUIOutputFilter(std::string_view prompt, std::string_view baseline)
      : prompt_(TrimSpace(prompt)),
        normalizedPrompt_(normalizeClaudePromptEchoText(prompt_)),
        baselineAssistant_(TrimSpace(baseline)),
        rows_(lineScan::view::screen, normalizedPrompt_) {}

  // On its alternate screen the tool paints each frame from the top ("\x1b[H"), and one
  // chunk may hold several frames: lines that scroll past the top within a chunk show
  // only in the frames between, so the answer is read at the end of each frame.
  std::string Filter(std::string_view chunk) override {
    std::string out;
    size_t start = 0;
    for (size_t home = chunk.find("\x1b[H"); home != chunk.npos;
         home = chunk.find("\x1b[H", home + 1)) {
      if (home > start) out += step(chunk.substr(start, home - start), true);
      redraws_ = true;
      start = home;
    }
    return out + step(chunk.substr(start), !redraws_);
  }

 private:
  // Takes a piece of output; `frameEnds` when the piece ends where the tool has finished
  // drawing (always so for a tool that does not repaint whole frames).
  std::string step(std::string_view piece, bool frameEnds) {
    append(piece);
    messageView m = currentMessage();
    if (frameEnds) {
      previous_.assign(m.text);
      if (redraws_ && !emitted_.empty() && !hasPrefix(m.text, emitted_)) return "";
      return emit(m.text, m.closed, false);
    }
    // The piece ends in the middle of a repaint: the row being drawn shows only its
    // start, while rows below still show the last frame (a status line there would pass
    // the cut row for complete). Only lines that read the same at the end of the previous
    // piece go out; the rest waits for the next piece, or for the end of the run.
    size_t same = 0;
    while (same < m.text.size() && same < previous_.size() && m.text[same] == previous_[same]) {
      same++;
    }
    const bool whole = same == m.text.size() && same == previous_.size();
    std::string_view stable = m.text;
    if (!whole) {
      size_t nl = same == 0 ? std::string_view::npos : m.text.rfind('\n', same - 1);
      stable = nl == std::string_view::npos ? std::string_view() : m.text.substr(0, nl + 1);
    }
    const bool closed = whole ? m.closed : !stable.empty();
    previous_.assign(m.text);
    // A message that does not continue what was handed out (the answer's start gone off
    // the screen while the text view reads it differently) is not started over while
    // the tool repaints: the next frame, or the end of the run, decides.
    if (!emitted_.empty() && !hasPrefix(stable, emitted_)) return "";
    return emit(stable, closed, false);
  }

 public:
  std::string Flush() override {
    settle();
    messageView m = currentMessage();
    return emit(m.text, m.closed, true);
  }
  bool HasOutput() override { return !emitted_.empty() || !currentMessage().text.empty(); }
  std::string CompletionMessage() override {
    if (!emitted_.empty() && claudeScreenHasInputPrompt(screen())) return "prompt-ready";
    return "";
  }

 protected:
  virtual void append(std::string_view chunk) = 0;
  // Brings views that may lag the output up to date, for the run's end.
  virtual void settle() {}
  // The run's output rendered on an 80 x 240 screen.
  virtual std::string screen() = 0;
  virtual cleanView clean() = 0;
  virtual std::string cleanText() = 0;

  const std::string prompt_;
  const std::string normalizedPrompt_;

 private:
  // The message points into rows_, the clean view's scan or fallback_: valid until the
  // next call.
  messageView currentMessage();
  std::optional<messageView> continuation(std::string_view screen);
  std::string emit(std::string_view message, bool closed, bool flush);

  const std::string baselineAssistant_;
  std::string emitted_;
  bool seenAssistant_ = false;
  std::string screenText_;  // the screen of the latest currentMessage
  lineScan rows_;           // its rows
  std::string fallback_;    // the fallback's message, when it gave one
  std::string continued_;   // the continuation's message, when it gave one
  std::string previous_;    // the message after the previous piece of output
  bool redraws_ = false;    // the tool repaints whole frames (its alternate screen)
};

messageView claudeTUIOutputFilter::currentMessage() {
  screenText_ = screen();
  const std::string& scr = screenText_;
  cleanView cln = clean();
  lineScan& rows = rows_;
  rows.reset();
  addRows(rows, scr);
  afterPromptResult after = cln.scan->afterPrompt();
  // Claude Code places words and answer lines with cursor moves: the escape-free text then
  // runs words together ("say hi" + jump + "to" reads "say hito") and holds a multi-line
  // answer's "●" on a line of its own, apart from the text drawn beside it later. Only
  // the rendered screen shows such an answer as written, so the screen's answer after
  // the echoed prompt wins whenever the text view finds none or a different one.
  afterPromptResult onScreen = rows.afterPrompt();
  if (!onScreen.decided && !emitted_.empty()) {
    if (std::optional<messageView> more = continuation(scr)) return *more;
  }
  if (onScreen.decided && !onScreen.message.text.empty() &&
      !isClaudePromptEchoMessage(onScreen.message.text, prompt_) &&
      (!after.decided || after.message.text != onScreen.message.text)) {
    seenAssistant_ = true;
    return onScreen.message;
  }
  if (after.decided) {
    if (!after.message.text.empty() && !isClaudePromptEchoMessage(after.message.text, prompt_)) {
      seenAssistant_ = true;
      return after.message;
    }
    return {};
  }
  messageView screenMsg = rows.latest();
  messageView cleanMsg = cln.scan->latest();
  auto isBaseline = [&](std::string_view text) {
    return emitted_.empty() && !baselineAssistant_.empty() && text == baselineAssistant_;
  };
  if (isClaudePromptEchoMessage(cleanMsg.text, prompt_) || isBaseline(cleanMsg.text)) {
    cleanMsg = {};
  }
  if (!cleanMsg.text.empty()) {
    seenAssistant_ = true;
    if (cleanMsg.text == screenMsg.text)
      return {cleanMsg.text, cleanMsg.closed || screenMsg.closed};
    return cleanMsg;
  }
  if (isClaudePromptEchoMessage(screenMsg.text, prompt_) || isBaseline(screenMsg.text)) {
    screenMsg = {};
  }
  if (!screenMsg.text.empty()) seenAssistant_ = true;
  if (!seenAssistant_) return {};
  bool cleanClosed = !cln.empty && cln.endsWithNewline;
  if (screenMsg.text.empty()) {
    fallback_ = fallbackClaudeVisibleMessage(scr, prompt_);
    if (!fallback_.empty()) {
      screenMsg = {fallback_, claudeScreenHasInputPrompt(scr) || cleanClosed};
    }
  }
  if (screenMsg.text.empty()) {
    fallback_ = fallbackClaudeVisibleMessage(cleanText(), prompt_);
    if (!fallback_.empty()) return {fallback_, cleanClosed};
  }
  return screenMsg;
}

// An answer longer than the screen: its first lines, its marker and the echoed prompt
// have gone past the top, so no strategy that starts at the marker sees the lines that
// keep arriving. The screen's top rows, down to the first line that ends an answer, then
// continue the answer handed out so far: they are laid after it where their first rows
// repeat its last lines (the longest such overlap). Rows that repeat none of it are not
// taken for the answer.
std::optional<messageView> claudeTUIOutputFilter::continuation(std::string_view screen) {
  std::vector<std::string_view> visible;
  bool closed = false;
  for (std::string_view row : SplitLines(screen)) {
    std::string_view line = TrimSpace(row);
    if (line.empty()) {
      if (!visible.empty()) visible.push_back(line);
      continue;
    }
    // The answer's first row, when it is still on screen, starts with its marker.
    std::string first;
    if (visible.empty() && claudeAssistantLine(line, &first)) {
      size_t at = line.rfind(first);
      visible.push_back(at == line.npos ? line : line.substr(at));
      continue;
    }
    if (isClaudeTUIBoundaryLine(line)) {
      closed = !visible.empty();
      break;
    }
    visible.push_back(line);
  }
  while (!visible.empty() && visible.back().empty()) visible.pop_back();
  if (visible.empty()) return std::nullopt;
  // The last lines handed out, newest last, at most as many as the screen shows.
  std::vector<std::string_view> tail;
  std::string_view rest(emitted_);
  while (tail.size() < visible.size()) {
    size_t nl = rest.rfind('\n');
    tail.insert(tail.begin(), nl == rest.npos ? rest : rest.substr(nl + 1));
    if (nl == rest.npos) break;
    rest = rest.substr(0, nl);
  }
  size_t overlap = std::min(tail.size(), visible.size());
  for (; overlap > 0; overlap--) {
    if (std::equal(visible.begin(), visible.begin() + static_cast<ptrdiff_t>(overlap),
                   tail.end() - static_cast<ptrdiff_t>(overlap))) {
      break;
    }
  }
  if (overlap == 0) return std::nullopt;
  continued_ = emitted_;
  for (size_t i = overlap; i < visible.size(); i++) {
    continued_ += '\n';
    continued_ += visible[i];
  }
  seenAssistant_ = true;
  return messageView{continued_, closed};
}

std::string claudeTUIOutputFilter::emit(std::string_view message, bool closed, bool flush) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (!flush && !closed) {
    // Only complete lines go out while the last one may still grow. What was handed out
    // already stays: a view that shows nothing past it (a read that only began the next
    // line) leaves its last line open without taking it back.
    size_t nl = message.rfind('\n');
    size_t keep = nl == message.npos ? 0 : nl;
    if (keep < emitted_.size() && hasPrefix(message, emitted_)) keep = emitted_.size();
    message = message.substr(0, keep);
  }
  if (message.empty() || message == emitted_) return "";
  if (emitted_.empty()) {
    emitted_.assign(message);
    return emitted_;
  }
  if (hasPrefix(message, emitted_)) {
    // Appending keeps the answer handed out so far where it is: no copy of it per chunk.
    std::string delta(message.substr(emitted_.size()));
    emitted_ += delta;
    return delta;
  }
  // The message changed under text already handed out: start it again on a new line.
  emitted_.assign(message);
  return "\n" + emitted_;
}

// Renders and cleans the last 256 KiB of the run's output from scratch for every chunk.
class claudeTUIRerenderFilter : public claudeTUIOutputFilter {
 public:
  using claudeTUIOutputFilter::claudeTUIOutputFilter;

 protected:
  void append(std::string_view chunk) override { raw_.Append(chunk); }
  std::string screen() override {
    return terminal::RenderVisibleScreen(withoutPartialRune(raw_.View()), kScreenRows, kScreenCols);
  }
  cleanView clean() override {
    std::string text = cleanClaudeTerminalOutput(raw_.View());
    scan_.reset();
    addPieces(scan_, text);
    return {&scan_, text.empty(), !text.empty() && text.back() == '\n'};
  }
  std::string cleanText() override { return cleanClaudeTerminalOutput(raw_.View()); }

 private:
  TailBuffer raw_{kRawLimit};
  lineScan scan_{lineScan::view::clean, normalizedPrompt_};
};

// Keeps both views up to date chunk by chunk: the screen takes each chunk once, and the
// output is cleaned and scanned once up to the last point where cleaning is final, so a
// chunk costs its own length plus a render of the grid instead of a pass over 256 KiB.
//
// Cleaning is final up to a line end that no operating-system command spans: the control
// sequences and line ends that cleaning removes or joins never contain one, and a command
// ends at the first BEL or ESC "\\" after its start, so once the newest command start has
// its end, nothing later can change how the text before the line end cleans. The search
// for that point goes on from where it stopped, so output without line ends is looked at
// once, not once per chunk.
//
// What is not final yet (the unfinished line, or everything after an open command) is
// cleaned and scanned on trial. While it grows without becoming final it is done again
// only once it has grown by half since the last time (or is short), so a long answer
// without line ends costs a few passes over its bytes, not one per chunk; only lines
// known to be complete go out before the run ends, and the run's end sees it all.
class claudeTUIIncrementalFilter : public claudeTUIOutputFilter {
 public:
  claudeTUIIncrementalFilter(std::string_view prompt, std::string_view baseline)
      : claudeTUIOutputFilter(prompt, baseline), scan_(lineScan::view::clean, normalizedPrompt_) {}

 protected:
  void append(std::string_view chunk) override {
    screen_.Write(chunk);
    pending_ += chunk;
    size_t cut = finalCut();
    if (cut == 0) {
      // Output without a final line end (an endless command, a flood without line ends)
      // must not pile up: like the 256 KiB window of the full render, its oldest bytes
      // go (a quarter more at a time, so that the move is not made for every chunk).
      if (pending_.size() > kRawLimit + kRawLimit / 4) {
        pending_.erase(0, pending_.size() - kRawLimit);
        forgetCut();
        trialAt_.reset();
      }
      return;
    }
    scan_.endTrial();
    trialAt_.reset();
    std::string text = cleanClaudeTerminalOutput(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
    shiftCut(cut);
    if (text.empty()) return;
    std::vector<std::string_view> pieces = splitAfterNewline(text);
    pieces.pop_back();  // the empty piece after the final newline: the next text begins it
    for (std::string_view piece : pieces) scan_.add(piece);
    cleanEndsWithNewline_ = text.back() == '\n';
    cleanEmpty_ = false;
    cleanTail_.Append(text);
  }
  void settle() override { trialAt_.reset(); }
  std::string screen() override { return screen_.Render(); }
  // The lines of pending_ go into the scan on trial: the next chunk that makes output
  // final takes them back before it adds what has become final.
  cleanView clean() override {
    if (!trialDue()) return trialView_;
    scan_.endTrial();
    pendingClean_ = cleanClaudeTerminalOutput(pending_);
    scan_.beginTrial();
    addPieces(scan_, pendingClean_);
    trialAt_ = pending_.size();
    trialView_ = {&scan_, cleanEmpty_ && pendingClean_.empty(), cleanEndsWithNewline_};
    if (!pendingClean_.empty()) trialView_.endsWithNewline = pendingClean_.back() == '\n';
    return trialView_;
  }
  std::string cleanText() override {
    (void)clean();
    return std::string(cleanTail_.View()) + pendingClean_;
  }

 private:
  // Unfinished output shorter than this is scanned on trial for every chunk.
  static constexpr size_t kTrialAlways = 8192;

  bool trialDue() const {
    if (!trialAt_ || pending_.size() < *trialAt_ || pending_.size() <= kTrialAlways) return true;
    return pending_.size() - *trialAt_ >= *trialAt_ / 2;
  }

  // The length of the prefix of pending_ whose cleaning is final: through its last line
  // end that no unterminated operating-system command precedes. Reads only the bytes that
  // came since the last call.
  size_t finalCut() {
    const std::string_view p(pending_);
    size_t i = cutScanned_;
    for (; i < p.size(); i++) {
      const char c = p[i];
      if (c == '\n') {
        if (!oscOpen_) cutEnd_ = i + 1;
      } else if (c == '\r') {
        // A CR cleans to a LF of its own unless a LF follows it, also one that only the
        // removal of a sequence brings next to it; the byte after it decides.
        if (i + 1 == p.size()) break;
        const char next = p[i + 1];
        if (!oscOpen_ && next != '\n' && next != '\r' && next != '\x1b') cutEnd_ = i + 1;
      } else if (c == '\a') {
        if (oscOpen_ && i >= oscBody_) oscOpen_ = false;
      } else if (i > 0 && p[i - 1] == '\x1b') {
        if (c == ']') {
          oscOpen_ = true;  // the newest command: its end is looked for after its start
          oscBody_ = i + 1;
        } else if (c == '\\' && oscOpen_ && i - 1 >= oscBody_) {
          oscOpen_ = false;
        }
      }
    }
    cutScanned_ = i;
    return cutEnd_;
  }
  // The first `cut` bytes of pending_ went: positions move with the rest. No command is
  // open across a final line end, so one that is open began after the cut.
  void shiftCut(size_t cut) {
    cutScanned_ -= cut;
    cutEnd_ = 0;
    if (oscOpen_) oscBody_ -= cut;
  }
  // Bytes went from the front of pending_: search it again from its start.
  void forgetCut() {
    cutScanned_ = 0;
    cutEnd_ = 0;
    oscOpen_ = false;
  }

  terminal::VirtualScreen screen_{kScreenRows, kScreenCols};
  std::string pending_;              // output not yet cleaned for good
  lineScan scan_;                    // over the clean text of everything before pending_
  TailBuffer cleanTail_{kRawLimit};  // the newest clean text before pending_
  bool cleanEmpty_ = true;
  bool cleanEndsWithNewline_ = false;
  // The search for the final cut: how far pending_ was read, the end of the last final
  // line end in it, and an operating-system command open there (its end may start at
  // oscBody_).
  size_t cutScanned_ = 0;
  size_t cutEnd_ = 0;
  bool oscOpen_ = false;
  size_t oscBody_ = 0;
  // The trial: the size of pending_ when it was scanned (none: it must be again), its
  // clean text, and the view it gave.
  std::optional<size_t> trialAt_;
  std::string pendingClean_;
  cleanView trialView_;
};

// The output as it comes, but whole characters only: a terminal's raw chunk may end
// inside one, and its start waits for the rest in the next chunk.
class passthroughOutputFilter : public persistentOutputFilter {
 public:
  std::string CompletionMessage() override { return ""; }
  std::string Filter(std::string_view chunk) override {
    std::string out = std::move(carry_);
    out.append(chunk);
    const size_t hold = IncompleteUTF8Suffix(out);
    carry_.assign(out, out.size() - hold, hold);
    out.resize(out.size() - hold);
    return out;
  }
  std::string Flush() override { return std::exchange(carry_, {}); }
  bool HasOutput() override { return false; }

 private:
  std::string carry_;  // the start of a character cut at the end of the last chunk
};

}  // namespace

bool isClaudeTerminalProfile(std::string_view target, const config::CLIProfileConf& profile) {
  if (contains(toLower(target), "claude-tui")) return true;
  std::string_view command = profile.Command;
  size_t slash = command.rfind('/');
  if (slash != command.npos) command.remove_prefix(slash + 1);
  return toLower(command) == "claude";
}

std::unique_ptr<persistentOutputFilter> newClaudeTUIRerenderFilter(std::string_view prompt,
                                                                   std::string_view baseline) {
  return std::make_unique<claudeTUIRerenderFilter>(prompt, baseline);
}

std::unique_ptr<persistentOutputFilter> newClaudeTUIOutputFilter(std::string_view prompt,
                                                                 std::string_view baseline) {
  return std::make_unique<claudeTUIIncrementalFilter>(prompt, baseline);
}

std::unique_ptr<persistentOutputFilter> newPersistentOutputFilter(
    std::string_view target, std::string_view prompt, std::string_view baseline,
    const config::CLIProfileConf& profile) {
  if (profile.Terminal && isClaudeTerminalProfile(target, profile)) {
    return newClaudeTUIOutputFilter(prompt, baseline);
  }
  return std::make_unique<passthroughOutputFilter>();
}

}  // namespace vumo::adapters::cli
