// Arbitrary bytes as an OpenCode server's event stream: the server-sent-events reading in
// pieces whose size the first byte chooses, and each data line decoded as an event.
// Whatever the bytes: no crash, no leak, the same data lines whatever the pieces, and
// every event a non-empty type with an object of properties.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/opencode_events.h"

namespace {

using namespace vumo::adapters::cli;

constexpr size_t kMaxLine = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The data lines of `stream` read in pieces of `piece` bytes, and whether the reading
// ran to the end.
std::vector<std::string> Read(std::string_view stream, size_t piece, bool* whole) {
  std::vector<std::string> out;
  sseDataLines lines(kMaxLine);
  auto keep = [&](std::string_view d) {
    out.emplace_back(d);
    return true;
  };
  *whole = true;
  for (size_t at = 0; at < stream.size() && *whole; at += piece) {
    *whole = lines.feed(stream.substr(at, piece), keep);
  }
  if (*whole) *whole = lines.finish(keep);
  Check(*whole != lines.tooLong());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 32;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  bool whole = false, pieceWhole = false;
  std::vector<std::string> all = Read(stream, stream.size() + 1, &whole);
  std::vector<std::string> cut = Read(stream, piece, &pieceWhole);
  // A line too long stops the reading where it is found, whatever the pieces.
  Check(whole == pieceWhole);
  if (whole) Check(all == cut);
  for (const std::string& d : all) {
    if (auto ev = decodeOpencodeEvent(d)) {
      Check(!ev->type.empty() && ev->properties.is_object());
    }
  }
  return 0;
}
