// Arbitrary terminal output into the virtual screen and the ANSI cleaning, on a grid whose
// size the first two bytes choose. Whatever the bytes, the screen has exactly `rows` lines,
// none wider than the grid or ending in a space, and the cleaned text holds no escape or
// carriage return.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/node/internal/terminal/screen.h"
#include "packages/base/text.h"

namespace {

using namespace vumo::terminal;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckLine(std::string_view line, int cols) {
  Check(line.empty() || line.back() != ' ');
  int width = 0;
  while (!line.empty()) {
    size_t n = 1;
    char32_t r = vumo::DecodeRune(line, &n);
    Check(r != vumo::kInvalidRune);
    width += terminalRuneWidth(r);
    line.remove_prefix(n);
  }
  Check(width <= cols);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int rows = 1 + data[0] % 64;
  int cols = 1 + data[1] % 256;
  std::string_view raw(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string screen = renderVisibleScreen(raw, rows, cols);
  int lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = screen.find('\n', start)) != std::string::npos; start = nl + 1) {
    // A one-column grid shows a wide character whole, in two columns.
    CheckLine(std::string_view(screen).substr(start, nl - start), cols < 2 ? 2 : cols);
    lines++;
  }
  Check(start == screen.size() && lines == rows);

  std::string cleaned = cleanANSI(raw);
  Check(cleaned.find('\x1b') == std::string::npos && cleaned.find('\r') == std::string::npos);
  return 0;
}
