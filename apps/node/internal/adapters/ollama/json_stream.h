// A reader of consecutive JSON values from a streamed HTTP body, as the Ollama server
// writes its chat answers: one value after another, with any white space (or none) in
// between, and values split across network reads at any byte.
//
// Memory stays bounded: a value longer than the limit fails instead of growing the
// buffer. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "apps/node/internal/adapters/httpclient/http_client.h"
#include "packages/base/result.h"

namespace vumo::adapters::ollama {

class JsonStreamReader {
 public:
  JsonStreamReader(httpclient::Response& body, size_t maxValue) : body_(body), max_(maxValue) {}

  // The next value. ErrEOF() when the body ended cleanly between values,
  // ErrUnexpectedEOF() when it ended inside one, the body's read error, "invalid
  // character ..." or the decoder's message for text that is not JSON, or "value exceeds
  // N bytes". Invalid UTF-8 inside strings reads as U+FFFD. After an error every later
  // call returns it again.
  Result<nlohmann::json> Next();

 private:
  enum class Kind { kContainer, kString, kLiteral };
  // Scans the current value from scan_; returns its end (one past) or npos.
  size_t scan();
  Result<nlohmann::json> fail(Error err) { return err_ = std::move(err); }

  httpclient::Response& body_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;  // start of the unconsumed bytes
  bool inValue_ = false;
  Kind kind_ = Kind::kLiteral;
  size_t scan_ = 0;  // next byte to scan of the current value
  int depth_ = 0;    // open brackets of a container
  bool inString_ = false;
  bool escape_ = false;
  Error readErr_;  // how the body ended, once it has
  Error err_;      // sticky failure of this reader
};

}  // namespace vumo::adapters::ollama
