// prettyJSONWriteSyncer: the writer behind the pretty logger. Each write is one encoded
// entry; it is re-indented (two spaces per level) so a person can read it, and anything
// that is not one JSON value passes through untouched. Not synchronised: the logger calls
// it under its lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "packages/base/error.h"

namespace vumo::observability {

// Re-indents one JSON value with no prefix and `indent` per level, keeping every token's
// text (key order, duplicate keys and number forms stay as given). False when `text` is not
// exactly one valid JSON value; `out` is then unspecified.
bool IndentJSON(std::string_view text, std::string_view indent, std::string* out);

class prettyJSONWriteSyncer {
 public:
  using Sink = std::function<vumo::Error(std::string_view bytes)>;
  using Syncer = std::function<vumo::Error()>;

  struct WriteResult {
    size_t n = 0;  // always the full length given
    vumo::Error err;
  };

  // `sink` receives the bytes to write; `sync` flushes it (both standard error's by default).
  explicit prettyJSONWriteSyncer(Sink sink = {}, Syncer sync = {});

  // Trims white space; writes nothing for blank input, the input as given when it is not
  // valid JSON, else the indented JSON and one line feed.
  WriteResult Write(std::string_view p);
  vumo::Error Sync();

 private:
  Sink sink_;
  Syncer sync_;
};

// Writes all of `bytes` to standard error, retrying short writes.
vumo::Error WriteStderr(std::string_view bytes);
vumo::Error SyncStderr();

}  // namespace vumo::observability
