/*
 * Builds the node's edge events and their random version-4 UUIDs. An event's id is made first:
 * sixteen random bytes are drawn, the version and variant bits are forced, and the bytes are
 * written out as hex. The remaining fields are then copied in, and the clock is read last.
 */
#include "packages/events/edge_node_event.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace vumo::events {
namespace {

// Fills `buf` from the kernel's random source. getrandom only fails before the pool
// is initialised or on an interrupted call; the fallback keeps identifiers unique
// rather than failing the caller.
void FillRandom(std::array<uint8_t, 16>& buf) {
  size_t filled = 0;
  // A call may deliver fewer bytes than asked, so each pass requests only the rest. An interrupted
  // call is retried; another error leaves the loop with the buffer partly filled.
  while (filled < buf.size()) {
    ssize_t n = getrandom(buf.data() + filled, buf.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == buf.size()) return;
  // One generator per thread, seeded on first use, so concurrent callers share no state.
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  for (auto& b : buf) b = static_cast<uint8_t>(fallback());
}

}  // namespace

std::string NewUUID() {
  std::array<uint8_t, 16> b;
  FillRandom(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, so 32 digits and 4 dashes make the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

vumo::EdgeNodeEvent NewEdgeNodeEvent(std::string_view source, std::string_view type,
                                     std::string_view node_id, std::string_view alias,
                                     std::string_view reason,
                                     const std::map<std::string, std::string>* metadata) {
  vumo::EdgeNodeEvent ev;
  ev.set_event_id(NewUUID());
  ev.set_type(std::string(type));
  ev.set_source(std::string(source));
  ev.set_node_id(std::string(node_id));
  ev.set_alias(std::string(alias));
  ev.set_reason(std::string(reason));
  if (metadata != nullptr) {
    ev.mutable_metadata()->insert(metadata->begin(), metadata->end());
  }
  ev.set_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  return ev;
}

}  // namespace vumo::events
