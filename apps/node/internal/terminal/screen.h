// The virtual screen: turns what a full-screen terminal program wrote into readable text.
//
// Agent tools redraw their screens with cursor moves and erase commands, so their raw
// output is not text a parser can read. Two views of it are offered:
//  - RenderVisibleScreen replays the bytes on a grid of rows x cols cells and returns what a
//    person would see on the final screen: exactly `rows` lines, each ending in "\n", with
//    trailing spaces removed. Only cursor moves (CUU/CUD/CUF/CUB/CHA/CUP/HVP), erases
//    (ED/EL), CR, LF, BS and TAB act on the grid; colours, modes, scrolling regions and
//    private sequences are ignored. Double-width characters (CJK, Hangul, full-width forms)
//    take two cells; combining marks take none; emoji take one.
//  - cleanANSI strips escape sequences and control characters from the stream, keeping
//    everything that was ever printed, in order (overwritten text included); a
//    cursor-forward becomes that many spaces (at most 100).
//
// Both accept any bytes (invalid UTF-8 reads as U+FFFD, a sequence cut at the end is
// dropped), run in time linear in the input and, for the renderer, in memory bounded by
// the grid. They keep no state between calls and are safe to call from any thread.
//
// A caller that receives output in chunks renders the concatenation of every chunk so
// far: a chunk boundary may fall inside a UTF-8 sequence or an escape sequence.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vumo::terminal {

// The visible screen after replaying `raw` on a rows x cols grid (both positive; a
// non-positive size gives an empty string).
std::string renderVisibleScreen(std::string_view raw, int rows, int cols);

// The entry other packages call; the same as renderVisibleScreen.
inline std::string RenderVisibleScreen(std::string_view raw, int rows, int cols) {
  return renderVisibleScreen(raw, rows, cols);
}

// A screen fed chunk by chunk, for a caller that looks at the screen after every chunk of
// a stream: Write costs the chunk's length and Render the grid's size, where
// renderVisibleScreen over the whole stream so far costs the stream's length each time.
// Render gives what renderVisibleScreen gives for the concatenation of every chunk, except
// that a character or escape sequence cut short by the end of the last chunk waits for
// the chunk that completes it instead of showing as replacement characters. A sequence
// cut short is carried as the state of its reading, not as its bytes, so a write costs
// its length whatever the bytes, and what is held between writes stays a few bytes even
// for a sequence that never ends. Not safe for concurrent use.
class VirtualScreen {
 public:
  VirtualScreen(int rows, int cols);
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  void Write(std::string_view chunk);
  std::string Render() const;
  // The bytes held back for the next write: a character cut short, at most a few bytes.
  size_t HeldBytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The number of cells code point `r` takes: 0 for controls and combining marks (Mn, Me),
// 2 for Hangul, Han, Hiragana, Katakana and the East Asian wide and full-width ranges, 1
// for everything else (emoji, box drawing and DEL included).
int terminalRuneWidth(char32_t r);

// `text` without operating-system commands (each ended by its first BEL or ST), colour and
// other control sequences; CR LF and lone CR become LF, and every remaining control
// character except TAB and LF a space.
std::string cleanANSI(std::string_view text);

}  // namespace vumo::terminal
