// A small OpenCode-compatible HTTP server for tests: the global event stream as
// server-sent events, session creation, prompts, permission replies and aborts. Each
// prompt plays the next scripted list of stream lines ("{sid}" stands for the session id
// the server gave out); "<close>" drops the connection mid-stream and "<end>" ends the
// stream cleanly.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vumo::adapters::cli {

class fakeOpencode {
 public:
  fakeOpencode() {
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      posts.push_back(req.method + " " + req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.Get("/global/event", [this](const httplib::Request&, httplib::Response& res) {
      if (sseStatus != 200) {
        res.status = sseStatus;
        res.set_content("stream refused", "text/plain");
        return;
      }
      int generation;
      {
        std::lock_guard lock(mu_);
        generation = ++streams;
        pending_.clear();
      }
      // Only the newest stream is served: an older one still open ends at its next turn.
      res.set_chunked_content_provider(
          "text/event-stream", [this, generation](size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(50),
                         [&] { return stopping_ || !pending_.empty(); });
            if (stopping_ || generation != streams) return false;
            while (!pending_.empty()) {
              std::string line = std::move(pending_.front());
              pending_.pop_front();
              if (line == "<close>") return false;
              if (line == "<end>") {
                sink.done();
                return true;
              }
              replaceSid(line);
              lock.unlock();
              bool ok = write(sink, line);
              lock.lock();
              if (!ok) return false;
            }
            return true;
          });
    });
    svr_.Post("/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      sessionBodies.push_back(req.body);
      res.status = sessionStatus;
      res.set_content(sessionReply, "application/json");
    });
    svr_.Post(R"(/session/([^/]+)/prompt_async)",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mu_);
                prompts.push_back(req.body);
                res.status = promptStatus;
                if (promptStatus / 100 != 2) {
                  res.set_content("prompt refused", "text/plain");
                  return;
                }
                if (!scripts.empty()) {
                  for (const auto& l : scripts.front()) pending_.push_back(l);
                  if (scripts.size() > 1) scripts.pop_front();
                }
                cv_.notify_all();
              });
    svr_.Post(R"(/permission/([^/]+)/reply)",
              [this](const httplib::Request& req, httplib::Response&) {
                std::lock_guard lock(mu_);
                replies.push_back(std::string(req.matches[1]) + " " + req.body);
              });
    svr_.Post(R"(/session/([^/]+)/abort)", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      aborts.push_back(req.matches[1]);
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~fakeOpencode() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    svr_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  // Set before a run.
  std::deque<std::vector<std::string>> scripts;
  int sseStatus = 200;
  int sessionStatus = 200;
  int promptStatus = 204;
  std::string sessionReply = R"({"id":"ses_1","title":"t"})";
  // Seen by the server (read through `locked`).
  int streams = 0;
  std::vector<std::string> sessionBodies, prompts, replies, aborts;
  std::vector<std::string> posts;  // every request's method and path, in order

 private:
  static void replaceSid(std::string& s) {
    for (size_t at; (at = s.find("{sid}")) != std::string::npos;) s.replace(at, 5, "ses_1");
  }
  // A line and its end, in chunks of at most 64 KiB (so that a long line costs the server
  // no copy of its own size).
  static bool write(httplib::DataSink& sink, const std::string& line) {
    constexpr size_t kChunk = 64 << 10;
    for (size_t at = 0; at < line.size(); at += kChunk) {
      if (!sink.write(line.data() + at, std::min(kChunk, line.size() - at))) return false;
    }
    return sink.write("\n", 1);
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  bool stopping_ = false;
};

}  // namespace vumo::adapters::cli
