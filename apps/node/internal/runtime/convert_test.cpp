/*
 * Pins the wire conversions by building messages or records, converting them and comparing field
 * by field. The tables cover known, unknown and out-of-range numbers, and the struct tests
 * separate absent from empty. The UTF-8 tests feed broken bytes through events and replies, and
 * the reuse test holds FillRunEvent to the output of a fresh conversion. Two short tests at the
 * end cover the session default and the cancellation sentinel from the records.
 */
#include "apps/node/internal/runtime/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "packages/base/dynamic.h"

namespace vumo::runtime {
namespace {

// Goes through the same Struct type the edge sends, so tests can write policy and input as JSON
// text.
pb::Struct ParseStruct(const std::string& json) {
  return JsonToStruct(nlohmann::json::parse(json));
}

TEST(ConvertTest, SessionModeFromWire) {
  const struct {
    int wire;
    const char* want;
  } cases[] = {
      {0, kSessionModeCreateIfMissing},  {1, kSessionModeCreateIfMissing},
      {2, kSessionModeRequireExisting},  {7, kSessionModeCreateIfMissing},
      {-1, kSessionModeCreateIfMissing},
  };
  for (const auto& c : cases) {
    vumo::RunRequest req;
    // The cast places numbers the enum does not name, such as 7 and -1, into the message, so the
    // fallback is tested through the full request conversion.
    req.set_session_mode(static_cast<vumo::RunSessionMode>(c.wire));
    EXPECT_EQ(RunRequestFromProto(req).session_mode, c.want) << "wire " << c.wire;
  }
}

TEST(ConvertTest, CommandTypeTableBothWays) {
  const struct {
    int wire;
    const char* text;
  } known[] = {
      {1, "usage_status"},     {2, "capabilities"}, {3, "session_list"},
      {4, "transport_status"}, {5, "ollama_api"},
  };
  for (const auto& c : known) {
    EXPECT_EQ(CommandTypeFromProto(c.wire), c.text);
    EXPECT_EQ(CommandTypeToProto(c.text), c.wire);
  }
  // The unspecified value, the first number past the table, one far beyond it and a negative one.
  for (int wire : {0, 6, 42, -3}) {
    EXPECT_EQ(CommandTypeFromProto(wire), "") << wire;
  }
  // Matching is exact: a change of case or a hyphen for the underscore makes the text unknown.
  for (const char* text : {"", "bogus", "USAGE_STATUS", "usage-status"}) {
    EXPECT_EQ(CommandTypeToProto(text), vumo::NODE_COMMAND_TYPE_UNSPECIFIED) << text;
  }
}

TEST(ConvertTest, RunRequestCopiesEveryFieldAndConvertsStructs) {
  vumo::RunRequest req;
  req.set_run_id("r1");
  req.set_adapter("cli");
  req.set_target("claude");
  req.set_workspace("/tmp/ws");
  *req.mutable_policy() = ParseStruct(R"({"sandbox": {"net": false}})");
  *req.mutable_input() = ParseStruct(R"({"prompt": "say hi", "n": 3, "none": null})");
  req.set_timeout_sec(30);
  (*req.mutable_metadata())["team"] = "a";
  req.set_session_id("s1");
  req.set_session_mode(vumo::RUN_SESSION_MODE_REQUIRE_EXISTING);
  req.set_background(true);

  RunRequest got = RunRequestFromProto(req);

  EXPECT_EQ(got.run_id, "r1");
  EXPECT_EQ(got.adapter, "cli");
  EXPECT_EQ(got.target, "claude");
  EXPECT_EQ(got.workspace, "/tmp/ws");
  EXPECT_EQ(got.timeout_sec, 30);
  EXPECT_EQ(got.metadata, (TextMap{{"team", "a"}}));
  EXPECT_EQ(got.session_id, "s1");
  EXPECT_EQ(got.session_mode, kSessionModeRequireExisting);
  EXPECT_TRUE(got.background);
  ASSERT_TRUE(got.policy.has_value());
  EXPECT_EQ(*got.policy, nlohmann::json::parse(R"({"sandbox": {"net": false}})"));
  ASSERT_TRUE(got.input.has_value());
  EXPECT_EQ((*got.input)["prompt"], "say hi");
  // A Struct stores numbers as doubles, so the integer 3 written above comes back as 3.0. An
  // adapter reading such a value must not expect an integer type.
  ASSERT_TRUE((*got.input)["n"].is_number_float());
  EXPECT_EQ((*got.input)["n"].get<double>(), 3.0);
  EXPECT_TRUE((*got.input)["none"].is_null());

  // Every field of the source holds a non-default value by now, so one left out of the copy fails
  // a check below.
  ExecutionSpec spec = ToExecutionSpec(got);
  EXPECT_EQ(spec.run_id, got.run_id);
  EXPECT_EQ(spec.adapter, got.adapter);
  EXPECT_EQ(spec.target, got.target);
  EXPECT_EQ(spec.session_id, got.session_id);
  EXPECT_EQ(spec.session_mode, got.session_mode);
  EXPECT_EQ(spec.background, got.background);
  EXPECT_EQ(spec.workspace, got.workspace);
  EXPECT_EQ(spec.policy, got.policy);
  EXPECT_EQ(spec.input, got.input);
  EXPECT_EQ(spec.timeout_sec, got.timeout_sec);
  EXPECT_EQ(spec.metadata, got.metadata);
}

TEST(ConvertTest, AbsentStructsStayAbsentAndEmptyOnesStayPresent) {
  vumo::RunRequest req;
  req.mutable_input();  // present, no keys

  RunRequest got = RunRequestFromProto(req);

  // The policy was never touched and stays nullopt, yet MapOrEmpty reads it as an empty object;
  // the input was touched and is present though it has no keys.
  EXPECT_FALSE(got.policy.has_value());
  EXPECT_EQ(MapOrEmpty(got.policy), nlohmann::json::object());
  ASSERT_TRUE(got.input.has_value());
  EXPECT_EQ(*got.input, nlohmann::json::object());
  // The request's session id is kept as sent; "default" is applied where it is used.
  EXPECT_EQ(got.session_id, "");
  EXPECT_EQ(ToExecutionSpec(got).session_id, "");
}

TEST(ConvertTest, RunEventCarriesUsageOnlyWhenReported) {
  RuntimeEvent ev;
  ev.run_id = "r1";
  ev.type = kEventComplete;
  ev.message = "done";
  ev.metadata = {{"k", "v"}};
  // The digits run down to single nanoseconds, so a detour through microseconds or a double would
  // change the value and fail the exact comparison below.
  ev.timestamp = Timestamp(std::chrono::nanoseconds(1'700'000'000'123'456'789));

  vumo::RunEvent without = RunEventFromRuntimeEvent(ev, "s1", true, "node-7");
  EXPECT_FALSE(without.has_usage());
  EXPECT_EQ(without.run_id(), "r1");
  EXPECT_EQ(without.type(), "complete");
  EXPECT_EQ(without.message(), "done");
  EXPECT_EQ(without.metadata().at("k"), "v");
  EXPECT_EQ(without.timestamp(), 1'700'000'000'123'456'789);
  EXPECT_EQ(without.session_id(), "s1");
  EXPECT_TRUE(without.background());
  EXPECT_EQ(without.node_id(), "node-7");
  // The conversion does not write the alias, so it stays empty.
  EXPECT_EQ(without.node_alias(), "");

  ev.usage = UsageStats{5, 7};
  vumo::RunEvent with = RunEventFromRuntimeEvent(ev, "", false, "node-7");
  ASSERT_TRUE(with.has_usage());
  EXPECT_EQ(with.usage().input_tokens(), 5);
  EXPECT_EQ(with.usage().output_tokens(), 7);
  EXPECT_EQ(with.session_id(), "default");

  ev.usage = UsageStats{0, 0};
  EXPECT_TRUE(RunEventFromRuntimeEvent(ev, "", false, "n").has_usage())
      << "reported zero counts are still reported";
}

TEST(ConvertTest, UnknownEventTypesPassThrough) {
  RuntimeEvent ev;
  // The type is a plain string copied as it stands, with no check against the named constants.
  ev.type = "tool_call";
  ev.delta = "x";
  ev.error = "e";
  vumo::RunEvent got = RunEventFromRuntimeEvent(ev, "s", false, "n");
  EXPECT_EQ(got.type(), "tool_call");
  EXPECT_EQ(got.delta(), "x");
  EXPECT_EQ(got.error(), "e");
}

// An edge drops a whole message with a string that is not UTF-8: every text of an event
// and of a command reply leaves valid, bytes outside a character as U+FFFD.
TEST(ConvertTest, OutgoingTextsAreValidUtf8) {
  // 0xC3 opens a two-byte character whose second byte is missing. The three bytes in `fixed` are
  // U+FFFD in UTF-8.
  const std::string bad = "ok \xC3";  // a character cut short
  const std::string fixed = "ok \xEF\xBF\xBD";
  RuntimeEvent ev;
  ev.run_id = "r\xFF";
  ev.type = runtime::kEventDelta;
  // A complete two-byte character ahead of the broken one: the first must survive while the second
  // is replaced.
  ev.delta = "caf\xC3\xA9 " + bad;
  ev.message = bad;
  ev.error = bad;
  // One entry has both key and value broken; the other holds a whole three-byte character and must
  // pass unchanged.
  ev.metadata = {{"k\x80", bad}, {"fine", "\xE2\x82\xAC"}};
  vumo::RunEvent got = RunEventFromRuntimeEvent(ev, "s\xC3", false, "n\xC3");
  EXPECT_EQ(got.run_id(), "r\xEF\xBF\xBD");
  EXPECT_EQ(got.delta(), "caf\xC3\xA9 " + fixed);
  EXPECT_EQ(got.message(), fixed);
  EXPECT_EQ(got.error(), fixed);
  EXPECT_EQ(got.session_id(), "s\xEF\xBF\xBD");
  EXPECT_EQ(got.node_id(), "n\xEF\xBF\xBD");
  EXPECT_EQ(got.metadata().at("k\xEF\xBF\xBD"), fixed);
  EXPECT_EQ(got.metadata().at("fine"), "\xE2\x82\xAC");
  // Still two entries: the mended key replaces the broken one instead of joining it.
  EXPECT_EQ(got.metadata().size(), 2u);

  vumo::NodeCommandResponse reply;
  reply.set_error(bad);
  reply.set_adapter(bad);
  (*reply.mutable_result())["body"] = bad;
  reply.mutable_usage_status()->set_raw_output(bad);
  (*reply.mutable_usage_status()->mutable_metadata())["m"] = bad;
  // Covers plain fields, the result map and the nested usage status with its own metadata, each of
  // which is mended by a separate step.
  KeepValidUTF8(reply);
  EXPECT_EQ(reply.error(), fixed);
  EXPECT_EQ(reply.adapter(), fixed);
  EXPECT_EQ(reply.result().at("body"), fixed);
  EXPECT_EQ(reply.usage_status().raw_output(), fixed);
  EXPECT_EQ(reply.usage_status().metadata().at("m"), fixed);
}

// A sink writes every event of a run over one message: each must come out as a fresh
// message would, with nothing left over from the events before it (a delta, metadata,
// usage, or a mended text that is sent again as it was).
TEST(ConvertTest, ReusedMessageCarriesNothingOver) {
  const Timestamp at(std::chrono::nanoseconds(1'700'000'000'000'000'000));
  // The order matters. Counting from 0, events 2 and 6 repeat a broken text whose field already
  // holds the mended form; event 4 must drop the metadata of event 3, and event 5 the usage of
  // event 4. Events 3 and 4 have no timestamp, so the earlier stamp must be overwritten with zero.
  std::vector<RuntimeEvent> run = {
      {.run_id = "r1", .type = kEventStart, .timestamp = at},
      {.run_id = "r1", .type = kEventDelta, .delta = "one \xC3", .timestamp = at},
      {.run_id = "r1", .type = kEventDelta, .delta = "one \xC3", .timestamp = at},
      {.run_id = "r1", .type = kEventDelta, .delta = "two", .metadata = {{"k", "v\xFF"}}},
      {.run_id = "r1", .type = kEventDelta, .delta = "", .usage = UsageStats{3, 4}},
      {.run_id = "r\xFF", .type = kEventError, .error = "bad \xC3", .timestamp = at},
      {.run_id = "r\xFF", .type = kEventError, .error = "bad \xC3", .timestamp = at},
      {.run_id = "r1", .type = kEventComplete, .message = "done", .timestamp = at},
  };
  // The second pair has broken session and node texts, which differ from the stored mended ones
  // and so are mended anew on each event.
  for (const auto& [session, node] : {std::pair{"default", "n1"}, std::pair{"s\xC3", "n\xC3"}}) {
    vumo::RunEvent reused;
    for (size_t i = 0; i < run.size(); ++i) {
      // The background flag flips with each event, so a stale value would show.
      FillRunEvent(run[i], session, i % 2 == 0, node, reused);
      // Comparing serialized bytes also catches leftovers in fields no check names. No event has
      // more than one metadata entry, so map order cannot make equal messages differ.
      EXPECT_EQ(reused.SerializeAsString(),
                RunEventFromRuntimeEvent(run[i], session, i % 2 == 0, node).SerializeAsString())
          << "event " << i << " with session " << session;
    }
  }
}

TEST(ConvertTest, CommandRequestDefaultsTheSession) {
  vumo::NodeCommandRequest req;
  req.set_request_id("q1");
  req.set_type(vumo::NODE_COMMAND_TYPE_USAGE_STATUS);
  req.set_adapter("cli");
  req.set_target("codex");
  req.set_timeout_sec(12);
  (*req.mutable_metadata())["path"] = "/api/tags";

  CommandRequest got = CommandRequestFromProto(req);
  EXPECT_EQ(got.request_id, "q1");
  EXPECT_EQ(got.type, kCommandUsageStatus);
  EXPECT_EQ(got.adapter, "cli");
  EXPECT_EQ(got.target, "codex");
  EXPECT_EQ(got.session_id, "default");
  EXPECT_EQ(got.timeout_sec, 12);
  EXPECT_EQ(got.metadata, (TextMap{{"path", "/api/tags"}}));

  // The same message is converted again: a given session id is kept, and the unknown type 99
  // becomes the empty command type.
  req.set_session_id("s9");
  req.set_type(static_cast<vumo::NodeCommandType>(99));
  got = CommandRequestFromProto(req);
  EXPECT_EQ(got.session_id, "s9");
  EXPECT_EQ(got.type, "");
}

TEST(ConvertTest, CommandResponseToWire) {
  CommandResponse resp;
  resp.request_id = "q1";
  resp.type = kCommandSessionList;
  resp.adapter = "cli";
  resp.target = "claude";
  resp.session_id = "";
  resp.result = {{"count", "2"}};

  vumo::NodeCommandResponse got = CommandResponseToProto(resp);
  EXPECT_EQ(got.request_id(), "q1");
  EXPECT_EQ(got.type(), vumo::NODE_COMMAND_TYPE_SESSION_LIST);
  EXPECT_EQ(got.adapter(), "cli");
  EXPECT_EQ(got.target(), "claude");
  // The answer's session id is copied without the default that CommandRequestFromProto applies to
  // the request.
  EXPECT_EQ(got.session_id(), "");
  EXPECT_FALSE(got.has_usage_status());
  EXPECT_EQ(got.result().at("count"), "2");
  EXPECT_EQ(got.error(), "");

  resp.type = "no_such_command";
  // Each text differs from the others, so swapped daily and weekly fields, or a limit mixed up
  // with its reset time, would be noticed.
  resp.usage_status = AgentUsageStatus{"raw", "80%", "5pm", "40%", "Mon", {{"m", "1"}}};
  got = CommandResponseToProto(resp);
  EXPECT_EQ(got.type(), vumo::NODE_COMMAND_TYPE_UNSPECIFIED);
  ASSERT_TRUE(got.has_usage_status());
  const auto& status = got.usage_status();
  EXPECT_EQ(status.raw_output(), "raw");
  EXPECT_EQ(status.daily_limit(), "80%");
  EXPECT_EQ(status.daily_reset_time(), "5pm");
  EXPECT_EQ(status.weekly_limit(), "40%");
  EXPECT_EQ(status.weekly_reset_time(), "Mon");
  EXPECT_EQ(status.metadata().at("m"), "1");
}

TEST(RecordsTest, SessionOrDefault) {
  EXPECT_EQ(SessionOrDefault(""), "default");
  EXPECT_EQ(SessionOrDefault("s1"), "s1");
  EXPECT_EQ(SessionOrDefault("default"), "default");
}

TEST(RecordsTest, RunCancelledIsFoundThroughWraps) {
  EXPECT_EQ(ErrRunCancelled().message(), "run cancelled");
  // Two layers of wrapping, to show that Is searches the whole chain and not just the outermost
  // error.
  Error wrapped = Wrap(Wrap(ErrRunCancelled(), "cli adapter: execute"), "outer");
  EXPECT_TRUE(wrapped.Is(ErrRunCancelled()));
  EXPECT_FALSE(Error::New("run cancelled").Is(ErrRunCancelled()))
      << "only the sentinel itself counts, not a look-alike text";
}

}  // namespace
}  // namespace vumo::runtime
