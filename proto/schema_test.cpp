// The wire contract with the edge: type names, field numbers and proto3 decoding rules,
// checked against bytes written by hand the way any other encoder would produce them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vumo/control.pb.h"
#include "vumo/job.pb.h"
#include "vumo/node.pb.h"
#include "vumo/runtime.pb.h"

namespace {

// A minimal protobuf encoder for hand-made frames.
class Wire {
 public:
  // Wire type 0, used for integers, bools and enums alike. A zero is written too, unlike a proto3
  // scalar without presence, which the generated code leaves out.
  Wire& Varint(int field, uint64_t v) {
    Key(field, 0);
    Raw(v);
    return *this;
  }
  // Wire type 1: eight bytes, lowest first. Shifting the copied bits gives that order on any host;
  // 3.0 has the bits 0x4008000000000000 and comes out as six 00 bytes, then 08 40.
  Wire& Double(int field, double v) {
    Key(field, 1);
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(bits >> (8 * i)));
    return *this;
  }
  // Wire type 2: a length, then the bytes. Strings, nested messages and map entries share this
  // form, so a nested message is encoded first and its finished bytes passed in here. Calling it
  // again with the same field appends another occurrence, which is how repeated fields are made.
  Wire& Bytes(int field, const std::string& s) {
    Key(field, 2);
    Raw(s.size());
    out_ += s;
    return *this;
  }
  // Refers into this encoder, so with a temporary such as Wire().Bytes(1, k).str() it is valid
  // only until the end of the full expression. Callers must copy it or use it up within that
  // expression.
  const std::string& str() const { return out_; }

 private:
  // The low three bits hold the wire type and the rest the field number. Field 1 as bytes gives 1
  // << 3 | 2 = 0x0a; from field 16 on, the key needs more than one byte.
  void Key(int field, int type) { Raw((static_cast<uint64_t>(field) << 3) | type); }
  // Base-128 varint, lowest seven bits first, with the high bit set on each byte but the last.
  // 1500 is 11 * 128 + 92, so it becomes dc 0b. Zero skips the loop and still gives one byte.
  void Raw(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// A protobuf map is a repeated message with the key in field 1 and the value in field 2. `v` may
// be plain text or an encoded message, since both are length-delimited: ("k", "v") gives 0a 01 6b
// 12 01 76.
std::string MapEntry(const std::string& k, const std::string& v) {
  return Wire().Bytes(1, k).Bytes(2, v).str();
}

// An encoded message does not carry its own type name, so the byte comparisons below could not
// notice a changed package. The full names are pinned here as literals.
TEST(SchemaTest, WireTypeNamesAreThePackageQualifiedNames) {
  EXPECT_EQ(vumo::RunRequest().GetTypeName(), "vumo.RunRequest");
  EXPECT_EQ(vumo::RegisterRequest().GetTypeName(), "vumo.RegisterRequest");
  EXPECT_EQ(vumo::RegisterResponse().GetTypeName(), "vumo.RegisterResponse");
  EXPECT_EQ(vumo::RunEvent().GetTypeName(), "vumo.RunEvent");
  EXPECT_EQ(vumo::CancelRequest().GetTypeName(), "vumo.CancelRequest");
  EXPECT_EQ(vumo::NodeCommandRequest().GetTypeName(), "vumo.NodeCommandRequest");
  EXPECT_EQ(vumo::NodeCommandResponse().GetTypeName(), "vumo.NodeCommandResponse");
  EXPECT_EQ(vumo::EdgeNodeEvent().GetTypeName(), "vumo.EdgeNodeEvent");
  EXPECT_EQ(vumo::Heartbeat().GetTypeName(), "vumo.Heartbeat");
}

TEST(SchemaTest, RunRequestFieldsDecodeFromTheirNumbers) {
  // The outer field 1 is a map entry of the Struct and the inner one its key. The entry has no
  // value field; the parser fills in a default Value and still inserts the key, so the count below
  // is 1.
  std::string input = Wire().Bytes(1, Wire().Bytes(1, "prompt").str()).str();  // one key
  Wire w;
  w.Bytes(1, "r1")
      .Bytes(2, "cli")
      .Bytes(3, "claude")
      .Bytes(4, "/ws")
      .Bytes(5, "")
      .Bytes(6, input)
      .Varint(7, 30)
      .Bytes(8, MapEntry("k", "v"))
      .Bytes(9, "s1")
      .Varint(10, 2)
      .Varint(11, 1);

  vumo::RunRequest req;
  ASSERT_TRUE(req.ParseFromString(w.str()));

  EXPECT_EQ(req.run_id(), "r1");
  EXPECT_EQ(req.adapter(), "cli");
  EXPECT_EQ(req.target(), "claude");
  EXPECT_EQ(req.workspace(), "/ws");
  EXPECT_TRUE(req.has_policy());
  EXPECT_EQ(req.input().fields().count("prompt"), 1u);
  EXPECT_EQ(req.timeout_sec(), 30);
  EXPECT_EQ(req.metadata().at("k"), "v");
  EXPECT_EQ(req.session_id(), "s1");
  // Pins the enum's number as well as the field's: the 2 sent in field 10 must keep this meaning.
  EXPECT_EQ(req.session_mode(), vumo::RUN_SESSION_MODE_REQUIRE_EXISTING);
  EXPECT_TRUE(req.background());
}

TEST(SchemaTest, UnknownFieldsAreKeptBesideTheKnownOnes) {
  Wire w;
  // Fields 99 and 1000 stand among known ones and use two wire types, so the parser must skip each
  // by its type to find field 3 after the first. Key 99 << 3 is 792, written as 98 06.
  w.Bytes(1, "r1").Varint(99, 7).Bytes(3, "t").Bytes(1000, "future").Varint(10, 7);

  vumo::RunRequest req;
  ASSERT_TRUE(req.ParseFromString(w.str()));

  EXPECT_EQ(req.run_id(), "r1");
  EXPECT_EQ(req.target(), "t");
  EXPECT_EQ(static_cast<int>(req.session_mode()), 7) << "open enum keeps the number";
  // "future" is the payload of field 1000, which no accessor exposes; finding it in the new bytes
  // shows that parsing stored it rather than dropping it.
  std::string again = req.SerializeAsString();
  EXPECT_NE(again.find("future"), std::string::npos) << "unknown fields survive re-encoding";
}

TEST(SchemaTest, RegisterResponseWithoutConfigReadsZeroValues) {
  vumo::RegisterResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Wire().Varint(1, 1).Bytes(2, "n-1").Bytes(3, "desk").str()));

  EXPECT_TRUE(resp.accepted());
  EXPECT_EQ(resp.node_id(), "n-1");
  EXPECT_EQ(resp.alias(), "desk");
  // has_config() is what tells an absent config from one with default values. The reads below work
  // without it because an unset message accessor returns the default instance, at every level of
  // the chain.
  EXPECT_FALSE(resp.has_config());
  EXPECT_EQ(resp.config().adapters_size(), 0);
  EXPECT_EQ(resp.config().runtime().concurrency(), 0);
  EXPECT_EQ(resp.config().runtime().workspace_root(), "");
}

TEST(SchemaTest, RegisterResponseConfigDecodes) {
  // The payload is built from the innermost message outwards, since each enclosing field needs the
  // finished length of what it holds: marker, profile, profiles map, adapter, payload, response.
  std::string marker = Wire().Bytes(1, "DONE").Bytes(2, "^done$").str();
  std::string profile = Wire()
                            .Bytes(1, "claude")
                            .Bytes(2, "-p")
                            .Bytes(3, "A=1")
                            .Varint(4, 1)
                            .Varint(5, 1)
                            .Varint(6, 1500)
                            .Varint(7, 9000)
                            .Bytes(8, "stream-json")
                            .Bytes(9, marker)
                            .Bytes(10, "codex-exec")
                            .Bytes(11, "resume")
                            .str();
  // A map entry written out by hand: key "main" in field 1 and the encoded profile in field 2,
  // wrapped as field 1 of the cli config.
  std::string cli = Wire().Bytes(1, Wire().Bytes(1, "main").Bytes(2, profile).str()).str();
  std::string cli_adapter =
      Wire().Bytes(1, "cli").Varint(2, 1).Bytes(4, cli).Bytes(8, "cli-a").Bytes(9, "x").str();
  std::string ollama =
      Wire().Bytes(1, "ollama").Bytes(5, Wire().Bytes(1, "http://o").Varint(2, 4096).str()).str();
  std::string vllm = Wire().Bytes(1, "vllm").Bytes(6, Wire().Bytes(1, "http://v").str()).str();
  // Field 3 gets the bytes of an encoder that wrote nothing. A message field of length zero still
  // counts as present, which has_settings() checks below. Sending it after field 7 is fine, as a
  // parser takes fields in any order.
  std::string mock = Wire().Bytes(1, "mock").Bytes(7, "").Bytes(3, Wire().str()).str();
  std::string runtime = Wire().Varint(1, 4).Bytes(2, "/var/lib/vumo").str();
  // Field 1 appears four times, making four adapters that keep their order on the wire; the checks
  // below index them 0 to 3 by that order.
  std::string payload = Wire()
                            .Bytes(1, cli_adapter)
                            .Bytes(1, ollama)
                            .Bytes(1, vllm)
                            .Bytes(1, mock)
                            .Bytes(2, runtime)
                            .str();

  vumo::RegisterResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Wire().Varint(1, 1).Bytes(5, payload).str()));

  const auto& config = resp.config();
  ASSERT_EQ(config.adapters_size(), 4);
  EXPECT_EQ(config.runtime().concurrency(), 4);
  EXPECT_EQ(config.runtime().workspace_root(), "/var/lib/vumo");

  const auto& a = config.adapters(0);
  EXPECT_EQ(a.type(), "cli");
  EXPECT_TRUE(a.enabled());
  EXPECT_EQ(a.name(), "cli-a");
  EXPECT_EQ(a.target(), "x");
  // Checked with ASSERT because cli() on another oneof case returns an empty default, and
  // at("main") on its empty map would be fatal instead of a plain test failure.
  ASSERT_EQ(a.config_case(), vumo::AdapterConfig::kCli);
  const auto& p = a.cli().profiles().at("main");
  EXPECT_EQ(p.command(), "claude");
  EXPECT_EQ(p.args(0), "-p");
  EXPECT_EQ(p.env(0), "A=1");
  EXPECT_TRUE(p.persistent());
  EXPECT_TRUE(p.terminal());
  EXPECT_EQ(p.response_idle_timeout_ms(), 1500);
  EXPECT_EQ(p.startup_idle_timeout_ms(), 9000);
  EXPECT_EQ(p.output_format(), "stream-json");
  EXPECT_EQ(p.completion_marker().line(), "DONE");
  EXPECT_EQ(p.completion_marker().regex(), "^done$");
  EXPECT_EQ(p.mode(), "codex-exec");
  EXPECT_EQ(p.resume_args(0), "resume");

  ASSERT_EQ(config.adapters(1).config_case(), vumo::AdapterConfig::kOllama);
  EXPECT_EQ(config.adapters(1).ollama().base_url(), "http://o");
  EXPECT_EQ(config.adapters(1).ollama().context_size(), 4096);
  ASSERT_EQ(config.adapters(2).config_case(), vumo::AdapterConfig::kVllm);
  EXPECT_EQ(config.adapters(2).vllm().endpoint(), "http://v");
  EXPECT_EQ(config.adapters(3).config_case(), vumo::AdapterConfig::kMock);
  EXPECT_TRUE(config.adapters(3).has_settings());
}

// Decodes the requests that act on a run or a node. The enum fields are sent as bare numbers, 2
// for the cancel action and 5 for the command type, so renumbering either value fails here even if
// the names stay.
TEST(SchemaTest, CancelAndCommandRequestsDecodeFromTheirNumbers) {
  vumo::CancelRequest cancel;
  ASSERT_TRUE(cancel.ParseFromString(
      Wire().Bytes(1, "r1").Bytes(2, "cli").Bytes(3, "t").Bytes(4, "s").Varint(5, 2).str()));
  EXPECT_EQ(cancel.run_id(), "r1");
  EXPECT_EQ(cancel.adapter(), "cli");
  EXPECT_EQ(cancel.target(), "t");
  EXPECT_EQ(cancel.session_id(), "s");
  EXPECT_EQ(cancel.action(), vumo::CANCEL_ACTION_TERMINATE_SESSION);

  vumo::NodeCommandRequest cmd;
  ASSERT_TRUE(cmd.ParseFromString(Wire()
                                      .Bytes(1, "q1")
                                      .Varint(2, 5)
                                      .Bytes(3, "ollama")
                                      .Bytes(4, "llama3")
                                      .Bytes(5, "s")
                                      .Varint(6, 10)
                                      .Bytes(7, MapEntry("path", "/api/tags"))
                                      .str()));
  EXPECT_EQ(cmd.request_id(), "q1");
  EXPECT_EQ(cmd.type(), vumo::NODE_COMMAND_TYPE_OLLAMA_API);
  EXPECT_EQ(cmd.adapter(), "ollama");
  EXPECT_EQ(cmd.target(), "llama3");
  EXPECT_EQ(cmd.session_id(), "s");
  EXPECT_EQ(cmd.timeout_sec(), 10);
  EXPECT_EQ(cmd.metadata().at("path"), "/api/tags");
}

// Compares whole encodings byte for byte, which relies on the generated code writing known fields
// in ascending field number. Each map gets a single entry, because the order of several is not
// fixed and would make the comparison unstable. Scalars are given non-zero values, since proto3
// omits zeros.
TEST(SchemaTest, MessagesTheNodeSendsEncodeToTheirNumbers) {
  vumo::RunEvent ev;
  ev.set_run_id("r");
  ev.set_type("delta");
  ev.set_delta("d");
  ev.set_message("m");
  ev.set_error("e");
  // The first mutable_usage() creates the submessage and the next returns the same one, so both
  // counts land in one field 6: 32 04 08 05 10 07.
  ev.mutable_usage()->set_input_tokens(5);
  ev.mutable_usage()->set_output_tokens(7);
  (*ev.mutable_metadata())["k"] = "v";
  ev.set_timestamp(42);
  ev.set_session_id("default");
  ev.set_background(true);
  ev.set_node_id("n");
  EXPECT_EQ(ev.SerializeAsString(), Wire()
                                        .Bytes(1, "r")
                                        .Bytes(2, "delta")
                                        .Bytes(3, "d")
                                        .Bytes(4, "m")
                                        .Bytes(5, "e")
                                        .Bytes(6, Wire().Varint(1, 5).Varint(2, 7).str())
                                        .Bytes(7, MapEntry("k", "v"))
                                        .Varint(8, 42)
                                        .Bytes(9, "default")
                                        .Varint(10, 1)
                                        .Bytes(11, "n")
                                        .str());

  vumo::NodeCommandResponse resp;
  resp.set_request_id("q");
  resp.set_type(vumo::NODE_COMMAND_TYPE_SESSION_LIST);
  resp.set_adapter("a");
  resp.set_target("t");
  resp.set_session_id("s");
  auto* st = resp.mutable_usage_status();
  st->set_raw_output("r");
  st->set_daily_limit("d");
  st->set_daily_reset_time("dr");
  st->set_weekly_limit("w");
  st->set_weekly_reset_time("wr");
  (*st->mutable_metadata())["x"] = "y";
  resp.set_error("boom");
  (*resp.mutable_result())["k"] = "v";
  // Encoded on its own because it is nested: its fields are numbered from 1 again, and the
  // response carries the whole as its field 6, between the session id and the error.
  std::string status = Wire()
                           .Bytes(1, "r")
                           .Bytes(2, "d")
                           .Bytes(3, "dr")
                           .Bytes(4, "w")
                           .Bytes(5, "wr")
                           .Bytes(6, MapEntry("x", "y"))
                           .str();
  EXPECT_EQ(resp.SerializeAsString(), Wire()
                                          .Bytes(1, "q")
                                          .Varint(2, 3)
                                          .Bytes(3, "a")
                                          .Bytes(4, "t")
                                          .Bytes(5, "s")
                                          .Bytes(6, status)
                                          .Bytes(7, "boom")
                                          .Bytes(8, MapEntry("k", "v"))
                                          .str());

  vumo::RegisterRequest reg;
  reg.set_token("tok");
  // Equality with a single field also shows that nothing is written for the fields left unset.
  EXPECT_EQ(reg.SerializeAsString(), Wire().Bytes(1, "tok").str());

  vumo::EdgeNodeEvent edge;
  edge.set_event_id("id");
  edge.set_type("edge.disconnected");
  edge.set_source("node");
  edge.set_node_id("n");
  edge.set_alias("a");
  edge.set_reason("r");
  (*edge.mutable_metadata())["k"] = "v";
  // An integer field beside strings: 9 must come out as a varint in field 8, after the metadata
  // entry in field 7.
  edge.set_timestamp(9);
  EXPECT_EQ(edge.SerializeAsString(), Wire()
                                          .Bytes(1, "id")
                                          .Bytes(2, "edge.disconnected")
                                          .Bytes(3, "node")
                                          .Bytes(4, "n")
                                          .Bytes(5, "a")
                                          .Bytes(6, "r")
                                          .Bytes(7, MapEntry("k", "v"))
                                          .Varint(8, 9)
                                          .str());
}

// Struct-typed fields carry google.protobuf.Struct's encoding: Struct is a map of string to
// Value (field 1), Value a oneof of null 1, number 2 (a double), string 3, bool 4, struct 5
// and list 6, ListValue a repeated Value (field 1).
TEST(SchemaTest, StructFieldsEncodeAsTheWellKnownStruct) {
  // Builds a request whose Structs hold one key per level, so that map order cannot change the
  // bytes, then compares it with an encoding made by hand.
  vumo::RunRequest req;
  req.set_run_id("r");
  auto* net = (*req.mutable_policy()->mutable_fields())["sandbox"].mutable_struct_value();
  (*net->mutable_fields())["net"].set_bool_value(false);
  // The list holds one element of each kind a Value can be: string, number, bool, null, struct and
  // list. The expected bytes below must name them in this same order.
  auto* items = (*req.mutable_input()->mutable_fields())["items"].mutable_list_value();
  items->add_values()->set_string_value("hi");
  items->add_values()->set_number_value(3);
  items->add_values()->set_bool_value(true);
  items->add_values()->set_null_value(vumo::pb::NULL_VALUE);
  (*items->add_values()->mutable_struct_value()->mutable_fields())["k"].set_string_value("v");
  items->add_values()->mutable_list_value();

  // Gives the bytes of a Struct with one key. `value` must already be an encoded Value, not raw
  // text. The deduced return type is std::string rather than a reference, so the bytes are copied
  // before the temporary encoder goes.
  auto structOf = [](const std::string& key, const std::string& value) {
    return Wire().Bytes(1, MapEntry(key, value)).str();
  };
  // A oneof member that is set is written even when it holds its zero value.
  std::string policy =
      structOf("sandbox", Wire().Bytes(5, structOf("net", Wire().Varint(4, 0).str())).str());
  // These are the bytes of the ListValue: each element is one field 1 holding a Value, whose own
  // field number says its kind. The null element is a written zero in field 1, and the 3 is
  // widened to a double of eight bytes.
  std::string list = Wire()
                         .Bytes(1, Wire().Bytes(3, "hi").str())
                         .Bytes(1, Wire().Double(2, 3).str())
                         .Bytes(1, Wire().Varint(4, 1).str())
                         .Bytes(1, Wire().Varint(1, 0).str())
                         .Bytes(1, Wire().Bytes(5, structOf("k", Wire().Bytes(3, "v").str())).str())
                         .Bytes(1, Wire().Bytes(6, "").str())
                         .str();
  // Field 6 turns the bare ListValue into a Value, which is what a Struct entry has to hold.
  std::string input = structOf("items", Wire().Bytes(6, list).str());
  std::string want = Wire().Bytes(1, "r").Bytes(5, policy).Bytes(6, input).str();
  EXPECT_EQ(req.SerializeAsString(), want);

  vumo::RunRequest back;
  ASSERT_TRUE(back.ParseFromString(want));
  // Parsing and encoding again must lose nothing, including the explicit false and null, which
  // would vanish if they were treated as unset scalars.
  EXPECT_EQ(back.SerializeAsString(), want);
}

}  // namespace
