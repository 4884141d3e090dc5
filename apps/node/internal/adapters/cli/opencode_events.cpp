// The OpenCode event stream apart from its transport: the data lines of the server-sent
// events, and the one-pass reading of the event each holds.
#include "apps/node/internal/adapters/cli/opencode_events.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

using json = nlohmann::json;

// A JSON number as a token count: a fraction truncated toward zero, 0 when that does not
// fit.
int64_t tokenCount(double d) {
  d = std::trunc(d);
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// The room a member keeps for the next line; a longer one's is given back.
constexpr size_t kKeptMember = 4096;

// Emptied in place, so that the strings keep their room for the next line.
void empty(std::string& s) { s.clear(); }

// Gives back the room of every member grown past kKeptMember.
void releaseLarge(opencodeEvent& ev) {
  for (std::string* s : {&ev.type, &ev.sessionID, &ev.status, &ev.field, &ev.partID, &ev.delta,
                         &ev.id, &ev.permissionID, &ev.message, &ev.errorName, &ev.errorDataMessage,
                         &ev.part.id, &ev.part.sessionID, &ev.part.type, &ev.part.text}) {
    if (s->capacity() > kKeptMember) std::string().swap(*s);
  }
}
void empty(std::optional<opencodeEvent::tokenCounts>& t) { t.reset(); }
void empty(opencodeEvent::partInfo& p) {
  p.id.clear();
  p.sessionID.clear();
  p.type.clear();
  p.text.clear();
  p.tokens.reset();
}
void emptyProperties(opencodeEvent& ev) {
  for (std::string* s : {&ev.sessionID, &ev.status, &ev.field, &ev.partID, &ev.delta, &ev.id,
                         &ev.permissionID, &ev.message, &ev.errorName, &ev.errorDataMessage}) {
    s->clear();
  }
  empty(ev.part);
  empty(ev.tokens);
}

// The parser's callbacks for one data line: they read the line and its "payload" object
// at once, each as an envelope, into the two events given. Only the objects being read
// are remembered as the parser goes in and out of containers; the others are merely
// counted, so memory stays within the line's size however it nests.
class envelopeReader {
 public:
  struct envelope {
    opencodeEvent& ev;
    bool badProperties = false;  // "properties" is neither an object nor null
    bool valid() const { return !ev.type.empty() && ev.type != "sync" && !badProperties; }
  };
  // The payload's event is emptied only once the line shows a "payload" member.
  envelopeReader(opencodeEvent& lineEv, opencodeEvent& payloadEv)
      : line{lineEv}, payload{payloadEv} {
    empty(line.ev.type);
    emptyProperties(line.ev);
  }
  envelope line, payload;
  bool isObject = false;         // the line is a JSON object
  bool payloadIsObject = false;  // and its "payload" member is one

  // Values: each fills what the key before it named, if anything.
  bool null() {
    if (into_.badUnlessObject) *into_.badUnlessObject = false;
    return true;
  }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t v) { return number(v); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v)); }
  bool number_float(double v, const std::string&) { return number(tokenCount(v)); }
  bool string(std::string& v) {
    // Taken, not copied: a long text is then held once, not by the parser and the event.
    if (into_.text) *into_.text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none
  bool key(std::string& k) {
    into_ = depth_ == read_ && read_ > 0 ? member(frames_[read_ - 1], k) : target{};
    return true;
  }

  // Containers: an object is read when it is the line itself or a member named as one.
  bool start_object(size_t) {
    if (depth_ == read_ && (depth_ == 0 || into_.object != place::none)) {
      if (into_.badUnlessObject) *into_.badUnlessObject = false;
      if (depth_ == 0) isObject = true;
      frames_[read_] = depth_ == 0 ? frame{place::envelope, &line}
                                   : opened(into_.object, frames_[read_ - 1].env);
      ++read_;
    }
    return open();
  }
  bool start_array(size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The objects whose members are read.
  enum class place : uint8_t {
    none,
    envelope,
    payload,
    properties,
    status,
    error,
    data,
    part,
    tokens,
    partTokens
  };
  struct frame {
    place at = place::none;
    envelope* env = nullptr;
  };
  // What the value of the member just keyed fills: a string, a number, the members of an
  // object; or nothing.
  struct target {
    std::string* text = nullptr;
    int64_t* number = nullptr;
    place object = place::none;
    bool* badUnlessObject = nullptr;  // cleared by an object or null
  };

  bool number(int64_t v) {
    if (into_.number) *into_.number = v;
    return true;
  }
  bool open() {
    ++depth_;
    into_ = {};
    return true;
  }
  bool close() {
    if (depth_-- == read_) --read_;
    into_ = {};
    return true;
  }

  frame opened(place at, envelope* env) {
    if (at == place::payload) {
      payloadIsObject = true;
      return {place::envelope, &payload};
    }
    if (at == place::tokens) env->ev.tokens.emplace();
    if (at == place::partTokens) env->ev.part.tokens.emplace();
    return {at, env};
  }

  // The member `k` of the object at `f`, emptied first: a key that comes again replaces
  // all that the earlier one held.
  target member(const frame& f, std::string_view k) {
    opencodeEvent& ev = f.env->ev;
    auto text = [](std::string& s) {
      empty(s);
      return target{.text = &s};
    };
    auto count = [](int64_t& n) {
      n = 0;
      return target{.number = &n};
    };
    auto object = [](place p, auto&... held) {
      (empty(held), ...);
      return target{.object = p};
    };
    switch (f.at) {
      case place::envelope:
        if (k == "type") return text(ev.type);
        if (k == "properties") {
          emptyProperties(ev);
          f.env->badProperties = true;
          return {.object = place::properties, .badUnlessObject = &f.env->badProperties};
        }
        if (k == "payload" && f.env == &line) {
          empty(payload.ev.type);
          emptyProperties(payload.ev);
          payload.badProperties = false;
          payloadIsObject = false;
          return {.object = place::payload};
        }
        return {};
      case place::properties:
        if (k == "sessionID") return text(ev.sessionID);
        if (k == "status") return {.text = text(ev.status).text, .object = place::status};
        if (k == "field") return text(ev.field);
        if (k == "partID") return text(ev.partID);
        if (k == "delta") return text(ev.delta);
        if (k == "id") return text(ev.id);
        if (k == "permissionID") return text(ev.permissionID);
        if (k == "message") return text(ev.message);
        if (k == "error") return object(place::error, ev.errorName, ev.errorDataMessage);
        if (k == "part") return object(place::part, ev.part);
        if (k == "tokens") return object(place::tokens, ev.tokens);
        return {};
      case place::status:
        return k == "type" ? text(ev.status) : target{};
      case place::error:
        if (k == "name") return text(ev.errorName);
        if (k == "data") return object(place::data, ev.errorDataMessage);
        return {};
      case place::data:
        return k == "message" ? text(ev.errorDataMessage) : target{};
      case place::part:
        if (k == "id") return text(ev.part.id);
        if (k == "sessionID") return text(ev.part.sessionID);
        if (k == "type") return text(ev.part.type);
        if (k == "text") return text(ev.part.text);
        if (k == "tokens") return object(place::partTokens, ev.part.tokens);
        return {};
      case place::tokens:
      case place::partTokens: {
        auto& t = f.at == place::tokens ? ev.tokens : ev.part.tokens;
        if (k == "input") return count(t->input);
        if (k == "output") return count(t->output);
        return {};
      }
      default:
        return {};
    }
  }

  // The objects being read, innermost last: the line, its payload, "properties", "part"
  // or "error", and their "tokens" or "data".
  std::array<frame, 6> frames_{};
  int depth_ = 0;  // containers open
  int read_ = 0;   // of them, the outermost ones, that are being read (frames_)
  target into_;
};

}  // namespace

opencodeEvent* opencodeEventReader::read(std::string_view data) {
  releaseLarge(line_);
  releaseLarge(payload_);
  envelopeReader r(line_, payload_);
  if (!json::sax_parse(data.begin(), data.end(), &r) || !r.isObject) return nullptr;
  if (r.line.valid()) return &line_;
  if (r.payloadIsObject && r.payload.valid()) return &payload_;
  return nullptr;
}

void opencodePartKinds::note(std::string_view id, std::string_view type) {
  if (id.empty() || id.size() > kMaxIDBytes) return;
  auto it = ids_.find(id);
  if (type == "text") {
    if (it != ids_.end()) {
      byAge_.erase(it->second);
      ids_.erase(it);
    }
    return;
  }
  if (it != ids_.end()) return;
  if (ids_.size() >= kMaxParts) {  // the oldest makes room
    auto oldest = byAge_.begin();
    ids_.erase(ids_.find(*oldest->second));
    byAge_.erase(oldest);
  }
  it = ids_.emplace(std::string(id), next_).first;
  byAge_.emplace(next_++, &it->first);
}

bool opencodePartKinds::notText(std::string_view id) const { return ids_.contains(id); }

bool sseDataLines::line(std::string_view l, const onData& f) {
  if (!l.starts_with("data:")) return true;
  std::string_view data = TrimSpace(l.substr(5));
  if (data.empty()) return true;
  return f(data);
}

bool sseDataLines::feed(std::string_view piece, const onData& f) {
  split_.Feed(piece);
  while (auto l = split_.Next()) {
    if (!line(*l, f)) return false;
  }
  return !split_.TooLong();
}

bool sseDataLines::finish(const onData& f) {
  auto l = split_.Finish();
  return !l || line(*l, f);
}

}  // namespace vumo::adapters::cli
