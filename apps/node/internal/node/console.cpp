#include "apps/node/internal/node/console.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "packages/base/text.h"

namespace vumo::node {
namespace {

using nlohmann::json;

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Shortest round-trip digits, in fixed form for magnitudes in [1e-6, 1e21) and in
// exponent form with at least one exponent digit outside it.
bool AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" reads "1e-7": exponents keep no leading zero.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return true;
}

void AppendString(std::string& out, const std::string& s) {
  const std::string quoted = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
               (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
      out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

bool AppendValue(std::string& out, const json& v, int depth) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return true;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case json::value_t::number_float:
      return AppendNumber(out, v.get<double>());
    case json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return true;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      AppendIndent(out, depth);
      out += ']';
      return true;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        AppendString(out, key);
        out += ": ";
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      AppendIndent(out, depth);
      out += '}';
      return true;
    }
    default:  // binary and discarded values have no JSON form
      return false;
  }
}

}  // namespace

void WriteConsole(std::ostream* out, std::string_view text) {
  if (out == nullptr || text.empty()) return;
  std::lock_guard lock(ConsoleMutex());
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

void PrintTaggedMessage(std::ostream* out, std::string_view tag, std::string_view message) {
  if (out == nullptr) return;
  std::string_view trimmed = TrimSpace(message);
  std::string line = "[";
  line += tag;
  line += "] ";
  line += trimmed.empty() ? std::string_view("<empty>") : trimmed;
  line += '\n';
  WriteConsole(out, line);
}

void EchoEdgeMessage(std::ostream* out, const std::optional<runtime::ValueMap>& input) {
  if (out == nullptr) return;
  if (!input) {
    PrintTaggedMessage(out, "edge-message", "");
    return;
  }
  auto prompt = input->find("prompt");
  if (prompt != input->end() && prompt->is_string()) {
    PrintTaggedMessage(out, "edge-message", prompt->get_ref<const std::string&>());
    return;
  }
  if (auto encoded = IndentedJSON(*input)) {
    WriteConsole(out, "[edge-message]\n" + *encoded + "\n");
    return;
  }
  PrintTaggedMessage(out, "edge-message", FormatValue(*input));
}

std::optional<std::string> IndentedJSON(const runtime::ValueMap& value) {
  std::string out;
  if (!AppendValue(out, value, 0)) return std::nullopt;
  return out;
}

}  // namespace vumo::node
