/*
 * Runs one HTTP transfer per Response on a libcurl multi handle of its own, moved forward only
 * while a caller is inside Do or Read. Do fills a Transfer, gives libcurl its address as callback
 * data and loops in drive until the final headers are in; Read enters the same loop when its
 * buffer is empty. From inside drive, libcurl calls onHeader and onBody, which fill the state that
 * the accessors and Read look at afterwards. readLimited and LineReader sit on top of Read, while
 * the URL helpers at the end work on text alone.
 */
#include "apps/node/internal/adapters/httpclient/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "apps/node/internal/adapters/httpclient/curl_loader.h"
#include "packages/base/text.h"

namespace vumo::adapters::httpclient {
namespace {

// Must be a long: curl_easy_setopt is variadic and reads this option's argument as one.
constexpr long kMaxRedirects = 10;
// Body bytes buffered ahead of the reader before libcurl is paused.
constexpr size_t kPauseWindow = 64 * 1024;
// The longest a poll sleeps without looking at libcurl's own timers.
constexpr int kPollMs = 1000;

// Do can start on several threads at once, so call_once makes the later ones wait until the first
// has finished the global setup.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Codes not listed give "" and not null, so header() can test the first character to tell that
// there is no standard text.
const char* standardReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "Post" for "POST": the form request errors name the method in.
std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// Loopback never goes through a proxy, whatever the environment says, on top of the
// hosts the environment itself exempts.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

// libcurl holds pointers to this object and to errbuf for as long as the transfer lives, so it
// stays at one heap address; only the unique_ptr that owns it moves, from Do into the Response.
struct Response::Transfer {
  Context ctx = Context::Background();
  std::string method;
  std::string url;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Headers of the response being received; replaced at each new status line, so after a
  // redirect they are the final response's.
  int code = 0;
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headersDone = false;
  bool sawLocation = false;

  std::string body;       // received, not yet read
  size_t bodyPos = 0;     // bytes of `body` already handed out
  bool paused = false;    // the write callback asked libcurl to wait
  bool finished = false;  // the transfer ended; `result` says how
  CURLcode result = CURLE_OK;
  Error err;  // sticky: the error every later read returns

  // The order matters: the easy handle leaves the multi before either is freed, and the header
  // list goes last because libcurl uses it without copying it. The null checks cover a Do that
  // failed halfway through its setup.
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  size_t buffered() const { return body.size() - bodyPos; }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
    return size * n;
  }

  // Takes one header line per call. A status line starts a new response, an empty line ends its
  // headers, and lines without a colon are ignored.
  void header(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      headers.clear();
      sawLocation = false;
      // find gives npos when the line has no space; the min turns that into the line's length, so
      // substr yields an empty view and does not throw.
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      rest = TrimSpace(rest);
      // "HTTP/1.1 404 Not Found" leaves "404 Not Found" in rest, so the code is 404 and the reason
      // "Not Found".
      code = std::atoi(std::string(rest.substr(0, 3)).c_str());
      std::string_view reason = TrimSpace(rest.size() > 3 ? rest.substr(3) : "");
      status = reason.empty() ? fmt::format("{} {}", code, standardReason(code))
                              : fmt::format("{} {}", code, reason);
      // With neither a sent nor a standard reason, the format above would leave a trailing space:
      // "299 " becomes "299".
      if (reason.empty() && *standardReason(code) == '\0') status = std::to_string(code);
      return;
    }
    if (line.empty()) {
      // The end of one response's headers. Informational answers and redirects that
      // libcurl is about to follow are followed by another response.
      bool followed = code >= 300 && code < 400 && sawLocation;
      // A 100 or a 302 with a Location leaves this false, so Do goes on waiting. A 304 without a
      // Location is final. When the redirect limit is hit it also stays false, and Do reports the
      // transfer's error.
      if (code >= 200 && !followed) headersDone = true;
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (strcasecmp(name.c_str(), "Location") == 0) sawLocation = true;
    headers.emplace_back(std::move(name), std::move(value));
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The test comes before the append, so a piece that arrives with 65535 bytes waiting is still
    // taken whole. On a pause libcurl keeps the refused piece and delivers it again after the
    // transfer is resumed, so nothing may be stored here.
    if (t->buffered() >= kPauseWindow) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read enters drive only when everything buffered has been handed out, so the first piece
    // after that drops the old bytes here. Without this, body would grow to the size of the whole
    // response.
    if (t->bodyPos > 0 && t->bodyPos == t->body.size()) {
      t->body.clear();
      t->bodyPos = 0;
    }
    t->body.append(data, size * n);
    return size * n;
  }

  // Wraps the cause instead of only copying its text, so callers can still test the result with
  // Is(ErrCanceled()) and the like.
  Error requestError(Error cause) const {
    return Wrapf(cause, "{} {}: {}", methodTitle(method), Quote(url), cause.message());
  }

  Error transferError() const {
    // Gets its own error so that a body cut short can be told from other transport failures. For
    // the rest, errbuf is preferred because it names the details of this failure; libcurl may
    // leave it empty, and then the general text for the code is used.
    if (result == CURLE_PARTIAL_FILE) return ErrUnexpectedEOF();
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return Error::New(text);
  }

  // One round of work: lets libcurl move the transfer on, then, unless `ready` holds,
  // waits for the transfer's sockets or the context. Returns the context's error once it
  // has ended.
  template <typename Ready>
  Error drive(Ready ready) {
    while (true) {
      // Looked at before each round, so an ended context wins even over data that libcurl could
      // still deliver.
      if (ctx.Done()) return ctx.Err();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int left = 0;
      // The end of the transfer is reported only through this queue. It has to be drained before
      // ready() is asked, or a finished transfer would go unnoticed and the loop would sleep on
      // it.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready()) return {};
      // The context's descriptor is waited on next to libcurl's own sockets: when it becomes
      // readable the poll returns and the check at the top of the loop ends the wait.
      curl_waitfd ctxWait{ctx.Fd(), CURL_WAIT_POLLIN, 0};
      mc = curl_multi_poll(multi, &ctxWait, 1, kPollMs, nullptr);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    }
  }
};

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

// After Close t_ is null, and the accessors fall back to 0 or an empty string.
int Response::StatusCode() const { return t_ ? t_->code : 0; }

const std::string& Response::Status() const {
  static const std::string none;
  return t_ ? t_->status : none;
}

std::string Response::Header(std::string_view name) const {
  if (!t_) return "";
  for (const auto& [k, v] : t_->headers) {
    // name need not end in a NUL, so the lengths are compared first and the comparison is bounded
    // by them.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

Error Response::Read(std::string& out, size_t max) {
  static const Error closed = Error::New("file already closed");
  if (!t_) return closed;
  Transfer& t = *t_;
  // Buffered bytes are handed out before an error is returned, and once err is set the transfer is
  // not driven again.
  if (t.buffered() == 0 && t.err.ok()) {
    if (t.paused) {
      // Cleared before the call because curl_easy_pause may deliver the held piece through onBody
      // at once, and onBody may set the flag again.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    Error err = t.drive([&t] { return t.buffered() > 0 || t.finished; });
    if (err) {
      t.err = err;
    } else if (t.buffered() == 0) {
      // Nothing buffered and no error from drive means the transfer has finished, so its result
      // decides between a clean end and a failure.
      t.err = t.result == CURLE_OK ? ErrEOF() : t.transferError();
    }
  }
  if (t.buffered() == 0) return t.err;
  // With 10 bytes buffered and a max of 7, this call appends 7 and the next one 3, without
  // touching the network.
  size_t n = std::min(max, t.buffered());
  out.append(t.body, t.bodyPos, n);
  t.bodyPos += n;
  return {};
}

void Response::Close() { t_.reset(); }

Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req) {
  globalInit();
  auto t = std::make_unique<Response::Transfer>();
  t->ctx = ctx;
  t->method = req.method;
  t->url = req.url;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    // Asked only after a handle could not be created; an empty answer means that libcurl did load,
    // so the general text has to do. Returning here lets ~Transfer free whichever handle was made.
    std::string why = CurlLoadError();
    return t->requestError(why.empty() ? Error::New("cannot create a transfer")
                                       : Errorf("cannot create a transfer: {}", why));
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // This limits the URL as given and the next option the targets of redirects; any other scheme,
  // such as file, makes the transfer fail.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl copies string options, so the temporary may go at the end of the statement. The header
  // list below is different and has to live in the Transfer.
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
    t->headerList = curl_slist_append(t->headerList, (name + ": " + value).c_str());
  }
  // libcurl would otherwise add a form content type to a body, and ask a server to
  // confirm large bodies before sending them.
  if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
  t->headerList = curl_slist_append(t->headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  // POST through libcurl's own switch, so a 301, 302 or 303 turns it into a GET as
  // browsers do; other methods as given, with their body when there is one.
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // An absent body becomes an empty one: with POST set and no fields, libcurl would try to read
    // the body from its read callback.
    const std::string& body = req.body ? *req.body : std::string();
    // The size must be set before COPYPOSTFIELDS, which uses it to know how much to copy. Without
    // it libcurl would stop at the first NUL byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Changing the method's name alone would leave libcurl waiting for the body that a HEAD
    // response announces but does not carry.
    if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
    }
  }
  curl_multi_add_handle(t->multi, e);

  Response::Transfer& tr = *t;
  // The same round that completes the headers may already bring body bytes; they stay in the
  // buffer for the first Read. A failure after the headers is likewise left for Read to report.
  Error err = tr.drive([&tr] { return tr.headersDone || tr.finished; });
  if (err) return tr.requestError(err);
  if (!tr.headersDone) {
    // A transfer that ended without an error but also without final headers has no cause of its
    // own, so it is reported as an unexpected end.
    Error cause = tr.result == CURLE_OK ? ErrUnexpectedEOF() : tr.transferError();
    return tr.requestError(cause);
  }
  return std::make_unique<Response>(std::move(t));
}

std::string readLimited(Response& resp, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    // Each successful Read appends at least one byte, as the max passed is above 0, so the loop
    // ends. Trimming comes after the limit, so the result can be shorter than limit even when more
    // body follows.
    if (resp.Read(out, limit - out.size())) break;
  }
  return std::string(TrimSpace(out));
}

Result<std::string> LineReader::Next() {
  constexpr size_t kPiece = 64 * 1024;
  while (true) {
    // Lines already split off come first, before an overlong line or a read error is reported.
    // chunk_ is refilled only once split_ has no further line in it.
    if (auto line = split_.Next()) return std::string(*line);
    if (split_.TooLong()) return err_ = Errorf("line too long: over {} bytes", max_);
    if (err_) {
      if (err_.Is(ErrEOF())) {
        // Only a clean end turns the leftover text into a last line; after a cut or a cancelled
        // context the unfinished line is dropped and the error returned.
        if (auto last = split_.Finish()) return std::string(*last);
      }
      return err_;
    }
    chunk_.clear();
    // The error is kept and not returned here, so the next turn of the loop can first hand out
    // what split_ still holds.
    err_ = resp_.Read(chunk_, kPiece);
    split_.Feed(chunk_);
  }
}

std::optional<URLParts> ParseURL(std::string_view text, bool allow_relative) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') return std::nullopt;
  }
  URLParts parts;
  std::string_view rest = text;
  size_t sep = text.find_first_of(":/?#");
  if (sep != std::string_view::npos && sep > 0 && text[sep] == ':' &&
      text.substr(sep, 3) == "://") {
    std::string_view scheme = text.substr(0, sep);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
                        c == '.');
    }
    if (!valid) return std::nullopt;
    size_t authEnd = text.find_first_of("/?#", sep + 3);
    if (authEnd == std::string_view::npos) authEnd = text.size();
    parts.scheme_host = std::string(text.substr(0, authEnd));
    rest = text.substr(authEnd);
  } else if (!allow_relative || (!rest.empty() && rest[0] != '/')) {
    return std::nullopt;
  }
  // The fragment is cut off before the query is looked for, since it may itself contain a "?":
  // "/a#b?c" has the fragment "b?c" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  return parts;
}

namespace {

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// `base`'s path (trailing "/" removed) followed by `path`, then `query` when not empty.
std::string joinParts(std::string_view base, std::string_view path, std::string_view query) {
  // A base that parses loses its own query and fragment here; only the query passed in is put
  // back. No "/" is added before path, so callers bring their own.
  auto parts = ParseURL(base);
  std::string out = parts ? parts->scheme_host + withoutTrailingSlashes(parts->path)
                          : withoutTrailingSlashes(base);
  out.append(path);
  if (!query.empty()) out.append("?").append(query);
  return out;
}

}  // namespace

std::string joinURL(std::string_view base, std::string_view path) {
  auto parts = ParseURL(base);
  return joinParts(base, path, parts ? std::string_view(parts->query) : std::string_view());
}

std::string joinURLRequestURI(std::string_view base, std::string_view requestURI) {
  auto uri = ParseURL(requestURI, /*allow_relative=*/true);
  // An empty query is passed, so the base's query is dropped in this case too.
  if (!uri) return joinParts(base, requestURI, "");
  return joinParts(base, uri->path, uri->query);
}

}  // namespace vumo::adapters::httpclient
