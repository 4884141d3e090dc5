// Arbitrary bytes as an OpenCode server's event stream: the server-sent-events reading in
// pieces whose size the first byte chooses, and each data line read as an event.
// Whatever the bytes: no crash, no leak, the same data lines whatever the pieces, and
// every event exactly what a decoded JSON document of the line shows (the reader keeps
// only some members, in one pass; the document here is its reference).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/opencode_events.h"

namespace {

using namespace vumo::adapters::cli;
using json = nlohmann::json;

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

std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const json* object(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

int64_t count(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  return std::isfinite(d) && std::fabs(d) <= 9.2e18 ? static_cast<int64_t>(d) : 0;
}

std::optional<opencodeEvent::tokenCounts> tokens(const json* t) {
  if (!t) return std::nullopt;
  return opencodeEvent::tokenCounts{count(*t, "input"), count(*t, "output")};
}

// The event of a data line from its whole document.
std::optional<opencodeEvent> reference(std::string_view data) {
  json v = json::parse(data, nullptr, /*allow_exceptions=*/false);
  auto envelope = [](const json& e) -> std::optional<opencodeEvent> {
    std::string type = str(e, "type");
    if (type.empty() || type == "sync") return std::nullopt;
    json props = json::object();
    if (auto p = e.find("properties"); p != e.end()) {
      if (!p->is_object() && !p->is_null()) return std::nullopt;
      if (p->is_object()) props = *p;
    }
    opencodeEvent ev;
    ev.type = type;
    ev.sessionID = str(props, "sessionID");
    ev.status = str(props, "status");
    if (const json* s = object(props, "status")) ev.status = str(*s, "type");
    ev.field = str(props, "field");
    ev.partID = str(props, "partID");
    ev.delta = str(props, "delta");
    ev.id = str(props, "id");
    ev.permissionID = str(props, "permissionID");
    ev.message = str(props, "message");
    if (const json* err = object(props, "error")) {
      ev.errorName = str(*err, "name");
      if (const json* d = object(*err, "data")) ev.errorDataMessage = str(*d, "message");
    }
    if (const json* part = object(props, "part")) {
      ev.part = {str(*part, "id"), str(*part, "sessionID"), str(*part, "type"), str(*part, "text"),
                 tokens(object(*part, "tokens"))};
    }
    ev.tokens = tokens(object(props, "tokens"));
    return ev;
  };
  if (!v.is_object()) return std::nullopt;
  if (auto ev = envelope(v)) return ev;
  if (const json* p = object(v, "payload")) return envelope(*p);
  return std::nullopt;
}

bool same(const std::optional<opencodeEvent::tokenCounts>& a,
          const std::optional<opencodeEvent::tokenCounts>& b) {
  return a.has_value() == b.has_value() && (!a || (a->input == b->input && a->output == b->output));
}

bool same(const opencodeEvent& a, const opencodeEvent& b) {
  return a.type == b.type && a.sessionID == b.sessionID && a.status == b.status &&
         a.field == b.field && a.partID == b.partID && a.delta == b.delta && a.id == b.id &&
         a.permissionID == b.permissionID && a.message == b.message && a.errorName == b.errorName &&
         a.errorDataMessage == b.errorDataMessage && a.part.id == b.part.id &&
         a.part.sessionID == b.part.sessionID && a.part.type == b.part.type &&
         a.part.text == b.part.text && same(a.part.tokens, b.part.tokens) &&
         same(a.tokens, b.tokens);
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
  // One reader for all lines, as a run has: nothing of one line may show in the next.
  opencodeEventReader reader;
  for (const std::string& d : all) {
    const opencodeEvent* ev = reader.read(d);
    std::optional<opencodeEvent> want = reference(d);
    Check((ev != nullptr) == want.has_value());
    if (ev) Check(same(*ev, *want));
  }
  return 0;
}
