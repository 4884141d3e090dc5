#include "packages/observability/logger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "packages/observability/pretty_writer.h"

namespace vumo::observability {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Sampling: within each window, of the entries with the same level and message, the first
// kSampleFirst are written and after that every kSampleThereafter-th.
constexpr auto kSampleTick = std::chrono::seconds(1);
constexpr int64_t kSampleFirst = 100;
constexpr int64_t kSampleThereafter = 100;
// Distinct (level, message) pairs tracked at once; messages are fixed texts, so this is
// only reached by a flood of generated messages, which are then written unsampled.
constexpr size_t kMaxSampleKeys = 4096;

constexpr int kMaxStackFrames = 64;

// Above every level: a logger at this level writes nothing.
constexpr Level kOff = static_cast<Level>(static_cast<int>(Level::kFatal) + 1);

std::string Quote(std::string_view s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// "dir/file.cpp:line": the file and its folder, enough to find the call in the tree.
std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

// Seconds since the Unix epoch with sub-second precision, in the shortest form that reads
// back to the same number.
std::string EpochSeconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return json(static_cast<double>(ns) / 1e9).dump();
}

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return out;
}

// The call stack of the code that logged, innermost first, with the logger's own frames
// left out. Each frame is two lines: the function ("??" when its name is not exported) and,
// after a tab, its module and the offset in it that addr2line turns into file and line.
__attribute__((noinline)) std::string Stacktrace() {
  std::array<void*, kMaxStackFrames> frames;
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  bool in_logger = true;
  // Frame 0 is this function and frame 1 is Logger::Log.
  for (int i = 2; i < n; ++i) {
    // A return address points past its call; one byte back lies within the call.
    auto pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Dl_info info{};
    bool found = ::dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    std::string fn = found && info.dli_sname ? Demangle(info.dli_sname) : "??";
    if (in_logger && fn.starts_with("vumo::observability::Logger::")) continue;
    in_logger = false;
    if (!out.empty()) out.push_back('\n');
    out += fn;
    out += "\n\t";
    if (found && info.dli_fname) {
      out +=
          fmt::format("{}+{:#x}", info.dli_fname, pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else {
      out += fmt::format("{:#x}", pc);
    }
  }
  return out;
}

void DefaultWriter(std::string_view bytes) {
  if (vumo::Error err = WriteStderr(bytes)) {
    // The log's own failures are reported on standard error, beside the lost entry.
    std::fprintf(stderr, "%ld write error: %s\n", static_cast<long>(std::time(nullptr)),
                 err.message().c_str());
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "unknown";
}

Level ParseLevel(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 14> kLevels{{
      {"debug", Level::kDebug},
      {"DEBUG", Level::kDebug},
      {"info", Level::kInfo},
      {"INFO", Level::kInfo},
      {"warn", Level::kWarn},
      {"WARN", Level::kWarn},
      {"error", Level::kError},
      {"ERROR", Level::kError},
      {"dpanic", Level::kDPanic},
      {"DPANIC", Level::kDPanic},
      {"panic", Level::kPanic},
      {"PANIC", Level::kPanic},
      {"fatal", Level::kFatal},
      {"FATAL", Level::kFatal},
  }};
  for (const auto& [name, level] : kLevels) {
    if (text == name) return level;
  }
  return Level::kInfo;
}

struct Logger::SampleCounter {
  struct Window {
    SteadyClock::time_point reset_at;
    int64_t count = 0;
  };
  std::mutex mu;
  std::unordered_map<std::string, Window> windows;  // key: level byte + message
};

Logger::Logger(Options opts) : opts_(std::move(opts)) {
  if (!opts_.writer) opts_.writer = DefaultWriter;
  if (opts_.pretty) {
    pretty_ = std::make_unique<prettyJSONWriteSyncer>([w = opts_.writer](std::string_view b) {
      w(b);
      return vumo::Error();
    });
  } else if (opts_.sampling) {
    counters_ = std::make_unique<SampleCounter>();
  }
}

Logger::~Logger() = default;

bool Logger::Sample(Level level, std::string_view msg) {
  if (!counters_) return true;
  std::string key;
  key.reserve(msg.size() + 1);
  key.push_back(static_cast<char>(static_cast<int>(level) + 'A'));
  key.append(msg);
  auto now = SteadyClock::now();

  std::lock_guard lock(counters_->mu);
  auto& windows = counters_->windows;
  auto it = windows.find(key);
  if (it == windows.end()) {
    if (windows.size() >= kMaxSampleKeys) {
      std::erase_if(windows, [&](const auto& kv) { return kv.second.reset_at <= now; });
      if (windows.size() >= kMaxSampleKeys) return true;
    }
    // A key seen for the first time opens its window now; a default time point would be
    // the steady clock's origin, which is boot, not "long ago".
    it = windows.emplace(std::move(key), SampleCounter::Window{now + kSampleTick, 0}).first;
  }
  auto& w = it->second;
  if (w.reset_at <= now) {
    w.reset_at = now + kSampleTick;
    w.count = 0;
  }
  int64_t n = ++w.count;
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

void Logger::Log(Level level, std::string_view msg, Fields fields, std::source_location loc) {
  if (!Enabled(level) || !Sample(level, msg)) return;

  std::string entry;
  entry.reserve(160 + msg.size());
  entry += "{\"level\":\"";
  entry += LevelName(level);
  entry += "\",\"ts\":";
  entry += EpochSeconds();
  entry += ",\"caller\":";
  entry += Quote(ShortCaller(loc));
  entry += ",\"msg\":";
  entry += Quote(msg);
  for (const Field& f : fields) {
    if (f.value.is_discarded()) continue;
    entry += ',';
    entry += Quote(f.key);
    entry += ':';
    entry += f.value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (level >= Level::kError) {
    entry += ",\"stacktrace\":";
    entry += Quote(Stacktrace());
  }
  entry += "}\n";
  Write(entry);
}

void Logger::Write(const std::string& entry) {
  std::lock_guard lock(mu_);
  if (pretty_) {
    pretty_->Write(entry);
  } else {
    opts_.writer(entry);
  }
}

Result<LoggerPtr> NewLogger(std::string_view level, bool pretty) {
  Logger::Options opts;
  opts.level = ParseLevel(level);
  opts.pretty = pretty;
  return std::make_shared<Logger>(std::move(opts));
}

LoggerPtr NopLogger() {
  Logger::Options opts;
  opts.level = kOff;
  opts.sampling = false;
  opts.writer = [](std::string_view) {};
  return std::make_shared<Logger>(std::move(opts));
}

}  // namespace vumo::observability
