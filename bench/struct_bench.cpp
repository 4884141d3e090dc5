// The cost of carrying a run's input as a value map: Struct -> JSON object -> Struct on a
// realistic chat input, against protobuf's own Struct copy of the same input.
#include <benchmark/benchmark.h>

#include <string>

#include "packages/base/dynamic.h"

namespace {

// A prompt plus a 50-message chat history of {role, content} maps, with a few scalar
// options beside them, as a chat run's input arrives from the edge.
vumo::pb::Struct ChatInput() {
  vumo::pb::Struct input;
  auto& fields = *input.mutable_fields();
  fields["prompt"].set_string_value(
      "Summarise the discussion above and list the three open questions, with owners.");
  fields["temperature"].set_number_value(0.7);
  fields["max_tokens"].set_number_value(1024);
  fields["stream"].set_bool_value(true);
  auto* messages = fields["messages"].mutable_list_value();
  for (int i = 0; i < 50; ++i) {
    auto& msg = *messages->add_values()->mutable_struct_value()->mutable_fields();
    msg["role"].set_string_value(i % 2 == 0 ? "user" : "assistant");
    std::string content = "Message " + std::to_string(i) + ": ";
    while (content.size() < 240) content += "the quick brown fox jumps over the lazy dog. ";
    msg["content"].set_string_value(content);
  }
  return input;
}

void BM_StructCopy(benchmark::State& state) {
  const vumo::pb::Struct input = ChatInput();
  for (auto _ : state) {
    vumo::pb::Struct copy;
    copy.CopyFrom(input);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StructCopy);

void BM_StructToValueMapToStruct(benchmark::State& state) {
  const vumo::pb::Struct input = ChatInput();
  for (auto _ : state) {
    vumo::pb::Struct back = vumo::JsonToStruct(vumo::StructToJson(input));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_StructToValueMapToStruct);

// The node's own path: one conversion on a run's arrival.
void BM_StructToValueMap(benchmark::State& state) {
  const vumo::pb::Struct input = ChatInput();
  for (auto _ : state) {
    nlohmann::json map = vumo::StructToJson(input);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_StructToValueMap);

}  // namespace

BENCHMARK_MAIN();
