// Arbitrary tool output through the five JSON-lines emitters, line by line. Whatever the
// bytes: no crash, no leak, no unbounded memory, and every event a delta with text or an
// error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/node/internal/adapters/cli/emitters.h"

namespace {

using namespace vumo::adapters::cli;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, reg] : jsonEmitters()) {
    std::string_view rest = input;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // A delta carries text and says nothing of the outcome; an error is a notice or a
      // verdict of failure; a verdict of success has no event.
      emittedLine got = reg.emitter->Emit(line);
      if (const auto& ev = got.event) {
        Check((ev->type == vumo::runtime::kEventDelta && !ev->delta.empty() &&
               got.outcome == lineOutcome::none) ||
              (ev->type == vumo::runtime::kEventError &&
               (got.outcome == lineOutcome::notice || got.outcome == lineOutcome::failed)));
      } else {
        Check(got.outcome == lineOutcome::none || got.outcome == lineOutcome::succeeded);
      }
    }
  }
  return 0;
}
