// The node's HTTP client for adapters that talk to local servers (model servers, the
// OpenCode server): one request, its response headers, and a body read piece by piece as
// it streams in. Built on libcurl's multi interface and driven on the caller's thread.
//
// Settings every request gets: no overall time limit (the request's context is its only
// bound), redirects followed up to 10 times and only to http or https, a proxy taken
// from the usual environment variables (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY;
// never for loopback hosts), no compression.
//
// Cancellation: every wait inside `Do` and `Response::Read` polls the request context's
// descriptor together with the transfer's sockets, so ending the context aborts the
// transfer at once, not at the next byte the server sends. The error then wraps the
// context's error ("context canceled", "context deadline exceeded").
//
// Memory: a response buffers at most one pause window (64 KiB) of body beyond what the
// caller has read; libcurl is paused until the caller catches up.
//
// Thread-safety: `Do` may be called from any thread at once. A Response belongs to one
// thread at a time (REQUIRES: external synchronization).
//
//   httpclient::Request req{.method = "POST", .url = url, .body = json};
//   req.headers.emplace_back("Content-Type", "application/json");
//   auto resp = httpclient::Do(ctx, req);
//   if (!resp.ok()) return Wrap(resp.error(), "x adapter: request");
//   std::string piece;
//   while (true) {
//     Error err = (*resp)->Read(piece, 4096);
//     if (err.Is(ErrEOF())) break;  // clean end of the body
//     ...
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/line_splitter.h"
#include "packages/base/result.h"

namespace vumo::adapters::httpclient {

struct Request {
  std::string method = "GET";  // upper case: "GET", "POST", "DELETE", ...
  std::string url{};
  // Sent as given. A body without a "Content-Type" here is sent without one.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // none: no body
};

// A response whose headers have arrived. Destroying it (or `Close`) ends the transfer.
class Response {
 public:
  struct Transfer;  // the libcurl handles and the buffered body
  explicit Response(std::unique_ptr<Transfer> t);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int StatusCode() const;
  // The code and reason as the server sent them: "200 OK", "404 Not Found". A server that
  // sent no reason gets the standard one for its code.
  const std::string& Status() const;
  // The first value of the named header of the final response (the name in any case),
  // or "" when absent.
  std::string Header(std::string_view name) const;

  // Appends the next bytes of the body to `out`, at most `max`, waiting for them when
  // none are buffered. Returns ErrEOF() at the clean end of the body (nothing appended),
  // ErrUnexpectedEOF() when the server closed before the end it announced, the
  // context's error (wrapped) once the request context ends, or the transport's error.
  // After an error every later call returns the same error.
  Error Read(std::string& out, size_t max);

  // Ends the transfer; later reads return "file already closed". Idempotent.
  void Close();

 private:
  std::unique_ptr<Transfer> t_;
};

// Sends `req` and waits for the headers of the final response (after redirects), bound
// to `ctx`: the body stays bound to it as well. Fails with "<Method> \"<url>\": <cause>"
// (as in `Post "http://127.0.0.1:11434/api/chat": Couldn't connect to server`) when the
// request cannot be sent or no response arrives; the cause is the context's error when
// the context ended first. Any status, 2xx or not, is a response.
Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req);

// Reads until the end of the body or until `limit` bytes, keeping whatever was read when
// a read fails (the failure itself is dropped), without white space at either end.
std::string readLimited(Response& resp, size_t limit);

// The body split into lines as it streams: a line ends at "\r\n", "\n" or a lone "\r" (the
// line ends of server-sent events). A final line without an end still counts.
class LineReader {
 public:
  LineReader(Response& resp, size_t max_line)
      : resp_(resp),
        max_(max_line),
        split_(max_line, LineSplitter::Overlong::kStop, LineSplitter::Ends::kAlsoCR) {}
  // The next line, ErrEOF() after the last one, or the body's read error. A line longer
  // than `max_line` bytes fails with "line too long: over <max_line> bytes"; memory stays
  // within about that bound.
  Result<std::string> Next();

 private:
  Response& resp_;
  size_t max_;
  LineSplitter split_;
  std::string chunk_;  // the piece of the body split_ is reading
  Error err_;          // the body's read error, once it came
};

// The part of `url` before its path: "http://host:port" for "http://host:port/a?b".
// Exposed for the adapters' URL joining, which parses with the same rules.
struct URLParts {
  std::string scheme_host;  // "http://host:port"; empty when the text is not a URL
  std::string path;         // "" or starting with "/"
  std::string query;        // without "?"; may be empty
  bool has_query = false;
  std::string fragment;  // without "#"
  bool has_fragment = false;
};
// Splits an absolute URL ("scheme://authority/path?query#fragment") or, when
// `allow_relative`, a reference that is only a path with optional query and fragment.
// None for text that is not one of these (spaces, control characters, a bad scheme).
std::optional<URLParts> ParseURL(std::string_view text, bool allow_relative = false);

// `base` with its path (trailing "/" removed) followed by `path`, keeping the base's
// query; `base` without trailing "/" followed by `path` when it is not a URL.
std::string joinURL(std::string_view base, std::string_view path);
// As joinURL, but `requestURI` may carry a query, which replaces the base's. A request
// URI that does not parse is appended unchanged.
std::string joinURLRequestURI(std::string_view base, std::string_view requestURI);

}  // namespace vumo::adapters::httpclient
