// LogCapture: a debug-level, unsampled logger whose entries are kept in memory, parsed,
// for tests that check what a component logs. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/signal.h"
#include "packages/observability/logger.h"

namespace vumo::observability {

class LogCapture {
 public:
  LogCapture() {
    Logger::Options opts;
    opts.level = Level::kDebug;
    opts.sampling = false;
    opts.writer = [this](std::string_view entry) {
      std::lock_guard lock(mu_);
      raw_ += entry;
      entries_.push_back(nlohmann::json::parse(entry));
      cv_.notify_all();
    };
    logger_ = std::make_shared<Logger>(opts);
  }
  LoggerPtr logger() const { return logger_; }

  // The entries logged with message `msg`, in order.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::lock_guard lock(mu_);
    return withLocked(msg);
  }
  // Waits up to `limit` until `n` entries with `msg` were logged; returns those logged.
  std::vector<nlohmann::json> WaitFor(std::string_view msg, size_t n, Duration limit) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return withLocked(msg).size() >= n; });
    return withLocked(msg);
  }
  // Everything written, as the bytes that would have reached standard error.
  std::string Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  std::vector<nlohmann::json> withLocked(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : entries_) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string raw_;
  std::vector<nlohmann::json> entries_;
  LoggerPtr logger_;
};

}  // namespace vumo::observability
