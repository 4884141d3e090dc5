// The development edge's configuration file, its printed lines and its load-mode score.
#include <gtest/gtest.h>

#include "packages/base/dynamic.h"
#include "tools/devedge/edge_config.h"
#include "tools/devedge/lines.h"
#include "tools/devedge/load.h"

namespace vumo::devedge {
namespace {

// The text mixes block and flow style; yamlToJson looks only at the kind of node, so both end as
// the same JSON before the payload is filled.
TEST(EdgeConfigTest, YamlMappingGivesThePayloadInOrder) {
  auto cfg = ParseEdgeConfig(R"(
node_id: n1
alias: box
adapters:
  - type: mock
  - type: cli
    name: agents
    enabled: false
    settings:
      profiles:
        echo: {command: "/bin/echo", args: [hi, "2"], response_idle_timeout_ms: 2500, persistent: true}
runtime:
  concurrency: 3
  workspace_root: /tmp/ws
)",
                             "t.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->node_id, "n1");
  EXPECT_EQ(cfg->alias, "box");
  ASSERT_EQ(cfg->payload.adapters_size(), 2);
  EXPECT_EQ(cfg->payload.adapters(0).type(), "mock");
  EXPECT_TRUE(cfg->payload.adapters(0).enabled());  // enabled unless said otherwise
  EXPECT_EQ(cfg->payload.adapters(1).name(), "agents");
  EXPECT_FALSE(cfg->payload.adapters(1).enabled());
  nlohmann::json echo = StructToJson(cfg->payload.adapters(1).settings())["profiles"]["echo"];
  EXPECT_EQ(echo["command"], "/bin/echo");
  EXPECT_EQ(echo["args"], nlohmann::json::array({"hi", "2"}));  // a quoted number stays text
  // Numbers come back as doubles: scalarToJson reads 2500 with strtod, and a protobuf Struct has
  // no integer kind.
  EXPECT_EQ(echo["response_idle_timeout_ms"], 2500.0);
  EXPECT_EQ(echo["persistent"], true);
  EXPECT_EQ(cfg->payload.runtime().concurrency(), 3);
  EXPECT_EQ(cfg->payload.runtime().workspace_root(), "/tmp/ws");
}

TEST(EdgeConfigTest, JsonAndBareListsAreRead) {
  auto json = ParseEdgeConfig(R"({"adapters": [{"type": "mock", "enabled": true}]})", "c.json");
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->payload.adapters_size(), 1);
  // The runtime message is created only when the root has a runtime mapping, so its absence can be
  // told from an empty one.
  EXPECT_FALSE(json->payload.has_runtime());
  // A bare list is wrapped as the value of adapters, then read like the mapping form.
  auto list = ParseEdgeConfig("[{type: mock}, {type: ollama, settings: {base_url: x}}]", "l.yaml");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->payload.adapters(1).type(), "ollama");
}

// Each text stops at a different check: a missing type, a mapping where a list is due, a list
// entry that is no mapping, a YAML syntax error, and a root that is a plain number.
TEST(EdgeConfigTest, BadFilesFailWithOneLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"adapters: [{name: x}]", "f.yaml: adapters[0]: type is required"},
      {"adapters: {type: mock}", "f.yaml: adapters: want a list"},
      {"adapters: [mock]", "f.yaml: adapters[0]: not a mapping"},
      {"adapters: [", "f.yaml: "},
      {"42", "f.yaml: want a mapping or a list of adapters"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseEdgeConfig(c.text, "f.yaml");
    ASSERT_FALSE(cfg.ok()) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test. The syntax
    // error needs that, as the text after the file name comes from yaml-cpp.
    EXPECT_EQ(cfg.error().message().rfind(c.want, 0), 0u) << cfg.error().message();
    EXPECT_EQ(cfg.error().message().find('\n'), std::string::npos);
  }
  EXPECT_FALSE(LoadEdgeConfig("/nonexistent/devedge.yaml").ok());
}

TEST(LinesTest, RunEventsShowTheirOwnFields) {
  vumo::RunEvent ev;
  ev.set_run_id("r1");
  ev.set_type("delta");
  ev.set_delta("echo: ");
  EXPECT_EQ(RunEventLine(ev), R"([run-event] run_id=r1 type=delta delta="echo: ")");
  // Without the Clear, the delta of the first event would show up in the next line too.
  ev.Clear();
  ev.set_run_id("r1");
  ev.set_type("complete");
  ev.set_message("done\n");
  ev.mutable_usage()->set_input_tokens(2);
  ev.mutable_usage()->set_output_tokens(3);
  // In the raw string \n is a backslash and an n: Quote escapes the line break, which keeps the
  // event on one line.
  EXPECT_EQ(RunEventLine(ev), R"([run-event] run_id=r1 type=complete message="done\n" usage=2/3)");
  // What the run cost, as the node tells it in the terminal event's metadata.
  (*ev.mutable_metadata())["usage_source"] = "tool";
  (*ev.mutable_metadata())["cpu_seconds"] = "1.5";
  // cpu_seconds was set last but prints first, because addMap sorts the keys.
  EXPECT_EQ(RunEventLine(ev), R"([run-event] run_id=r1 type=complete message="done\n" usage=2/3 )"
                              R"(metadata={cpu_seconds="1.5" usage_source="tool"})");
  EXPECT_TRUE(IsFinalEvent(ev));
}

TEST(LinesTest, CommandRepliesListTheirResultInKeyOrder) {
  vumo::NodeCommandResponse res;
  res.set_request_id("c1");
  res.set_type(vumo::NODE_COMMAND_TYPE_CAPABILITIES);
  res.set_adapter("mock");
  (*res.mutable_result())["targets"] = "a,b";
  (*res.mutable_result())["adapter"] = "mock";
  EXPECT_EQ(CommandReplyLine(res),
            R"([command-reply] request_id="c1" type=capabilities adapter="mock" )"
            R"(result={adapter="mock" targets="a,b"})");
  EXPECT_EQ(CommandTypeFromName("transport_status"), vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
  EXPECT_FALSE(CommandTypeFromName("TRANSPORT_STATUS").has_value());
}

// daily_reset_time and weekly_limit are left unset and must be missing from the line, not printed
// as empty.
TEST(LinesTest, UsageRepliesShowTheirLimitsAndMetadata) {
  vumo::NodeCommandResponse res;
  res.set_request_id("c2");
  res.set_type(vumo::NODE_COMMAND_TYPE_USAGE_STATUS);
  auto* usage = res.mutable_usage_status();
  usage->set_raw_output("5h limit: 72%");
  usage->set_daily_limit("72%");
  usage->set_weekly_reset_time("Mon");
  (*usage->mutable_metadata())["weekly_label"] = "Weekly limit";
  (*usage->mutable_metadata())["daily_label"] = "5h limit";
  EXPECT_EQ(CommandReplyLine(res),
            R"([command-reply] request_id="c2" type=usage_status usage="5h limit: 72%" )"
            R"(daily_limit="72%" weekly_reset_time="Mon" )"
            R"(usage_metadata={daily_label="5h limit" weekly_label="Weekly limit"})");
}

vumo::RunEvent runEvent(const std::string& id, const std::string& type,
                        const std::string& error = "") {
  vumo::RunEvent ev;
  ev.set_run_id(id);
  ev.set_type(type);
  ev.set_error(error);
  return ev;
}

// Each sent run's first terminal event ends it once; refusals, second terminal events and
// runs of no one's are told apart in the summary.
TEST(LoadTallyTest, CountsEachRunsEndOnce) {
  loadTally tally;
  for (const char* id : {"r1", "r2", "r3"}) tally.Sent(id);
  tally.OnEvent(runEvent("r1", "start"));
  tally.OnEvent(runEvent("r1", "complete"));
  // The error text is what makes this a refusal; r2 counts as refused and not as failed.
  tally.OnEvent(runEvent("r2", "error", "concurrency limit exceeded (limit=16)"));
  tally.OnEvent(runEvent("r3", "complete"));
  // A second terminal event raises r3's count to 2 but neither queues it again nor changes its
  // outcome from complete.
  tally.OnEvent(runEvent("r3", "error", "late"));
  tally.OnEvent(runEvent("stranger", "complete"));
  // With a zero limit WaitEnded only polls, so the loop ends as soon as the queue is empty.
  std::vector<std::string> ended;
  while (auto id = tally.WaitEnded(Duration::zero())) ended.push_back(*id);
  EXPECT_EQ(ended, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(tally.Refusals(), std::vector<std::string>{
                                  "[edge] run r2 refused: concurrency limit exceeded (limit=16)"});
  // r1 and r2 had one terminal event and r3 two, hence {1:2,2:1}; three ended runs in 2 seconds
  // give 1.5 per second.
  EXPECT_EQ(tally.Summary(std::chrono::seconds(2)),
            "[edge] load runs=3 ended=3 completed=2 refused=1 failed=0 cancelled=0 "
            "terminal_per_run={1:2,2:1} seconds=2.000 runs_per_sec=1.5");
  // r2 was refused and r3 ended twice; either alone makes this false.
  EXPECT_FALSE(tally.AllCompletedOnce());
}

}  // namespace
}  // namespace vumo::devedge
