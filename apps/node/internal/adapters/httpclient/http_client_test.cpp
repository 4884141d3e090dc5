/*
 * Runs the HTTP client against a local TestServer, whose routes stream, cut, stall or redirect on
 * demand, and checks the URL helpers with plain tables. Each client test registers its routes,
 * starts the server and then calls Do; the bodies are read through readAll, readLimited or
 * LineReader, so Read is exercised by all three. Errors are compared by kind with Is where callers
 * rely on the kind, and by text where the client itself words the message.
 */
#include "apps/node/internal/adapters/httpclient/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/node/internal/adapters/httpclient/test_server.h"
#include "packages/base/text.h"

namespace vumo::adapters::httpclient {
namespace {

using namespace std::chrono_literals;
using End = TestServer::End;

// Reads the whole body; the error that ended it (ErrEOF() for a clean end).
std::pair<std::string, Error> readAll(Response& resp) {
  std::string out;
  while (true) {
    Error err = resp.Read(out, 7);  // small reads: pieces cross read boundaries
    // The error is returned next to the text, so a test can check both what arrived before the end
    // and how the body ended.
    if (err) return {out, err};
  }
}

TEST(HttpClientTest, StreamsAChunkedBodyAndReportsStatusAndHeaders) {
  TestServer srv;
  srv.http().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "42");
    // The 200000 bytes are about three times the 64 KiB pause window, so with a slow reader the
    // transfer has to pause and resume without losing or repeating a byte.
    srv.StreamPieces(res, {"first ", "second ", std::string(200000, 'x')}, End::kDone);
  });
  srv.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  srv.Start();

  auto resp = Do(Context::Background(), {.url = srv.URL() + "/stream"});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  EXPECT_EQ((*resp)->Status(), "200 OK");
  // The server sent "X-Answer"; the lookup in lower case checks that case is ignored.
  EXPECT_EQ((*resp)->Header("x-answer"), "42");
  EXPECT_EQ((*resp)->Header("Content-Type"), "application/x-ndjson");
  auto [body, err] = readAll(**resp);
  EXPECT_TRUE(err.Is(ErrEOF())) << err.message();
  EXPECT_EQ(body, "first second " + std::string(200000, 'x'));
  EXPECT_TRUE((*resp)->Read(body, 10).Is(ErrEOF()));  // the end stays the end

  auto missing = Do(Context::Background(), {.url = srv.URL() + "/missing"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->Status(), "404 Not Found");
  // The body is "no such thing"; a limit of 5 stops after "no su".
  EXPECT_EQ(readLimited(**missing, 5), "no su");
}

TEST(HttpClientTest, SendsMethodBodyAndOnlyTheGivenContentType) {
  TestServer srv;
  // Sends back method, content type and body with a space between them, so a content type that
  // libcurl added by itself would show in the answer.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body,
                    "text/plain");
  };
  srv.http().Post("/x", echo);
  srv.http().Delete("/x", echo);
  srv.http().Get("/x", echo);
  srv.Start();

  const struct {
    Request req;
    std::string want;
  } cases[] = {
      {{.method = "POST",
        .url = srv.URL() + "/x",
        .headers = {{"Content-Type", "application/json"}},
        .body = "{\"a\":1}"},
       "POST application/json {\"a\":1}"},
      {{.method = "POST", .url = srv.URL() + "/x"}, "POST"},
      {{.method = "DELETE", .url = srv.URL() + "/x", .body = "{}"}, "DELETE  {}"},
      {{.method = "GET", .url = srv.URL() + "/x"}, "GET"},
  };
  // readLimited trims the ends, so an echo of "POST" and two spaces compares equal to "POST". In
  // "DELETE  {}" the two spaces stay, with the empty content type between them.
  for (const auto& c : cases) {
    auto resp = Do(Context::Background(), c.req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(readLimited(**resp, 1 << 20), c.want);
  }
}

TEST(HttpClientTest, FollowsRedirectsUpToTen) {
  TestServer srv;
  srv.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // /hop/n redirects to /hop/n-1, so n is the number of redirects needed to reach the page that
    // answers "arrived".
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    }
  });
  srv.http().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/hop/0", 307);
  });
  // Shares its path with the GET route for /hop/0: had the redirect turned the request into a GET,
  // the answer would be "arrived" and not "posted b".
  srv.http().Post(R"(/hop/0)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("posted " + req.body, "text/plain");
  });
  srv.Start();

  // Ten redirects are exactly the limit; /hop/11 needs one more and fails.
  auto ten = Do(Context::Background(), {.url = srv.URL() + "/hop/10"});
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ((*ten)->StatusCode(), 200);
  EXPECT_EQ(readLimited(**ten, 100), "arrived");

  auto eleven = Do(Context::Background(), {.url = srv.URL() + "/hop/11"});
  ASSERT_FALSE(eleven.ok());
  // The wording comes from libcurl, so only the word "redirect" is looked for.
  EXPECT_NE(eleven.error().message().find("redirect"), std::string::npos)
      << eleven.error().message();

  // 307 repeats the method and the body.
  auto moved =
      Do(Context::Background(), {.method = "POST", .url = srv.URL() + "/moved", .body = "b"});
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(readLimited(**moved, 100), "posted b");
}

TEST(HttpClientTest, EndsOfTheBody) {
  TestServer srv;
  srv.http().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    srv.StreamPieces(res, {"partial"}, End::kCut);
  });
  srv.http().Get("/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  srv.Start();

  auto cut = Do(Context::Background(), {.url = srv.URL() + "/cut"});
  // Do succeeds although the body is broken off later: the headers arrived whole, and the cut
  // shows only when the body is read.
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  auto [body, err] = readAll(**cut);
  EXPECT_EQ(body, "partial");
  EXPECT_TRUE(err.Is(ErrUnexpectedEOF())) << err.message();

  auto empty = Do(Context::Background(), {.url = srv.URL() + "/empty"});
  // A 500 is a response like any other and not an error of Do.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->Status(), "500 Internal Server Error");
  EXPECT_EQ(readLimited(**empty, 100), "");

  (*empty)->Close();
  std::string out;
  EXPECT_EQ((*empty)->Read(out, 1).message(), "file already closed");
}

// Cancelling wakes a transfer that waits on a silent server, before the headers and in
// the middle of the body.
TEST(HttpClientTest, CancelAbortsAWaitingTransferAtOnce) {
  TestServer srv;
  Signal arrived;  // the silent request reached the server
  srv.http().Get("/silent", [&](const httplib::Request&, httplib::Response&) {
    // Raised from inside the handler, so the cancel comes when the request has been sent and the
    // client is waiting for headers.
    arrived.Raise();
    srv.Stall();
  });
  srv.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    srv.StreamPieces(res, {"some"}, End::kStall);
  });
  srv.Start();

  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Do blocks this thread, so the cancel has to come from another one. If the request does not
    // arrive within 30 seconds, cancel still runs and lets Do return; the Raised check below then
    // fails. The jthread joins at the end of the block, before the things it refers to go away.
    std::jthread canceller([&cancel, &arrived] {
      (void)arrived.WaitFor(30s);
      cancel();
    });
    auto resp = Do(ctx, {.url = srv.URL() + "/silent"});
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(arrived.Raised());
    EXPECT_TRUE(resp.error().Is(ErrCanceled()));
    EXPECT_EQ(resp.error().message(), "Get " + Quote(srv.URL() + "/silent") + ": context canceled");
  }
  // A time limit that passed before the headers came tells nothing about the body: that
  // try is made again with twice the time.
  for (Duration limit = 300ms;; limit *= 2) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto resp = Do(ctx, {.url = srv.URL() + "/stall"});
    // The limit grows from 300ms to 600ms and so on up to 19.2s, which is still under 20s and is
    // retried once more with 38.4s. A timeout on that last try fails the test instead of looping
    // on.
    if (!resp.ok() && resp.error().Is(ErrDeadlineExceeded()) && limit < 20s) continue;
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // The same deadline is still running, so after "some" the read waits on the stalled server
    // until it passes.
    auto [body, err] = readAll(**resp);
    EXPECT_EQ(body, "some");
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.message();
    cancel();
    break;
  }
}

TEST(HttpClientTest, TransportFailureNamesMethodAndURL) {
  TestServer srv;
  srv.Start();
  // Taken while the server is running, so the URL carries a port that was really in use before
  // Stop.
  const std::string url = srv.URL() + "/x";
  srv.Stop();  // nothing listens there any more

  auto resp = Do(Context::Background(), {.method = "POST", .url = url, .body = "{}"});
  ASSERT_FALSE(resp.ok());
  // rfind from position 0 tests for a prefix; what follows it is libcurl's own text and is left
  // open.
  EXPECT_EQ(resp.error().message().rfind("Post " + Quote(url) + ": ", 0), 0u)
      << resp.error().message();

  // The client allows only http and https, so this fails without a server being involved.
  auto bad = Do(Context::Background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad.ok());
}

TEST(HttpClientTest, LineReaderSplitsLinesAndBoundsThem) {
  TestServer srv;
  srv.http().Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    // The pieces break inside "two" and "three", so lines have to be put together across reads.
    // The double "\n" gives an empty line, and "three" has no line end at all.
    srv.StreamPieces(res, {"one\r\ntw", "o\n\nthr", "ee"}, End::kDone);
  });
  // Server-sent events may end lines with a lone CR; a CRLF split between two pieces is
  // still one line end.
  srv.http().Get("/cr", [&](const httplib::Request&, httplib::Response& res) {
    // The "\r" after b and the "\n" before c are one line end cut in two. The "\r\r" after c, by
    // contrast, is two ends with an empty line between them.
    srv.StreamPieces(res, {"a\rb\r", "\nc\r\rd\r"}, End::kDone);
  });
  srv.http().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    // With a bound of 8, the first line fits exactly and the second is one byte over.
    srv.StreamPieces(res, {"12345678\n", "123456789\n"}, End::kDone);
  });
  srv.Start();

  auto resp = Do(Context::Background(), {.url = srv.URL() + "/lines"});
  ASSERT_TRUE(resp.ok());
  LineReader lines(**resp, 100);
  std::vector<std::string> got;
  // Declared outside the loop because the value that ends it carries the error checked afterwards.
  Result<std::string> line = lines.Next();
  for (; line.ok(); line = lines.Next()) got.push_back(*line);
  EXPECT_TRUE(line.error().Is(ErrEOF()));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));

  auto crResp = Do(Context::Background(), {.url = srv.URL() + "/cr"});
  ASSERT_TRUE(crResp.ok());
  LineReader crLines(**crResp, 100);
  got.clear();
  for (line = crLines.Next(); line.ok(); line = crLines.Next()) got.push_back(*line);
  EXPECT_TRUE(line.error().Is(ErrEOF()));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "", "d"}));

  auto longResp = Do(Context::Background(), {.url = srv.URL() + "/long"});
  ASSERT_TRUE(longResp.ok());
  LineReader bounded(**longResp, 8);
  EXPECT_EQ(*bounded.Next(), "12345678");
  // The line before the overlong one was still delivered; the failure comes only when its turn is
  // reached.
  Result<std::string> tooLong = bounded.Next();
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "line too long: over 8 bytes");
}

TEST(ParseURLTest, SplitsAbsoluteAndRelativeReferences) {
  // Rows that must be rejected leave out the expected parts, which are not compared when there is
  // no result.
  const struct {
    std::string in;
    bool relative = false;
    bool ok = false;
    std::string scheme_host{}, path{}, query{};
  } cases[] = {
      {"http://127.0.0.1:11434", false, true, "http://127.0.0.1:11434", "", ""},
      {"https://h/base/?k=v#f", false, true, "https://h", "/base/", "k=v"},
      {"127.0.0.1:11434", false, false},
      {"http://h/a b", false, false},
      {"/api/tags?x=http://y", true, true, "", "/api/tags", "x=http://y"},
      {"api/tags", true, false},
      {"/api/\x01", true, false},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in, c.relative);
    // Has to stop the test on a mismatch: the checks below read the result, which must exist by
    // then.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->scheme_host, c.scheme_host) << c.in;
    EXPECT_EQ(got->path, c.path) << c.in;
    EXPECT_EQ(got->query, c.query) << c.in;
  }
}

TEST(JoinURLTest, AppendsToTheBasePath) {
  const struct {
    std::string base, path, want;
    bool requestURI = false;
  } cases[] = {
      {"http://127.0.0.1:11434", "/api/chat", "http://127.0.0.1:11434/api/chat"},
      {"http://h/prefix//?k=v", "/api/chat", "http://h/prefix/api/chat?k=v"},
      {"not a url//", "/api/chat", "not a url/api/chat"},
      {"http://h/p?k=v", "/api/show?name=x", "http://h/p/api/show?name=x", true},
      {"http://h/?k=v", "/api/tags", "http://h/api/tags", true},  // the URI's query replaces
  };
  for (const auto& c : cases) {
    // The flag picks the function. With "?k=v" on the base, joinURL keeps it, while
    // joinURLRequestURI drops it even when the request URI has no query. "not a url//" holds
    // spaces, so it does not parse and only loses its trailing slashes.
    EXPECT_EQ(c.requestURI ? joinURLRequestURI(c.base, c.path) : joinURL(c.base, c.path), c.want)
        << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace vumo::adapters::httpclient
