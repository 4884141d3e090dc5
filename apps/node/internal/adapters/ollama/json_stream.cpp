/*
 * Cuts a streamed body into single JSON values and parses each one. Next skips white space, notes
 * what kind of value begins, and lets scan look for its end, reading more of the body until the
 * end is found. Only a complete value reaches the parser, so text split across reads needs no
 * special care there. The scan state survives between reads, and the first failure is kept and
 * returned from then on.
 */
#include "apps/node/internal/adapters/ollama/json_stream.h"

#include <fmt/format.h>

#include "packages/base/text.h"

namespace vumo::adapters::ollama {
namespace {

// Also the threshold for dropping consumed bytes from the buffer, so the remaining bytes are not
// moved after every small value.
constexpr size_t kReadSize = 32 * 1024;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The decoder's message without its exception tag ("[json.exception.parse_error.101] ").
std::string decodeMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

// Picks up at scan_, so a byte is looked at once however many reads a value spans. A literal ends
// before its delimiter, a string or container just after its closing character. Both bracket types
// share one depth count; a mismatch such as {] is left for the parser to reject.
size_t JsonStreamReader::scan() {
  for (; scan_ < buf_.size(); ++scan_) {
    const char c = buf_[scan_];
    switch (kind_) {
      case Kind::kLiteral:
        if (isJSONSpace(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos) {
          return scan_;
        }
        break;
      case Kind::kString:
      case Kind::kContainer:
        if (inString_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            inString_ = false;
            if (kind_ == Kind::kString) return scan_ + 1;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) return scan_ + 1;
        }
        break;
    }
  }
  return std::string::npos;
}

Result<nlohmann::json> JsonStreamReader::Next() {
  if (err_) return err_;
  while (true) {
    if (!inValue_) {
      while (pos_ < buf_.size() && isJSONSpace(buf_[pos_])) ++pos_;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      } else {
        if (pos_ > kReadSize) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        const char c = buf_[pos_];
        if (std::string_view("}],:").find(c) != std::string_view::npos) {
          return fail(Errorf("invalid character {} looking for beginning of value",
                             Quote(std::string(1, c))));
        }
        inValue_ = true;
        kind_ = c == '{' || c == '[' ? Kind::kContainer : c == '"' ? Kind::kString : Kind::kLiteral;
        depth_ = 0;
        inString_ = false;
        escape_ = false;
        scan_ = pos_;
      }
    }
    size_t end = inValue_ ? scan() : std::string::npos;
    if (end == std::string::npos && inValue_ && readErr_.Is(ErrEOF()) && kind_ == Kind::kLiteral) {
      end = buf_.size();  // a number or literal ends with the body
    }
    // Applies to finished and unfinished values alike; one of exactly max_ bytes still passes.
    if (inValue_ && (end == std::string::npos ? buf_.size() : end) - pos_ > max_) {
      return fail(Errorf("value exceeds {} bytes", max_));
    }
    if (end != std::string::npos) {
      // The parser throws on invalid UTF-8, so bad bytes are replaced first. Doing it on the whole
      // value keeps a character split between two reads intact.
      std::string text = ToValidUTF8(std::string_view(buf_).substr(pos_, end - pos_));
      pos_ = end;
      inValue_ = false;
      try {
        return nlohmann::json::parse(text);
      } catch (const std::exception& e) {
        return fail(Error::New(decodeMessage(e)));
      }
    }
    if (readErr_) {
      if (!readErr_.Is(ErrEOF())) return fail(readErr_);
      return fail(inValue_ ? ErrUnexpectedEOF() : ErrEOF());
    }
    // The outcome is only stored: the loop goes round again, so values already buffered are
    // returned before an error or the end is reported.
    readErr_ = body_.Read(buf_, kReadSize);
  }
}

}  // namespace vumo::adapters::ollama
