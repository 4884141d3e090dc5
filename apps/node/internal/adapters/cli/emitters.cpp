#include "apps/node/internal/adapters/cli/emitters.h"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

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

RuntimeEvent delta(std::string text, runtime::TextMap metadata = {}) {
  return RuntimeEvent{
      .type = runtime::kEventDelta, .delta = std::move(text), .metadata = std::move(metadata)};
}

RuntimeEvent failure(std::string text) {
  return RuntimeEvent{.type = runtime::kEventError, .error = std::move(text)};
}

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

// Parses one line as a JSON value without throwing; discarded (is_discarded) when it
// does not parse.
json parseLine(std::string_view line) { return json::parse(line, nullptr, false); }

class streamJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "stream-json"; }

  std::optional<RuntimeEvent> Emit(std::string_view line) const override {
    json doc = parseLine(line);
    bool ok = true;
    fields f(&doc, ok);
    std::string type = f.str("type"), role = f.str("role"), content = f.str("content"),
                message = f.str("message"), status = f.str("status"), toolName = f.str("tool_name"),
                toolID = f.str("tool_id"), output = f.str("output");
    const json* error = f.any("error");
    const json* params = f.any("parameters");
    if (params && !params->is_object()) ok = false;
    if (doc.is_discarded() || !ok) return std::nullopt;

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
      return failure(errorText(error));
    } else if (type == "result") {
      if (!status.empty() && status != "success") {
        return failure(firstNonEmpty({message, errorText(error), status}));
      }
    }
    return std::nullopt;
  }

 private:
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

  std::optional<RuntimeEvent> Emit(std::string_view line) const override {
    json doc = parseLine(line);
    bool ok = true;
    fields f(&doc, ok);
    std::string type = f.str("type");
    fields event = f.object("event");
    std::string eventType = event.str("type");
    fields d = event.object("delta");
    std::string deltaType = d.str("type"), text = d.str("text");
    bool isError = f.boolean("is_error");
    std::string result = f.str("result");
    if (doc.is_discarded() || !ok) return std::nullopt;

    if (type == "stream_event") {
      if (eventType == "content_block_delta" && deltaType == "text_delta" && !text.empty()) {
        return delta(std::move(text));
      }
    } else if (type == "result") {
      if (isError && !result.empty()) return failure(std::move(result));
    }
    return std::nullopt;
  }
};

class codexJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "codex-json"; }

  std::optional<RuntimeEvent> Emit(std::string_view line) const override {
    json doc = parseLine(line);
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
    if (doc.is_discarded() || !ok) return std::nullopt;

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
    } else if (type == "error") {
      return failure(std::move(message));
    }
    return std::nullopt;
  }

 private:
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

  std::optional<RuntimeEvent> Emit(std::string_view line) const override {
    json doc = parseLine(line);
    bool ok = true;
    fields f(&doc, ok);
    std::string type = f.str("type");
    fields error = f.object("error");
    std::string errorName = error.str("name");
    std::string errorMessage = error.object("data").str("message");
    fields part = f.object("part");
    std::string partType = part.str("type"), partText = part.str("text");
    if (doc.is_discarded() || !ok) return std::nullopt;

    if (type == "text") {
      if (partType == "text" && !partText.empty()) return delta(std::move(partText));
    } else if (type == "error") {
      std::string text = firstNonEmpty({errorMessage, errorName});
      if (!text.empty()) return failure(std::move(text));
    }
    return std::nullopt;
  }
};

class clineJSONEmitter final : public lineEmitter {
 public:
  std::string_view Name() const override { return "cline-json"; }

  std::optional<RuntimeEvent> Emit(std::string_view line) const override {
    json doc = parseLine(line);
    bool ok = true;
    fields f(&doc, ok);
    std::string type = f.str("type"), say = f.str("say"), ask = f.str("ask"), text = f.str("text"),
                message = f.str("message"), status = f.str("status"), error = f.str("error");
    if (doc.is_discarded() || !ok) return std::nullopt;

    if (type == "say") {
      if (say == "text" && !text.empty()) return delta(std::move(text));
      if (say == "error") {
        std::string e = firstNonEmpty({text, message});
        if (!e.empty()) return failure(std::move(e));
      }
    } else if (type == "completion") {
      if (status == "error") return failure(firstNonEmpty({error, message, "cline task failed"}));
    } else if (type == "ask") {
      std::string e = firstNonEmpty({text, message});
      if (ask == "api_req_failed" && !e.empty()) return failure(std::move(e));
    }
    return std::nullopt;
  }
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
  out.resize(limit - 3);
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
