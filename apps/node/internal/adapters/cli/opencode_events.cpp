#include "apps/node/internal/adapters/cli/opencode_events.h"

#include <utility>

#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

using json = nlohmann::json;

std::optional<std::pair<std::string, json>> envelopeOf(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto t = v.find("type");
  if (t == v.end() || !t->is_string()) return std::nullopt;
  const std::string& type = t->get_ref<const std::string&>();
  if (type.empty() || type == "sync") return std::nullopt;
  json props = json::object();
  if (auto p = v.find("properties"); p != v.end()) {
    if (!p->is_object() && !p->is_null()) return std::nullopt;
    if (p->is_object()) props = *p;
  }
  return std::make_pair(type, std::move(props));
}

}  // namespace

std::optional<opencodeEvent> decodeOpencodeEvent(std::string_view data) {
  json v = json::parse(data, nullptr, /*allow_exceptions=*/false);
  auto env = envelopeOf(v);
  if (!env && v.is_object()) {
    if (auto p = v.find("payload"); p != v.end()) env = envelopeOf(*p);
  }
  if (!env) return std::nullopt;
  return opencodeEvent{std::move(env->first), std::move(env->second)};
}

bool sseDataLines::line(std::string_view l, const onData& f) {
  if (!l.starts_with("data:")) return true;
  std::string_view data = TrimSpace(l.substr(5));
  if (data.empty()) return true;
  return f(data);
}

bool sseDataLines::feed(std::string_view piece, const onData& f) {
  while (!piece.empty()) {
    if (afterCR_) {
      afterCR_ = false;
      if (piece.front() == '\n') {
        piece.remove_prefix(1);
        continue;
      }
    }
    size_t nl = piece.find_first_of("\r\n");
    if (nl == std::string_view::npos) {
      if (buf_.size() + piece.size() > maxLine_) {
        tooLong_ = true;
        return false;
      }
      buf_.append(piece);
      return true;
    }
    // The same bound whether a line came whole or in parts.
    if (buf_.size() + nl > maxLine_) {
      tooLong_ = true;
      return false;
    }
    bool ok;
    if (buf_.empty()) {
      ok = line(piece.substr(0, nl), f);
    } else {
      buf_.append(piece.substr(0, nl));
      ok = line(buf_, f);
      buf_.clear();
    }
    if (!ok) return false;
    afterCR_ = piece[nl] == '\r';
    piece.remove_prefix(nl + 1);
  }
  return true;
}

bool sseDataLines::finish(const onData& f) {
  if (buf_.empty()) return true;
  bool ok = line(buf_, f);
  buf_.clear();
  return ok;
}

}  // namespace vumo::adapters::cli
