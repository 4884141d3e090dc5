#include "apps/node/internal/adapters/cli/emitters.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>

#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

using json = nlohmann::json;
using runtime::RuntimeEvent;

// Reads the members a format names, each with its expected JSON type. Absent and null
// read as empty; a member of another type marks the whole line as not decodable, which
// the emitters answer with no event.
class fields {
 public:
  // `obj` may be null (an absent or null member object): every member then reads empty.
  fields(const json* obj, bool& ok) : obj_(obj), ok_(ok) {
    if (obj_ && obj_->is_null()) obj_ = nullptr;
    if (obj_ && !obj_->is_object()) {
      ok_ = false;
      obj_ = nullptr;
    }
  }

  std::string str(const char* key) const {
    const json* v = member(key);
    if (!v) return {};
    if (!v->is_string()) {
      ok_ = false;
      return {};
    }
    return v->get<std::string>();
  }
  bool boolean(const char* key) const {
    const json* v = member(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      ok_ = false;
      return false;
    }
    return v->get<bool>();
  }
  // A nested object's reader (reads empty when absent or null).
  fields object(const char* key) const { return fields(member(key), ok_); }
  // A list of objects; each element's reader in order.
  std::vector<fields> objects(const char* key) const {
    std::vector<fields> out;
    const json* v = member(key);
    if (!v) return out;
    if (!v->is_array()) {
      ok_ = false;
      return out;
    }
    for (const json& e : *v) out.emplace_back(&e, ok_);
    return out;
  }
  // Any JSON value (null when absent).
  const json* any(const char* key) const { return member(key); }

 private:
  const json* member(const char* key) const {
    if (!obj_) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  const json* obj_;
  bool& ok_;
};

// How a named member is read: a string, a boolean, or an object with named members.
enum class memberKind { text, flag, object };

// One member a format reads. A format's members form a tree listed in pre-order: each
// names its parent by index (kTop for the line's own object), so the descendants of
// member i are the entries after it whose parent is i or later.
struct memberSpec {
  int parent;
  std::string_view key;
  memberKind kind;
};
constexpr int kTop = -1;

// Reads the members a format names in one pass over the line, keeping only their values
// (no document is built: a JSON line is decoded once, and a long text moves straight into
// its event). It reads exactly what a decoded document would show: the line must be one
// valid JSON value, a repeated key's last value wins (with everything under it), absent and
// null read as empty, and a named member of another JSON type marks the line undecodable.
class memberReader final : public nlohmann::json_sax<json> {
 public:
  static constexpr size_t kMaxMembers = 12;

  template <size_t N>
  explicit memberReader(const memberSpec (&spec)[N]) : spec_(spec) {
    static_assert(N <= kMaxMembers);
  }

  // False when the line is not one JSON object or a named member has another type.
  bool read(std::string_view line) {
    if (!json::sax_parse(line.begin(), line.end(), this) || !isObject_) return false;
    for (size_t i = 0; i < spec_.size(); ++i) {
      if (values_[i].bad) return false;
    }
    return true;
  }
  const std::string& text(int i) const { return values_[i].text; }
  std::string take(int i) { return std::move(values_[i].text); }
  bool flag(int i) const { return values_[i].flag; }

  // The parser's events. Null leaves the member empty: its key has just cleared it.
  bool null() override { return true; }
  bool boolean(bool v) override {
    if (const memberSpec* m = target()) {
      values_[pending_].flag = v;
      values_[pending_].bad = m->kind != memberKind::flag;
    }
    return true;
  }
  bool number_integer(number_integer_t) override { return mismatch(); }
  bool number_unsigned(number_unsigned_t) override { return mismatch(); }
  bool number_float(number_float_t, const string_t&) override { return mismatch(); }
  bool string(string_t& v) override {
    if (const memberSpec* m = target()) {
      values_[pending_].text = std::move(v);
      values_[pending_].bad = m->kind != memberKind::text;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }  // JSON text has none
  bool start_object(size_t) override {
    if (depth_ == 0 && skip_ == 0) {  // the line's own value is an object
      isObject_ = true;
      frames_[depth_++] = kTop;
      return true;
    }
    const memberSpec* m = target();
    if (m && m->kind == memberKind::object) {
      frames_[depth_++] = pending_;
      return true;
    }
    mismatch();
    ++skip_;
    return true;
  }
  bool key(string_t& k) override {
    pending_ = kNone;
    if (skip_ > 0) return true;
    const int parent = frames_[depth_ - 1];
    for (int i = parent + 1; i < size() && spec_[i].parent >= parent; ++i) {
      if (spec_[i].parent == parent && spec_[i].key == k) {
        // A repeated key replaces the earlier value and everything under it.
        for (int j = i; j < subtreeEnd(i); ++j) values_[j] = value{};
        pending_ = i;
        break;
      }
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(size_t) override {
    mismatch();
    ++skip_;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr int kNone = -2;

  struct value {
    bool bad = false;
    bool flag = false;
    std::string text;
  };

  int size() const { return static_cast<int>(spec_.size()); }
  int subtreeEnd(int i) const {
    int end = i + 1;
    while (end < size() && spec_[end].parent >= i) ++end;
    return end;
  }
  // The named member that the current value fills, if any.
  const memberSpec* target() const {
    if (skip_ > 0 || depth_ == 0 || pending_ == kNone) return nullptr;
    return &spec_[pending_];
  }
  // A value whose type no named member at its place takes (a value at the top that is
  // not an object leaves isObject_ false).
  bool mismatch() {
    if (target()) values_[pending_].bad = true;
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    pending_ = kNone;
    return true;
  }

  std::span<const memberSpec> spec_;
  std::array<value, kMaxMembers> values_;
  std::array<int, kMaxMembers + 1> frames_{};  // the named objects open, innermost last
  int depth_ = 0;
  int skip_ = 0;  // depth inside a value nobody reads
  int pending_ = kNone;
  bool isObject_ = false;
};

emittedLine delta(std::string text, runtime::TextMap metadata = {}) {
  return {RuntimeEvent{
      .type = runtime::kEventDelta, .delta = std::move(text), .metadata = std::move(metadata)}};
}

// An error line: the tool's verdict that the run failed, or a notice it may recover from.
emittedLine failure(std::string text, lineOutcome outcome = lineOutcome::failed) {
  return {RuntimeEvent{.type = runtime::kEventError, .error = std::move(text)}, outcome};
}
emittedLine notice(std::string text) { return failure(std::move(text), lineOutcome::notice); }

const emittedLine kSucceeded{std::nullopt, lineOutcome::succeeded};

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

// The text of an "error" value: a string is itself; an object gives its "message", else
// its data's "message", else its "name" (each only when it is a string).
std::string errorText(const json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_object()) return {};
  auto stringAt = [](const json& obj, const char* key) -> const json* {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &*it : nullptr;
  };
  if (const json* m = stringAt(*v, "message")) return m->get<std::string>();
  auto data = v->find("data");
  if (data != v->end() && data->is_object()) {
    if (const json* m = stringAt(*data, "message")) return m->get<std::string>();
  }
  if (const json* n = stringAt(*v, "name")) return n->get<std::string>();
  return {};
}

// What one line may cost: a tool's messages nest a few levels and carry a handful of
// the members a format reads, so a line beyond these is not one of them and is skipped
// like a line that does not parse, before it can take memory in proportion to its
// nesting or its width.
constexpr int kMaxLineDepth = 256;
constexpr size_t kMaxKeptValues = 4096;

// False when `line` opens more than `limit` arrays or objects at once.
bool nestingWithin(std::string_view line, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return true;
}

// Parses one line as a JSON value without throwing, keeping only the members on `paths`
// (dotted member names, "[]" for every element of a list: "item.message.content.[].text")
// and the objects and lists that lead to them; everything else is read and dropped.
// Discarded (is_discarded) when the line does not parse, nests too deep, or keeps too
// many values.
json parseLine(std::string_view line, std::span<const std::string_view> paths) {
  if (!nestingWithin(line, kMaxLineDepth)) return json(json::value_t::discarded);
  struct frame {
    std::string path;  // dotted path of this container, empty for the line itself
    bool list;
  };
  std::vector<frame> frames;
  std::string key;
  size_t kept = 0;
  bool overflow = false;
  // The path of the value about to be read in the innermost open container.
  auto childPath = [&]() {
    if (frames.empty()) return std::string();
    const frame& f = frames.back();
    std::string_view name = f.list ? std::string_view("[]") : std::string_view(key);
    return f.path.empty() ? std::string(name) : f.path + "." + std::string(name);
  };
  // Whether the value at `path` is kept; `counted` for a value itself, not its key.
  auto wanted = [&](const std::string& path, bool counted) {
    if (overflow) return false;
    for (std::string_view p : paths) {
      if (p.starts_with(path) && (p.size() == path.size() || p[path.size()] == '.')) {
        if (counted && ++kept > kMaxKeptValues) overflow = true;
        return !overflow;
      }
    }
    return false;
  };
  // The depth the parser reports is authoritative: it also counts containers whose end
  // is not reported because they were dropped.
  json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json& parsed) {
    if (static_cast<size_t>(depth) < frames.size()) frames.resize(static_cast<size_t>(depth));
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        std::string path = childPath();
        bool want = frames.empty() || wanted(path, true);
        frames.push_back({std::move(path), event == json::parse_event_t::array_start});
        return want;
      }
      case json::parse_event_t::key:
        key = parsed.is_string() ? parsed.get<std::string>() : std::string();
        return wanted(childPath(), false);
      case json::parse_event_t::value:
        return frames.empty() || wanted(childPath(), true);
      default:
        return true;
    }
  };
  json doc = json::parse(line, keep, false);
  if (overflow) return json(json::value_t::discarded);
  return doc;
}

class streamJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "stream-json"; }

  emittedLine Emit(std::string_view line) const override {
    json doc = parseLine(line, kPaths);
    bool ok = true;
    fields f(&doc, ok);
    std::string type = f.str("type"), role = f.str("role"), content = f.str("content"),
                message = f.str("message"), status = f.str("status"), toolName = f.str("tool_name"),
                toolID = f.str("tool_id"), output = f.str("output");
    const json* error = f.any("error");
    const json* params = f.any("parameters");
    if (params && !params->is_object()) ok = false;
    if (doc.is_discarded() || !ok) return {};

    if (type == "message") {
      if (role == "assistant" && !content.empty()) return delta(content);
    } else if (type == "tool_use") {
      std::string text = toolLine(toolName, params);
      if (!text.empty()) {
        return delta(text, {{"kind", "tool_use"}, {"tool_name", toolName}, {"tool_id", toolID}});
      }
    } else if (type == "tool_result") {
      std::string text = resultLine(status, output);
      if (!text.empty()) return delta(text, {{"kind", "tool_result"}, {"tool_id", toolID}});
    } else if (type == "error") {
      // Warnings and errors the tool goes on after; its "result" line has the last word.
      return notice(errorText(error));
    } else if (type == "result") {
      if (status == "success") return kSucceeded;
      if (!status.empty()) return failure(firstNonEmpty({message, errorText(error), status}));
    }
    return {};
  }

 private:
  static constexpr std::string_view kPaths[] = {
      "type",
      "role",
      "content",
      "message",
      "status",
      "tool_name",
      "tool_id",
      "output",
      "error.message",
      "error.data.message",
      "error.name",
      "parameters.command",
      "parameters.description",
      "parameters.title",
      "parameters.summary",
  };

  static std::string toolLine(const std::string& name, const json* params) {
    if (name.empty()) return {};
    std::string summary;
    if (params) {
      for (const char* key : {"command", "description", "title", "summary"}) {
        auto it = params->find(key);
        if (it == params->end() || !it->is_string()) continue;
        std::string_view s = TrimSpace(it->get_ref<const std::string&>());
        if (s.empty()) continue;
        summary = shortenText(s);
        break;
      }
    }
    if (summary.empty()) return fmt::format("[tool] {}\n", name);
    return fmt::format("[tool] {}: {}\n", name, summary);
  }

  static std::string resultLine(std::string_view status, std::string_view output) {
    status = TrimSpace(status);
    output = TrimSpace(output);
    if (status.empty() && output.empty()) return {};
    if (status.empty()) status = "done";
    if (output.empty()) return fmt::format("[tool-result] {}\n", status);
    return fmt::format("[tool-result] {}: {}\n", status, shortenText(output));
  }
};

class claudeJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "claude-json"; }

  emittedLine Emit(std::string_view line) const override {
    memberReader r(kMembers);
    if (!r.read(line)) return {};
    if (r.text(kType) == "stream_event") {
      if (r.text(kEventType) == "content_block_delta" && r.text(kDeltaType) == "text_delta" &&
          !r.text(kDeltaText).empty()) {
        return delta(r.take(kDeltaText));
      }
    } else if (r.text(kType) == "result") {
      // The run's last line. Retries of the model's API come before it as "system" lines
      // ("api_retry"), which are not read.
      if (!r.flag(kIsError)) return kSucceeded;
      return failure(r.take(kResult));
    }
    return {};
  }

 private:
  enum { kType, kEvent, kEventType, kDelta, kDeltaType, kDeltaText, kIsError, kResult };
  static constexpr memberSpec kMembers[] = {
      {kTop, "type", memberKind::text},     {kTop, "event", memberKind::object},
      {kEvent, "type", memberKind::text},   {kEvent, "delta", memberKind::object},
      {kDelta, "type", memberKind::text},   {kDelta, "text", memberKind::text},
      {kTop, "is_error", memberKind::flag}, {kTop, "result", memberKind::text},
  };
};

class codexJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "codex-json"; }

  emittedLine Emit(std::string_view line) const override {
    json doc = parseLine(line, kPaths);
    bool ok = true;
    fields f(&doc, ok);
    std::string type = f.str("type"), topDelta = f.str("delta"), topText = f.str("text"),
                message = f.str("message");
    fields item = f.object("item");
    std::string itemType = item.str("type"), itemText = item.str("text"),
                itemDelta = item.str("delta");
    std::string itemContentText = outputText(item.object("message").objects("content"));
    std::string contentText = outputText(f.objects("content"));
    std::string errorMessage = f.object("error").str("message");
    if (doc.is_discarded() || !ok) return {};

    std::string lineText =
        firstNonEmpty({itemDelta, topDelta, topText, itemContentText, contentText});
    if (type == "item.delta" || type == "item.updated" || type == "output_text.delta" ||
        type == "response.output_text.delta") {
      if (!lineText.empty()) return delta(std::move(lineText));
    } else if (type == "item.completed") {
      if (itemType == "agent_message" && !itemText.empty()) return delta(std::move(itemText));
      if (!lineText.empty()) return delta(std::move(lineText));
    } else if (type == "turn.failed") {
      return failure(std::move(errorMessage));
    } else if (type == "turn.completed") {
      return kSucceeded;
    } else if (type == "error") {
      // A stream that broke and is tried again ("Reconnecting... 1/5") says so here too; a
      // turn that fails for good ends with "turn.failed".
      return notice(std::move(message));
    }
    return {};
  }

 private:
  static constexpr std::string_view kPaths[] = {
      "type",
      "delta",
      "text",
      "message",
      "item.type",
      "item.text",
      "item.delta",
      "item.message.content.[].type",
      "item.message.content.[].text",
      "content.[].type",
      "content.[].text",
      "error.message",
  };

  // The text of the first "output_text" element with text. Every element is read, so a
  // mistyped member anywhere in the list still marks the line undecodable.
  static std::string outputText(const std::vector<fields>& content) {
    std::string found;
    for (const fields& c : content) {
      std::string type = c.str("type"), text = c.str("text");
      if (found.empty() && type == "output_text" && !text.empty()) found = std::move(text);
    }
    return found;
  }
};

class opencodeJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "opencode-json"; }

  emittedLine Emit(std::string_view line) const override {
    memberReader r(kMembers);
    if (!r.read(line)) return {};
    if (r.text(kType) == "text") {
      if (r.text(kPartType) == "text" && !r.text(kPartText).empty()) {
        return delta(r.take(kPartText));
      }
    } else if (r.text(kType) == "error") {
      // The session's error ends the run: the tool retries on its own before it says so.
      return failure(firstNonEmpty({r.take(kDataMessage), r.take(kErrorName)}));
    }
    return {};
  }

 private:
  enum { kType, kError, kErrorName, kData, kDataMessage, kPart, kPartType, kPartText };
  static constexpr memberSpec kMembers[] = {
      {kTop, "type", memberKind::text},     {kTop, "error", memberKind::object},
      {kError, "name", memberKind::text},   {kError, "data", memberKind::object},
      {kData, "message", memberKind::text}, {kTop, "part", memberKind::object},
      {kPart, "type", memberKind::text},    {kPart, "text", memberKind::text},
  };
};

// Cline's lines in two generations. The older ones: "say" text and error lines, a
// "completion" with its status (the verdict), an "ask" for a failed request (a notice,
// as the error lines are: the tool retries). Cline 3's --json: an
// "agent_event" per step, whose "content_start" pieces carry the answer's text as it
// streams (the "content_end" line repeats the whole text, which is therefore not handed
// out again; "done" and "run_result" carry the whole text too, or the output of the
// completion tool whose call ended the run), and a closing "run_result" whose
// "finishReason" is the verdict, with the error's text as its "text" when the run did
// not complete. Tool calls ("contentType" "tool") are not the answer's text.
class clineJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "cline-json"; }

  emittedLine Emit(std::string_view line) const override {
    memberReader r(kMembers);
    if (!r.read(line)) return {};
    const std::string& type = r.text(kType);
    if (type == "say") {
      if (r.text(kSay) == "text" && !r.text(kText).empty()) return delta(r.take(kText));
      if (r.text(kSay) == "error") {
        std::string e = firstNonEmpty({r.take(kText), r.take(kMessage)});
        if (!e.empty()) return notice(std::move(e));
      }
    } else if (type == "completion") {
      if (r.text(kStatus) == "error") {
        return failure(firstNonEmpty({r.take(kError), r.take(kMessage), "cline task failed"}));
      }
      if (!r.text(kStatus).empty()) return kSucceeded;
    } else if (type == "ask") {
      // A failed request that the tool asks to retry, and retries.
      std::string e = firstNonEmpty({r.take(kText), r.take(kMessage)});
      if (r.text(kAsk) == "api_req_failed" && !e.empty()) return notice(std::move(e));
    } else if (type == "agent_event") {
      const std::string& contentType = r.text(kEventContentType);
      if (r.text(kEventType) == "content_start" && (contentType.empty() || contentType == "text") &&
          !r.text(kEventText).empty()) {
        return delta(r.take(kEventText));
      }
    } else if (type == "run_result") {
      const std::string& reason = r.text(kFinishReason);
      if (reason == "completed") return kSucceeded;
      if (!reason.empty()) {
        std::string why = fmt::format("cline run ended: {}", reason);
        return failure(firstNonEmpty({r.take(kText), std::move(why)}));
      }
    }
    return {};
  }

 private:
  enum {
    kType,
    kSay,
    kAsk,
    kText,
    kMessage,
    kStatus,
    kError,
    kFinishReason,
    kEvent,
    kEventType,
    kEventContentType,
    kEventText
  };
  static constexpr memberSpec kMembers[] = {
      {kTop, "type", memberKind::text},          {kTop, "say", memberKind::text},
      {kTop, "ask", memberKind::text},           {kTop, "text", memberKind::text},
      {kTop, "message", memberKind::text},       {kTop, "status", memberKind::text},
      {kTop, "error", memberKind::text},         {kTop, "finishReason", memberKind::text},
      {kTop, "event", memberKind::object},       {kEvent, "type", memberKind::text},
      {kEvent, "contentType", memberKind::text}, {kEvent, "text", memberKind::text},
  };
};

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

std::string shortenText(std::string_view s, size_t limit) {
  std::string out;
  for (std::string_view word : Fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  if (out.size() <= limit) return out;
  // Cut between characters: a string field with half a character is dropped whole.
  const size_t cut = limit - 3;
  out.resize(cut - IncompleteUTF8Suffix(std::string_view(out).substr(0, cut)));
  return out + "...";
}

const std::map<std::string, registeredEmitter, std::less<>>& jsonEmitters() {
  static const streamJSONEmitter stream;
  static const claudeJSONEmitter claude;
  static const codexJSONEmitter codex;
  static const opencodeJSONEmitter opencode;
  static const clineJSONEmitter cline;
  static const std::map<std::string, registeredEmitter, std::less<>> table = {
      {"stream-json", {&stream, 4 * kMiB}}, {"claude-json", {&claude, 8 * kMiB}},
      {"codex-json", {&codex, 4 * kMiB}},   {"opencode-json", {&opencode, 4 * kMiB}},
      {"cline-json", {&cline, 8 * kMiB}},
  };
  return table;
}

}  // namespace vumo::adapters::cli
