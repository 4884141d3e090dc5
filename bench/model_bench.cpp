// A streamed chat through the Ollama adapter against a bare libcurl client reading the
// same stream from the same local server, in the same run:
// - CPU: the reading thread's CPU time for an answer of 10,000 JSON chunks, one HTTP
//   chunk each (the adapter decodes every value and emits a delta for it; the bare client
//   only takes the bytes).
// - First delta: from the moment the server writes the answer's first byte to the first
//   delta event (the adapter) or the first body byte handed over (the bare client).
//   Manual time: each iteration reports that latency alone.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <string>
#include <vector>

#include "apps/node/internal/adapters/httpclient/test_server.h"
#include "apps/node/internal/adapters/ollama/ollama.h"

namespace vumo {
namespace {

using adapters::httpclient::TestServer;
using adapters::ollama::Ollama;

constexpr int kChunks = 10000;

// The steady time the server wrote the first byte of the latest answer.
std::atomic<int64_t> firstByteNanos{0};

int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

// Answers every POST with `chunks` content values and a done value, each its own HTTP chunk.
class chatServer {
 public:
  chatServer() {
    srv_.http().Post(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      const int chunks = req.has_param("first") ? 1 : kChunks;
      res.set_chunked_content_provider(
          "application/x-ndjson", [chunks](size_t, httplib::DataSink& sink) {
            static const std::string value = R"({"message":{"content":"tok "},"done":false})"
                                             "\n";
            static const std::string done = R"({"done":true,"eval_count":1})"
                                            "\n";
            firstByteNanos.store(nowNanos());
            for (int i = 0; i < chunks; ++i) {
              if (!sink.write(value.data(), value.size())) return false;
            }
            sink.write(done.data(), done.size());
            sink.done();
            return true;
          });
    });
    srv_.Start();
  }
  std::string URL() const { return srv_.URL(); }

 private:
  TestServer srv_;
};

chatServer& server() {
  static chatServer s;
  return s;
}

// Counts deltas and notes when the first arrived.
class countingSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    if (ev.type == runtime::kEventDelta && deltas++ == 0) firstDeltaNanos = nowNanos();
    return {};
  }
  int64_t deltas = 0;
  int64_t firstDeltaNanos = 0;
};

runtime::ExecutionSpec chatSpec() {
  return {.run_id = "bench", .target = "m", .input = nlohmann::json{{"prompt", "hi"}}};
}

struct bareState {
  size_t bytes = 0;
  int64_t firstByteNanos = 0;
};

size_t bareWrite(char*, size_t size, size_t n, void* p) {
  auto* st = static_cast<bareState*>(p);
  if (st->bytes == 0) st->firstByteNanos = nowNanos();
  st->bytes += size * n;
  return size * n;
}

// One POST of the same chat body through libcurl's easy interface, the body only counted.
bareState bareChat(CURL* curl, const std::string& url) {
  static const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],)"
                                  R"("stream":true})";
  bareState st;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bareWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(curl);
  return st;
}

void BM_OllamaAdapterChat(benchmark::State& state) {
  Ollama adapter(config::OllamaConf{.BaseURL = server().URL()}, nullptr);
  for (auto _ : state) {
    countingSink sink;
    Error err = adapter.Execute(Context::Background(), chatSpec(), sink);
    if (err || sink.deltas != kChunks) state.SkipWithError("chat failed");
  }
  state.counters["chunks"] = kChunks;
}

void BM_BareCurlChat(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  const std::string url = server().URL() + "/api/chat";
  for (auto _ : state) {
    bareState st = bareChat(curl, url);
    if (st.bytes == 0) state.SkipWithError("chat failed");
  }
  curl_easy_cleanup(curl);
  state.counters["chunks"] = kChunks;
}

void BM_OllamaAdapterFirstDelta(benchmark::State& state) {
  Ollama adapter(config::OllamaConf{.BaseURL = server().URL() + "?first=1"}, nullptr);
  for (auto _ : state) {
    countingSink sink;
    Error err = adapter.Execute(Context::Background(), chatSpec(), sink);
    if (err || sink.deltas != 1) state.SkipWithError("chat failed");
    state.SetIterationTime(static_cast<double>(sink.firstDeltaNanos - firstByteNanos.load()) / 1e9);
  }
}

void BM_BareCurlFirstByte(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  const std::string url = server().URL() + "/api/chat?first=1";
  for (auto _ : state) {
    bareState st = bareChat(curl, url);
    if (st.bytes == 0) state.SkipWithError("chat failed");
    state.SetIterationTime(static_cast<double>(st.firstByteNanos - firstByteNanos.load()) / 1e9);
  }
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_OllamaAdapterChat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlChat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OllamaAdapterFirstDelta)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vumo

BENCHMARK_MAIN();
