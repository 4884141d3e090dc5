// What the JSON-lines benchmarks share: a sink that keeps nothing, and one pass of a
// whole tool output through driveJSONLines with the claude-json emitter.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "apps/node/internal/adapters/cli/emitters.h"
#include "apps/node/internal/adapters/cli/oneshot.h"

namespace vumo::adapters::cli {

class nullSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    benchmark::DoNotOptimize(ev.delta.data());
    return Error();
  }
};

// Feeds `input` to driveJSONLines as a tool's standard output would arrive; `usage`, when
// given, reads the lines for the tool's own token count as a run does.
inline void driveClaudeLines(const std::string& input, runtime::EventSink& sink,
                             toolUsageReader* usage = nullptr) {
  static const registeredEmitter& reg = jsonEmitters().at("claude-json");
  size_t pos = 0;
  readFunc read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, input.size() - pos);
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  };
  outputBuffer out(0);
  streamResult r = driveJSONLines(Context::Background(), read, sink, "run", out, *reg.emitter,
                                  reg.scanBufMax, usage);
  benchmark::DoNotOptimize(r.words);
}

}  // namespace vumo::adapters::cli
