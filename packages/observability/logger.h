// Logger: the node's structured JSON logger on standard error. One entry per line with
// "level", "ts", "caller", "msg", one key per field and "stacktrace" (error and above); or,
// in pretty mode, each entry re-indented over several lines. Production mode samples
// repeated entries (per second, per level and message: the first 100, then every 100th).
// Safe for concurrent use from any thread.
//
//   logger->Info("run request received", {{"run_id", id}, {"adapter", name}});
//   logger->Warn("register request failed, retrying", {{"attempt", 1}, ErrField(err)});
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::observability {

enum class Level {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// The lower-case name written as "level": "debug", "info", "warn", "error", "dpanic",
// "panic", "fatal".
std::string_view LevelName(Level level);

// One named field of an entry. Any JSON-convertible value; an Error writes its text, and a
// success Error (no error) leaves the field out.
struct Field {
  std::string key;
  nlohmann::json value;
  template <typename V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, vumo::Error>) Field(std::string k, V&& v)
      : key(std::move(k)), value(std::forward<V>(v)) {}
  Field(std::string k, const vumo::Error& e)
      : key(std::move(k)),
        value(e.ok() ? nlohmann::json(nlohmann::json::value_t::discarded)
                     : nlohmann::json(e.message())) {}
};
inline Field ErrField(const vumo::Error& e) { return Field("error", e); }

using Fields = std::initializer_list<Field>;

// Where the log output goes: one call per entry with exactly the text that would reach
// standard error, ending in its line feed (a pretty entry spans several lines). Called
// under the logger's lock, so calls never interleave. The default writes to standard error.
using LogWriter = std::function<void(std::string_view entry)>;

class prettyJSONWriteSyncer;

class Logger {
 public:
  struct Options {
    Level level = Level::kInfo;
    bool pretty = false;
    bool sampling = true;  // production mode only; pretty mode never samples
    LogWriter writer;      // empty: standard error
  };
  explicit Logger(Options opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level l) const { return l >= opts_.level; }

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kError, msg, fields, loc);
  }

  // Writes one entry at any level. The panic and fatal levels only write; they neither
  // throw nor end the process.
  void Log(Level level, std::string_view msg, Fields fields, std::source_location loc);

 private:
  bool Sample(Level level, std::string_view msg);
  void Write(const std::string& entry);

  Options opts_;
  std::mutex mu_;  // serialises writes
  struct SampleCounter;
  std::unique_ptr<SampleCounter> counters_;  // null when not sampling
  std::unique_ptr<prettyJSONWriteSyncer> pretty_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Parses the level ("debug".."fatal", all lower or all upper case; anything else is
// "info") and builds the production or pretty logger on standard error.
Result<LoggerPtr> NewLogger(std::string_view level, bool pretty);
Level ParseLevel(std::string_view level);

// A logger that drops everything, for tests and tools that have nothing to say.
LoggerPtr NopLogger();

}  // namespace vumo::observability
