/*
 * Checks the OpenCode session executor against a fake OpenCode server: the events a run emits, the
 * error it returns and the requests the server records. The tests of options and events need no
 * server and feed arguments, data lines and stream pieces straight to the parsers and the part
 * table. A run test scripts the server's stream, passes a spec and a profile to Execute with a
 * recording sink, then compares both sides. Target and session id pick the executor's record, so a
 * test that runs one executor twice with the same spec also checks what the first run left behind.
 */
#include "apps/node/internal/adapters/cli/opencode_sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <iostream>

#include "apps/node/internal/adapters/cli/opencode_test_server.h"

namespace vumo::adapters::cli {
namespace {

using json = nlohmann::json;

// Keeps the events of a run in order for later checks. The readers copy under the lock, so what
// they return stays valid while a run goes on adding events.
class eventsSink : public runtime::EventSink {
 public:
  // Stores the event before anything else, so a refused event is still visible to the test. The
  // hook is copied under the lock but called after its release: a hook that used the sink while
  // `mu` was held would lock the same mutex twice.
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      events.push_back(ev);
      if (ev.type == "delta") hook = onDelta;
    }
    if (hook) hook();
    return ev.type == refuse ? Error::New("not connected") : Error();
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  // Joins the deltas of the stored events without looking at their type; events that carry no
  // delta add an empty string.
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : events) out += e.delta;
    return out;
  }
  // Needs at least one stored event, since `back()` of an empty vector is undefined. Callers use
  // it after a run that must have emitted something.
  runtime::RuntimeEvent last() {
    std::lock_guard lock(mu);
    return events.back();
  }
  std::mutex mu;
  std::vector<runtime::RuntimeEvent> events;
  // Set before the run starts; runs on the thread that calls Emit, so Execute does not go on until
  // it returns.
  std::function<void()> onDelta;
  std::string refuse;  // events of this type are kept but reported unsent
};

// The target "oc" and the session id together name the executor's record, so two calls with the
// same argument address the same OpenCode session.
runtime::ExecutionSpec spec(std::string session = "s1") {
  return runtime::ExecutionSpec{.run_id = "r1",
                                .target = "oc",
                                .session_id = std::move(session),
                                .input = runtime::ValueMap{{"prompt", std::string("say hi")}}};
}

// The two slashes put after the URL check that trailing ones are removed: the request paths the
// tests compare have a single leading "/". Extra arguments follow "--attach" and its value.
CLIProfileConf attached(const fakeOpencode& srv, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--attach", srv.url() + "//"};
  args.insert(args.end(), extra.begin(), extra.end());
  return CLIProfileConf{.Command = "opencode", .Args = args, .Mode = "opencode-sse"};
}

CLIProfileConf owned(const fakeOpencode& srv, std::string mode = "") {
  return CLIProfileConf{.Command = VUMO_OPENCODE_STANDIN,
                        .Env = std::vector<std::string>{"OPENCODE_STANDIN_URL=" + srv.url(),
                                                        "OPENCODE_STANDIN_MODE=" + mode},
                        .Mode = "opencode-sse"};
}

// Signal 0 sends nothing and only asks whether the pid exists. A killed child that was not waited
// for still exists as a zombie, so false also proves the reaping. Callers check first that the pid
// is above 0, because kill() gives 0 and -1 a wider meaning than one process.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// In the last row "--model=x/y" is skipped as one unknown argument, which leaves the model empty
// but does not stop the parsing: "--title" after it still takes "T", and "stray" is dropped.
TEST(OpencodeOptions, ParsesTheProfileArgs) {
  struct tc {
    std::vector<std::string> args;
    std::string model, title;
    bool skip;
  } cases[] = {
      {{"--model", "p/m", "--dangerously-skip-permissions"}, "p/m", "", true},
      {{"--model", "a/b", "--model", "c/d", "--title"},
       "c/d",
       "",
       false},                                                     // later wins; last ignored
      {{"--model=x/y", "--title", "T", "stray"}, "", "T", false},  // no "=" form
  };
  for (const auto& c : cases) {
    opencodeRunOpts o = parseOpencodeRunArgs(c.args);
    EXPECT_EQ(o.Model, c.model);
    EXPECT_EQ(o.Title, c.title);
    EXPECT_EQ(o.DangerouslySkipPermissions, c.skip);
  }
}

// Only the first "/" separates, so "prov/fam/model" gives provider "prov" and model "fam/model". A
// missing slash and an empty side are different errors, and both messages quote the whole input.
TEST(OpencodeOptions, ModelPayloadSplitsAtTheFirstSlash) {
  auto m = opencodeModelPayload("prov/fam/model");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["providerID"], "prov");
  EXPECT_EQ((*m)["modelID"], "fam/model");
  EXPECT_EQ(opencodeModelPayload("plain").error().message(),
            "cli adapter: opencode model \"plain\" missing provider/model separator");
  EXPECT_EQ(opencodeModelPayload("/m").error().message(),
            "cli adapter: opencode model \"/m\" has empty provider or model");
}

// What a data line reads as: the envelope test, the payload fallback, and each member
// as a decoded document shows it (a repeated key's last value, other JSON types empty).
TEST(OpencodeEvents, ReadsTheMembersOfBareAndGlobalEnvelopes) {
  // The event's fields in one line: type|sessionID|status|delta|partID|id/permissionID|
  // error texts|part id/type/text|tokens|part tokens; "-" when the line carries none.
  auto show = [](const opencodeEvent* ev) -> std::string {
    if (!ev) return "-";
    // Keeps an absent token report ("none") apart from one that is present but holds no usable
    // number ("0/0").
    auto tokens = [](const std::optional<opencodeEvent::tokenCounts>& t) {
      return t ? std::to_string(t->input) + "/" + std::to_string(t->output) : std::string("none");
    };
    return ev->type + "|" + ev->sessionID + "|" + ev->status + "|" + ev->field + ":" + ev->delta +
           "|" + ev->partID + "|" + ev->id + "/" + ev->permissionID + "|" + ev->errorDataMessage +
           "/" + ev->errorName + "/" + ev->message + "|" + ev->part.id + "/" + ev->part.type + "/" +
           ev->part.text + "|" + tokens(ev->tokens) + "|" + tokens(ev->part.tokens);
  };
  // The token rows fix how numbers are read. Fractions are cut toward zero (2.9 gives 2, -3.5
  // gives -3), a string or a value far out of range such as 1e300 gives 0, and
  // 18446744073709551615, which is 2^64 - 1, comes out as -1. A "tokens" member that is not an
  // object counts as no report at all.
  struct tc {
    std::string data, want;
  } cases[] = {
      {R"({"type":"session.idle","properties":{"sessionID":"x"},"extra":[1,{"type":"no"}]})",
       "session.idle|x||:||/|//|//|none|none"},
      {R"({"directory":"/w","payload":{"type":"session.idle","properties":{"sessionID":"x"}}})",
       "session.idle|x||:||/|//|//|none|none"},
      // A bare envelope wins over its payload; "sync" or a bad "properties" gives way to it.
      {R"({"type":"a","payload":{"type":"b"}})", "a|||:||/|//|//|none|none"},
      {R"({"type":"sync","payload":{"type":"message.part.delta","properties":{}}})",
       "message.part.delta|||:||/|//|//|none|none"},
      {R"({"type":"a","properties":[1],"payload":{"type":"b","properties":null}})",
       "b|||:||/|//|//|none|none"},
      {R"({"type":"a","properties":"x"})", "-"},
      {R"({"type":"sync"})", "-"},
      {R"({"type":5,"properties":{}})", "-"},
      {R"({"payload":"x"})", "-"},
      {R"({"payload":{"payload":{"type":"deeper"}}})", "-"},
      {R"([{"type":"a"}])", "-"},
      {"not json", "-"},
      {R"({"type":"a"} trailing)", "-"},
      // Repeated keys: the last value, with nothing left of the earlier one.
      {R"({"type":"a","properties":{"sessionID":"s","delta":"d"},"properties":{"field":"f"}})",
       "a|||f:||/|//|//|none|none"},
      {R"({"type":"a","type":"b","properties":{"sessionID":"s","sessionID":7}})",
       "b|||:||/|//|//|none|none"},
      {R"({"type":"a","properties":{"part":{"id":"p","tokens":{"input":1}},"part":{"type":"t"}}})",
       "a|||:||/|//|/t/|none|none"},
      // Members of each kind, and of the wrong kind.
      {R"({"type":"a","properties":{"status":"idle","field":"text","delta":"hi","partID":"p1"}})",
       "a||idle|text:hi|p1|/|//|//|none|none"},
      {R"({"type":"a","properties":{"status":{"type":"idle","x":{"type":"no"}}}})",
       "a||idle|:||/|//|//|none|none"},
      {R"({"type":"a","properties":{"status":{"type":1},"delta":null,"field":["text"]}})",
       "a|||:||/|//|//|none|none"},
      {R"({"type":"a","properties":{"id":"i","permissionID":"p","message":"m",)"
       R"("error":{"name":"N","data":{"message":"D"}}}})",
       "a|||:||i/p|D/N/m|//|none|none"},
      {R"({"type":"a","properties":{"error":"E","part":{"text":"t","tokens":{"output":2.9}}}})",
       "a|||:||/|//|//t|none|0/2"},
      {R"({"type":"a","properties":{"tokens":{"input":7,"output":-3.5,"x":1}}})",
       "a|||:||/|//|//|7/-3|none"},
      {R"({"type":"a","properties":{"tokens":{"input":"7","output":1e300}}})",
       "a|||:||/|//|//|0/0|none"},
      {R"({"type":"a","properties":{"tokens":3,"part":{"tokens":{"input":18446744073709551615}}}})",
       "a|||:||/|//|//|none|-1/0"},
  };
  // One reader serves the whole table, so a field left over from an earlier row would show up in
  // the text of a later one.
  opencodeEventReader reader;
  for (const auto& c : cases) {
    EXPECT_EQ(show(reader.read(c.data)), c.want) << c.data;
  }
  // Nothing of one line is left in the next.
  for (const auto& c : cases) {
    // The fresh reader is the reference. The shared one has already read the full table, so its
    // first row here follows the last row of the loop above.
    opencodeEventReader fresh;
    EXPECT_EQ(show(reader.read(c.data)), show(fresh.read(c.data))) << c.data;
  }
}

// The data lines of a stream are the same whatever pieces it comes in, and a line over
// the bound stops the reading whether it came whole or in parts.
TEST(OpencodeEvents, DataLinesWhateverThePieces) {
  // Mixes the three line ends (CR LF, CR alone, LF alone). The data line with only spaces, the
  // comment and the event name must yield nothing. The final "data:c" has no space after the colon
  // and no line end.
  const std::string stream = "data: a\r\n\r\ndata: b\rdata:  \n: note\nevent: x\ndata:c";
  // Pieces of one byte put each CR and its LF into different calls, where a reader without memory
  // of the CR would see an additional empty line.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
    sseDataLines lines(64);
    std::vector<std::string> got;
    auto keep = [&](std::string_view d) {
      // Copies the bytes, because the view is only lent to the callback and later pieces may reuse
      // the memory behind it.
      got.emplace_back(d);
      return true;
    };
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(lines.feed(std::string_view(stream).substr(at, piece), keep));
    }
    // Delivers the unfinished last line; without this call "c" would be missing from the result.
    ASSERT_TRUE(lines.finish(keep));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"})) << piece;
  }
  // The line has 26 bytes before its line end and the bound is 10. In pieces of 3 the bound is
  // passed with the fourth piece, at 12 bytes and before any line end has come; a piece of 64
  // brings the line in one call.
  for (size_t piece : {size_t{3}, size_t{64}}) {
    sseDataLines lines(10);
    const std::string longLine = "data: " + std::string(20, 'x') + "\n";
    bool ok = true;
    // Stops at the first refusal, since false from `feed` means that the reading is over.
    for (size_t at = 0; at < longLine.size() && ok; at += piece) {
      ok = lines.feed(std::string_view(longLine).substr(at, piece), [](auto) { return true; });
    }
    EXPECT_FALSE(ok) << piece;
    EXPECT_TRUE(lines.tooLong()) << piece;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime replaces the allocator and counts what it hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the allocator hands out now.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // `uordblks` leaves out the blocks that malloc maps directly with mmap; `hblkhd` counts those.
  // Large buffers tend to be mapped, so without the second term a kept long line could go
  // unnoticed.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// What a run's reading of the stream keeps between lines is bounded whatever the server
// sends: long lines (a long member of every kind, a long id, the line split across many
// pieces), parts of another session and parts without end.
TEST(OpencodeEvents, WhatARunKeepsBetweenLinesIsBounded) {
  // Far longer than anything kept between lines (a sanitized build parses a line of the
  // bound, 4 MiB, in seconds); kept bytes do not grow with it.
  const size_t kLine = (1 << 20) - 256;
  // Pads the member's value so that the line has exactly kLine bytes before its line end; the 6 is
  // the length of "data: ". For "delta" the head has 52 bytes and the tail 3, which leaves 1048259
  // of the 1048320 bytes for the padding. Head and tail must be shorter than the line, or the
  // unsigned subtraction wraps.
  auto line = [&](const std::string& head, const std::string& tail) {
    return "data: " + head + std::string(kLine - head.size() - tail.size() - 6, 'x') + tail + "\n";
  };
  std::vector<std::string> longLines;
  // Each pass makes another member the long one, because a reader that reuses its strings could
  // hold on to the capacity of each field separately.
  for (const std::string& member :
       {"delta", "message", "field", "partID", "id", "permissionID", "sessionID"}) {
    longLines.push_back(
        line(R"({"type":"message.part.delta","properties":{")" + member + R"(":")", R"("}})"));
  }
  for (const std::string& member : {"id", "sessionID", "type", "text"}) {
    longLines.push_back(
        line(R"({"type":"message.part.updated","properties":{"part":{")" + member + R"(":")",
             R"("}}})"));
  }
  longLines.push_back(
      line(R"({"type":"session.error","properties":{"error":{"name":")", R"("}}})"));
  longLines.push_back(
      line(R"({"type":"session.error","properties":{"error":{"data":{"message":")", R"("}}}})"));
  longLines.push_back(
      line(R"({"payload":{"type":"session.status","properties":{"status":")", R"("}}})"));

  sseDataLines lines(4 << 20);
  opencodeEventReader events;
  opencodePartKinds parts;
  // Notes a part when it names "ses_1" or no session at all, so parts of "ses_other" must leave
  // nothing behind.
  auto take = [&](std::string_view data) {
    if (opencodeEvent* ev = events.read(data)) {
      if (ev->part.sessionID.empty() || ev->part.sessionID == "ses_1") {
        parts.note(ev->part.id, ev->part.type);
      }
    }
    return true;
  };
  // Cuts the text into pieces of 64 KiB, so a long line arrives in 16 of them and has to be put
  // together. The ASSERT returns from this lambda only: a refused piece ends this text, not the
  // test.
  auto feed = [&](const std::string& text) {
    for (size_t at = 0; at < text.size(); at += 64 << 10) {
      ASSERT_TRUE(lines.feed(std::string_view(text).substr(at, 64 << 10), take));
    }
  };
  // Gets the allocations of first use done before the measuring starts, so they do not count as
  // growth.
  feed(R"(data: {"type":"message.part.delta","properties":{"delta":"warm up"}})"
       "\n");
  // Parts without end, of this session and another, with ids of every length.
  std::string many;
  // Odd numbers go to "ses_1", which makes 10000 parts to note. The padding of 0 to 299 bytes
  // varies the ids' length and so their cost in memory.
  for (int i = 0; i < 20000; ++i) {
    const std::string id = "prt_" + std::to_string(i) + std::string(i % 300, 'p');
    many += R"(data: {"type":"message.part.updated","properties":{"part":{"id":")" + id +
            R"(","sessionID":")" + (i % 2 ? "ses_1" : "ses_other") + R"(","type":"tool"}}})" + "\n";
  }
  // Taken after `longLines` and `many` are built. Both stay alive until the end of the test, so
  // their own memory cancels out of the difference.
  const size_t before = AllocatedBytes();
  for (const std::string& l : longLines) feed(l);
  feed(many);
  // The `min` keeps the unsigned difference from wrapping: if less is allocated now than before,
  // the result is 0.
  const size_t kept = AllocatedBytes() - std::min(before, AllocatedBytes());
  EXPECT_LE(parts.size(), opencodePartKinds::kMaxParts);
  // The limit covers the part table and whatever buffers the two readers still hold. A single kept
  // line of about 1 MiB would be nearly eight times over it.
  EXPECT_LT(kept, 128u << 10) << "kept " << kept << " bytes";
  std::cout << "[ figure   ] kept between lines after " << longLines.size() << " lines of " << kLine
            << " bytes and 20000 parts: " << kept << " bytes\n";
}

// Part kinds: a part known not to be text keeps its deltas out of the answer until an
// update makes it text; the oldest go first past the bound; overlong ids are not kept.
TEST(OpencodeEvents, PartKinds) {
  // An update to "text" removes the entry rather than storing a second kind, which is why the size
  // is 0 further down although "r" was noted twice.
  opencodePartKinds parts;
  parts.note("r", "reasoning");
  EXPECT_TRUE(parts.notText("r"));
  parts.note("r", "text");
  EXPECT_FALSE(parts.notText("r"));
  parts.note(std::string(opencodePartKinds::kMaxIDBytes + 1, 'i'), "tool");
  EXPECT_EQ(parts.size(), 0u);
  // Adds one entry more than the table holds, so exactly the oldest, "0", has to go. A forgotten
  // part counts as text again, as the check for "0" shows.
  for (size_t i = 0; i <= opencodePartKinds::kMaxParts; ++i) parts.note(std::to_string(i), "tool");
  EXPECT_EQ(parts.size(), opencodePartKinds::kMaxParts);
  EXPECT_FALSE(parts.notText("0"));
  EXPECT_TRUE(parts.notText("1"));
  EXPECT_TRUE(parts.notText(std::to_string(opencodePartKinds::kMaxParts)));
}

// A step's token report that stands alone is the model's own count, and the event says so.
TEST(OpencodeRun, AStepsTokensAloneAreTheToolsCount) {
  fakeOpencode srv;
  // The text has two words and comes before the report, so the report covers it: the output stays
  // 2 and no words are added on top.
  srv.scripts = {{
      R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","partID":"t1","field":"text","delta":"Hello there"}})",
      R"(data: {"type":"message.part.updated","properties":{"sessionID":"{sid}","part":{"id":"s1","type":"step-finish","tokens":{"input":10,"output":2}}}})",
      R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})",
  }};
  opencodeExecutor ex(nullptr);
  eventsSink sink;
  ASSERT_TRUE(ex.Execute(Context::Background(), spec(), attached(srv), sink).ok());
  auto done = sink.last();
  ASSERT_TRUE(done.usage);
  EXPECT_EQ(done.usage->input_tokens, 10);
  EXPECT_EQ(done.usage->output_tokens, 2);
  EXPECT_EQ(done.metadata.at("usage_source"), "tool");
}

// One run over a stream that carries what a real server mixes in: comments, event names,
// sync envelopes, unknown types, extra keys and other sessions' events.
TEST(OpencodeRun, TurnsTheSessionsEventsIntoTheRun) {
  fakeOpencode srv;
  // The idle event of "other" must not end the run. Part "r1" is known as reasoning before its
  // delta comes, so "thinking" stays out of the answer. The delta inside "payload" names no
  // session and is still taken. The step's report replaces the words counted so far (3.9 is read
  // as 3), and the "!" after it adds one word, giving 4. A busy status changes nothing; the idle
  // status ends the run.
  srv.scripts = {{
      ": heartbeat",
      "",
      "event: message",
      R"(data: {"type":"server.heartbeat","properties":{}})",
      R"(data: {"type":"sync"})",
      R"(data: {"type":"session.idle","properties":{"sessionID":"other"}})",
      R"(data: {"type":"message.part.updated","properties":{"sessionID":"{sid}","part":{"id":"r1","type":"reasoning"}}})",
      R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","partID":"r1","field":"text","delta":"thinking"}})",
      R"(data: {"type":"message.part.delta","properties":{"sessionID":"other","partID":"t9","field":"text","delta":"NOT"}})",
      R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","partID":"t1","field":"text","delta":"Hello ","x":[1]}})",
      R"(data: {"payload":{"type":"message.part.delta","properties":{"partID":"t1","field":"text","delta":"world"}}})",
      R"(data: {"type":"permission.asked","properties":{"sessionID":"{sid}","id":"perm1"}})",
      R"(data: {"type":"session.next.step.ended","properties":{"sessionID":"{sid}","tokens":{"input":7,"output":3.9}}})",
      R"(data: {"type":"session.next.text.delta","properties":{"sessionID":"{sid}","part":{"text":"!"}}})",
      R"(data: {"type":"session.status","properties":{"sessionID":"{sid}","status":{"type":"busy"}}})",
      R"(data: {"type":"session.status","properties":{"sessionID":"{sid}","status":{"type":"idle"}}})",
  }};
  opencodeExecutor ex(nullptr);
  eventsSink sink;
  ASSERT_TRUE(ex.Execute(Context::Background(), spec(), attached(srv), sink).ok());
  EXPECT_EQ(sink.types(),
            (std::vector<std::string>{"start", "delta", "delta", "delta", "complete"}));
  EXPECT_EQ(sink.text(), "Hello world!");
  auto done = sink.last();
  EXPECT_EQ(done.message, "opencode sse execution complete");
  ASSERT_TRUE(done.usage);
  EXPECT_EQ(done.usage->input_tokens, 7);
  EXPECT_EQ(done.usage->output_tokens, 4);               // the step's 3, then one word
  EXPECT_EQ(done.metadata.at("usage_source"), "words");  // the step's count, words added
  srv.locked([&] {
    // Without "--title" the session is created with an empty object.
    EXPECT_EQ(srv.sessionBodies, std::vector<std::string>{"{}"});
    ASSERT_EQ(srv.prompts.size(), 1u);
    // Compared as parsed JSON, so the order of members does not matter, while an additional
    // "model" or "agent" member would still fail the test.
    EXPECT_EQ(json::parse(srv.prompts[0]),
              json::parse(R"({"parts":[{"type":"text","text":"say hi"}]})"));
    // Without "--dangerously-skip-permissions" the request is answered with "reject", and the run
    // goes on to its end.
    EXPECT_EQ(srv.replies, std::vector<std::string>{R"(perm1 {"reply":"reject"})"});
  });
  EXPECT_EQ(ex.Sessions().size(), 1u);
}

// The options go to different requests: the title to the creation of the session, model and agent
// to the prompt. The script and reply also use the other accepted shapes: the new id wrapped in
// "session", and a permission event that has "permissionID" instead of "id" and names no session.
// With the skip flag the answer is "once".
TEST(OpencodeRun, ModelAgentTitleAndPermissionsGoToTheServer) {
  fakeOpencode srv;
  srv.sessionReply = R"({"session":{"id":"ses_1"}})";
  srv.scripts = {{
      R"(data: {"type":"permission.asked","properties":{"permissionID":"p2"}})",
      R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})",
  }};
  opencodeExecutor ex(nullptr);
  eventsSink sink;
  auto profile = attached(srv, {"--model", "prov/fam/m", "--agent", "build", "--title", "T",
                                "--dangerously-skip-permissions"});
  ASSERT_TRUE(ex.Execute(Context::Background(), spec(), profile, sink).ok());
  srv.locked([&] {
    EXPECT_EQ(srv.sessionBodies, std::vector<std::string>{R"({"title":"T"})"});
    json p = json::parse(srv.prompts.at(0));
    EXPECT_EQ(p["model"], json::parse(R"({"providerID":"prov","modelID":"fam/m"})"));
    EXPECT_EQ(p["agent"], "build");
    EXPECT_EQ(srv.replies, std::vector<std::string>{R"(p2 {"reply":"once"})"});
  });
}

// Identifiers from the server stay one path segment each, whatever they hold: the server
// sees them whole (decoded) in the segment they were meant for.
TEST(OpencodeRun, IdentifiersAreEncodedInPaths) {
  {
    fakeOpencode srv;
    srv.scripts = {{
        R"(data: {"type":"permission.asked","properties":{"id":"p/../../session?q#f"}})",
        R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})",
    }};
    opencodeExecutor ex(nullptr);
    eventsSink sink;
    ASSERT_TRUE(ex.Execute(Context::Background(), spec(), attached(srv), sink).ok());
    srv.locked([&] {
      // Put into the URL as it is, the id would change the request: "?" would begin a query, "#" a
      // fragment, and ".." would climb out of the path. The recorded path is the decoded one, so a
      // correctly encoded id reads here as it was sent.
      EXPECT_THAT(srv.posts, testing::Contains("POST /permission/p/../../session?q#f/reply"))
          << testing::PrintToString(srv.posts);
    });
  }
  fakeOpencode srv;
  // The same check for the session id, which the prompt's path carries. The outcome of this run is
  // not looked at, only the path that was posted.
  srv.sessionReply = R"({"id":"s/../x?y#z"})";
  opencodeExecutor ex(nullptr);
  eventsSink sink;
  (void)ex.Execute(Context::Background(), spec(), attached(srv), sink);
  srv.locked([&] {
    EXPECT_THAT(srv.posts, testing::Contains("POST /session/s/../x?y#z/prompt_async"))
        << testing::PrintToString(srv.posts);
  });
}

// Each way a run can fail: the events it emits and the error it returns.
TEST(OpencodeRun, FailuresEndWithTheirEventAndError) {
  // `types` also shows how far a run came: "start" follows the opened stream and the created
  // session, so failures before that emit "error" alone. `eventError` and `err` differ by the "cli
  // adapter: " prefix. Both are empty in rows where the exact text is not compared.
  struct tc {
    std::string name;
    std::function<void(fakeOpencode&)> setup;
    std::vector<std::string> extraArgs;
    std::vector<std::string> types;
    std::string eventError, err;
  } cases[] = {
      {"stream refused",
       [](fakeOpencode& s) { s.sseStatus = 500; },
       {},
       {"error"},
       "opencode sse status 500: stream refused",
       "cli adapter: opencode sse status 500: stream refused"},
      {"session refused",
       [](fakeOpencode& s) {
         s.sessionStatus = 500;
         // The spaces around the body are there to be trimmed: the message ends in "status 500:
         // boom".
         s.sessionReply = "  boom ";
       },
       {},
       {"error"},
       "opencode create session: opencode create session status 500: boom",
       "cli adapter: opencode create session: opencode create session status 500: boom"},
      {"session without id",
       [](fakeOpencode& s) { s.sessionReply = R"({"title":"x"})"; },
       {},
       {"error"},
       "opencode create session: opencode create session: missing id in response",
       "cli adapter: opencode create session: opencode create session: missing id in response"},
      {"prompt refused",
       [](fakeOpencode& s) { s.promptStatus = 500; },
       {},
       {"start", "error"},
       "opencode prompt async: status 500: prompt refused",
       "cli adapter: opencode prompt async: status 500: prompt refused"},
      {"bad model",
       [](fakeOpencode&) {},
       {"--model", "nomodel"},
       {"start", "error"},
       "opencode prompt async: cli adapter: opencode model \"nomodel\" missing provider/model "
       "separator",
       "cli adapter: opencode prompt async: cli adapter: opencode model \"nomodel\" missing "
       "provider/model separator"},
      {"session error",
       [](fakeOpencode& s) {
         // The error carries both a name and a message in "data"; the message "quota" is the one
         // reported. The delta without a session id counts as this session's.
         s.scripts = {
             {R"(data: {"type":"message.part.delta","properties":{"field":"text","delta":"a"}})",
              R"(data: {"type":"session.error","properties":{"sessionID":"{sid}","error":{"name":"APIError","data":{"message":"quota"}}}})"}};
       },
       {},
       {"start", "delta", "error"},
       "quota",
       "cli adapter: opencode session error: quota"},
      {"stream cut mid-event",
       [](fakeOpencode& s) {
         // The connection breaks inside a JSON text, so the half line must not be read as an idle
         // event; the run fails with the transport's error.
         s.scripts = {
             {R"(data: {"type":"message.part.delta","properties":{"field":"text","delta":"a"}})",
              "data: {\"type\":\"session.id", "<close>"}};
       },
       {},
       {"start", "delta", "error"},
       "",
       ""},
      {"clean end without idle",
       [](fakeOpencode& s) {
         // Another session's idle event does not end the run, but an orderly end of the stream
         // does, and it counts as completion.
         s.scripts = {
             {R"(data: {"type":"session.idle","properties":{"sessionID":"other"}})", "<end>"}};
       },
       {},
       {"start", "complete"},
       "",
       ""},
      {"5 MiB data line",
       [](fakeOpencode& s) {
         // 5 MiB of padding is over the 4 MiB bound for one line. The prompt is already posted by
         // then, so the failure comes after "start".
         s.scripts = {{"data: {\"type\":\"x\",\"properties\":{\"p\":\"" +
                       std::string(5 << 20, 'x') + "\"}}"}};
       },
       {},
       {"start", "error"},
       "opencode sse scan: token too long",
       "cli adapter: opencode sse scan: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server and executor, so no session or record of one failure reaches
    // the next.
    fakeOpencode srv;
    c.setup(srv);
    opencodeExecutor ex(nullptr);
    eventsSink sink;
    Error err = ex.Execute(Context::Background(), spec(), attached(srv, c.extraArgs), sink);
    EXPECT_EQ(sink.types(), c.types);
    if (c.types.back() == "complete") {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    if (c.err.empty()) {  // a transport failure: the text is libcurl's
      EXPECT_TRUE(err.message().starts_with("cli adapter: opencode sse scan: ")) << err.message();
      EXPECT_TRUE(sink.last().error.starts_with("opencode sse scan: ")) << sink.last().error;
      continue;
    }
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(sink.last().error, c.eventError);
  }
}

TEST(OpencodeRun, UnreachableServerAndMissingSession) {
  opencodeExecutor ex(nullptr);
  eventsSink sink;
  // The attached address is on the loopback interface, where port 1 is expected to have no
  // listener, so the connection itself fails and "start" is not emitted.
  CLIProfileConf profile{.Args = std::vector<std::string>{"--attach", "http://127.0.0.1:1"},
                         .Mode = "opencode-sse"};
  Error err = ex.Execute(Context::Background(), spec(), profile, sink);
  EXPECT_TRUE(err.message().starts_with("cli adapter: opencode sse connect: ")) << err.message();
  EXPECT_EQ(sink.types(), std::vector<std::string>{"error"});

  auto req = spec("other");
  // This mode forbids a new record. The earlier run used session "s1", so nothing exists for
  // "other" and the call fails on the lookup, before any connection.
  req.session_mode = runtime::kSessionModeRequireExisting;
  EXPECT_EQ(ex.Execute(Context::Background(), req, profile, sink).message(),
            "cli adapter: no persistent session for target \"oc\" session \"other\"");
}

// An event that cannot be written ends the run with the sink's error; once the prompt is
// posted, the answer is aborted on the server too, so that it stops working for nobody.
TEST(OpencodeRun, AnUnwrittenEventEndsTheRunAndItsAnswer) {
  // The two values stand on either side of the prompt. A refused "start" ends the run before it is
  // posted, so there is nothing to abort; a refused "delta" comes after it, so the server must get
  // one abort.
  for (std::string refuse : {"start", "delta"}) {
    SCOPED_TRACE(refuse);
    fakeOpencode srv;
    srv.scripts = {
        {R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","field":"text","delta":"a"}})",
         R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","field":"text","delta":"b"}})",
         R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"},
    };
    opencodeExecutor ex(nullptr);
    eventsSink sink;
    sink.refuse = refuse;
    Error err = ex.Execute(Context::Background(), spec(), attached(srv), sink);
    EXPECT_EQ(err.message(), "not connected");
    // The refused event is also the last one: the run does not try to send an "error" or
    // "cancelled" event into a sink that has just failed, and the second delta is not emitted.
    EXPECT_EQ(sink.last().type, refuse);
    srv.locked([&] {
      EXPECT_EQ(srv.prompts.size(), refuse == "start" ? 0u : 1u);
      EXPECT_EQ(srv.aborts,
                refuse == "start" ? std::vector<std::string>{} : std::vector<std::string>{"ses_1"});
    });
  }
}

// A cancelled run aborts the OpenCode session, says why, and leaves the session usable.
TEST(OpencodeRun, CancelAbortsAndTheSessionGoesOn) {
  fakeOpencode srv;
  // The first script has no idle event for its own session, so only the cancellation can end that
  // run.
  srv.scripts = {
      {R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","field":"text","delta":"a"}})",
       R"(data: {"type":"session.idle","properties":{"sessionID":"other"}})"},
      {R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"},
  };
  opencodeExecutor ex(nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  eventsSink sink;
  // The cancel comes from inside Emit, in the middle of handling the first delta, which makes the
  // moment of cancellation the same in each execution of the test.
  sink.onDelta = [cancel = cancel] { cancel(); };
  Error err = ex.Execute(ctx, spec(), attached(srv), sink);
  EXPECT_TRUE(err.Is(runtime::ErrRunCancelled())) << err.message();
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"start", "delta", "cancelled"}));
  EXPECT_EQ(sink.last().message, "user-cancel");
  srv.locked([&] { EXPECT_EQ(srv.aborts, std::vector<std::string>{"ses_1"}); });

  // Only other sessions' events until the deadline.
  srv.locked([&] {
    srv.scripts = {{R"(data: {"type":"session.idle","properties":{"sessionID":"other"}})"}};
    return 0;
  });
  auto [tctx, tcancel] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  // A deadline gives the same error as a cancel by the user; only the message of the "cancelled"
  // event tells them apart.
  eventsSink timed;
  EXPECT_TRUE(ex.Execute(tctx, spec(), attached(srv), timed).Is(runtime::ErrRunCancelled()));
  EXPECT_EQ(timed.last().message, "timeout");
  tcancel();

  srv.locked([&] {
    srv.scripts = {{R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"}};
    return 0;
  });
  eventsSink next;
  // The 20 seconds are a safety limit: if a cancelled run had left the session blocked, this run
  // would fail instead of hanging the test.
  auto [nctx, ncancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  EXPECT_TRUE(ex.Execute(nctx, spec(), attached(srv), next).ok());
  ncancel();
  EXPECT_EQ(next.types(), (std::vector<std::string>{"start", "complete"}));
  // Three runs, of which two were cancelled, and still one creation: the OpenCode session and its
  // id outlive a cancelled run.
  srv.locked([&] { EXPECT_EQ(srv.sessionBodies.size(), 1u); });
}

// The node's own server: started once, kept over ten runs, killed and reaped on Terminate.
TEST(OpencodeServer, OneServerForTenRunsThenTerminated) {
  fakeOpencode srv;
  // This one script serves all ten runs.
  srv.scripts = {{R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"}};
  opencodeExecutor ex(nullptr);
  int pid = -1;
  for (int i = 0; i < 10; ++i) {
    eventsSink sink;
    Error err = ex.Execute(Context::Background(), spec(), owned(srv), sink);
    ASSERT_TRUE(err.ok()) << err.message();
    // Read after each run, so a server that was replaced in between would show as a changed pid.
    // Both -1 on each run would pass this comparison; the check for a pid above 0 after the loop
    // rules that out.
    int now = ex.serverPid("oc", "s1");
    if (i == 0) pid = now;
    ASSERT_EQ(now, pid);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  srv.locked([&] {
    EXPECT_EQ(srv.sessionBodies.size(), 1u);
    EXPECT_EQ(srv.prompts.size(), 10u);
  });
  EXPECT_EQ(ex.Sessions().at(0).label(), "opencode-sse:oc/s1");
  EXPECT_TRUE(*ex.Terminate(Context::Background(), "oc", "s1"));
  EXPECT_FALSE(alive(pid));  // killed and reaped
  // A second Terminate is no error. It returns false because the record is already gone.
  EXPECT_FALSE(*ex.Terminate(Context::Background(), "oc", "s1"));
}

// In this mode a line that is too long comes before the listen line. The start must get past it
// and still find the address. The second half checks that Stop, like Terminate, does not return
// before the server is reaped.
TEST(OpencodeServer, ListenLineAfterAnOverlongLineAndStopReapsIt) {
  fakeOpencode srv;
  srv.scripts = {{R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"}};
  opencodeExecutor ex(nullptr);
  eventsSink sink;
  Error err = ex.Execute(Context::Background(), spec(), owned(srv, "longline"), sink);
  ASSERT_TRUE(err.ok()) << err.message();
  int pid = ex.serverPid("oc", "s1");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(ex.Sessions().empty());
}

// A failed start returns its error without touching the sink and leaves no record, so the second
// Execute on the same executor begins a new start instead of finding a half-made session.
TEST(OpencodeServer, NoListenLineFailsWithoutEvents) {
  fakeOpencode srv;
  opencodeExecutor ex(nullptr);
  ex.listenTimeout = std::chrono::milliseconds(300);
  eventsSink sink;
  Error err = ex.Execute(Context::Background(), spec(), owned(srv, "silent"), sink);
  EXPECT_EQ(err.message(),
            "cli adapter: start opencode server: timeout waiting for opencode server listen line");
  EXPECT_TRUE(sink.types().empty());
  EXPECT_TRUE(ex.Sessions().empty());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Back to 30 seconds, far longer than the 200 ms before the cancel, so the two cannot race: the
  // error text then proves that the cancellation ended the wait and not the timeout.
  ex.listenTimeout = std::chrono::seconds(30);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  err = ex.Execute(ctx, spec(), owned(srv, "silent"), sink);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  EXPECT_EQ(err.message(), "cli adapter: start opencode server: context canceled");
}

}  // namespace
}  // namespace vumo::adapters::cli
