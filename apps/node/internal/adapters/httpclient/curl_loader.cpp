// libcurl, loaded when the node first makes an HTTP request rather than when it starts:
// libcurl maps its whole dependency tree (TLS libraries, Kerberos, LDAP, SSH) and a node
// with no HTTP adapter configured never needs any of it. The node is not linked against
// libcurl; this file defines the libcurl functions the node calls, and each one forwards
// to the library opened on first use. When it cannot be opened every call fails the way
// libcurl itself fails to allocate (a null handle, CURLE_FAILED_INIT), and
// `CurlLoadError` says why.
#define CURL_DISABLE_TYPECHECK
#include "apps/node/internal/adapters/httpclient/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace vumo::adapters::httpclient {
namespace {

// X(name, return type, parameters): every libcurl function the node calls, but the two
// that take a variable argument list, which are forwarded by hand below.
#define VUMO_CURL_FUNCTIONS(X)                                                     \
  X(global_init, CURLcode, (long))                                                 \
  X(easy_init, CURL*, ())                                                          \
  X(easy_cleanup, void, (CURL*))                                                   \
  X(easy_pause, CURLcode, (CURL*, int))                                            \
  X(easy_perform, CURLcode, (CURL*))                                               \
  X(easy_reset, void, (CURL*))                                                     \
  X(easy_strerror, const char*, (CURLcode))                                        \
  X(multi_init, CURLM*, ())                                                        \
  X(multi_add_handle, CURLMcode, (CURLM*, CURL*))                                  \
  X(multi_remove_handle, CURLMcode, (CURLM*, CURL*))                               \
  X(multi_cleanup, CURLMcode, (CURLM*))                                            \
  X(multi_info_read, CURLMsg*, (CURLM*, int*))                                     \
  X(multi_perform, CURLMcode, (CURLM*, int*))                                      \
  X(multi_poll, CURLMcode, (CURLM*, struct curl_waitfd*, unsigned int, int, int*)) \
  X(multi_strerror, const char*, (CURLMcode))                                      \
  X(slist_append, struct curl_slist*, (struct curl_slist*, const char*))           \
  X(slist_free_all, void, (struct curl_slist*))

struct CurlApi {
#define VUMO_CURL_POINTER(name, ret, params) ret(*name) params = nullptr;
  VUMO_CURL_FUNCTIONS(VUMO_CURL_POINTER)
#undef VUMO_CURL_POINTER
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  std::string error;
};

// The soname of Debian's libcurl4 (OpenSSL flavour), the package the node depends on.
constexpr char kLibrary[] = "libcurl.so.4";

template <typename F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr && error.empty()) error = std::string(kLibrary) + ": no symbol " + name;
  return slot != nullptr;
}

CurlApi load() {
  CurlApi api;
  // Kept open for the node's life: libcurl has no way to be unloaded safely.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    api.error = why ? why : "cannot load libcurl";
    return api;
  }
  bool ok = true;
#define VUMO_CURL_RESOLVE(name, ret, params) ok &= resolve(lib, "curl_" #name, api.name, api.error);
  VUMO_CURL_FUNCTIONS(VUMO_CURL_RESOLVE)
#undef VUMO_CURL_RESOLVE
  ok &= resolve(lib, "curl_easy_setopt", api.easy_setopt, api.error);
  ok &= resolve(lib, "curl_easy_getinfo", api.easy_getinfo, api.error);
  if (!ok) return CurlApi{.error = api.error};  // all or nothing: no half-loaded library
  return api;
}

const CurlApi& curl() {
  static const CurlApi api = load();
  return api;
}

// What a call returns when libcurl could not be loaded.
template <typename R>
R failed() {
  if constexpr (std::is_same_v<R, CURLcode>) {
    return CURLE_FAILED_INIT;
  } else if constexpr (std::is_same_v<R, CURLMcode>) {
    return CURLM_INTERNAL_ERROR;
  } else if constexpr (std::is_same_v<R, const char*>) {
    return curl().error.c_str();
  } else if constexpr (!std::is_void_v<R>) {
    return nullptr;
  }
}

// Calls the loaded function in `slot`, or returns the failure when nothing was loaded.
template <typename R, typename... P, typename... A>
R call(R (*CurlApi::*slot)(P...), A... args) {
  auto f = curl().*slot;
  if (f == nullptr) return failed<R>();
  return f(args...);
}

}  // namespace

std::string CurlLoadError() { return curl().error; }

}  // namespace vumo::adapters::httpclient

using vumo::adapters::httpclient::call;
using vumo::adapters::httpclient::curl;
using vumo::adapters::httpclient::CurlApi;

extern "C" {

// Each forwarder keeps libcurl's own signature, so the node's calls need no change.
CURLcode curl_global_init(long flags) { return call(&CurlApi::global_init, flags); }
CURL* curl_easy_init(void) { return call(&CurlApi::easy_init); }
void curl_easy_cleanup(CURL* h) { call(&CurlApi::easy_cleanup, h); }
CURLcode curl_easy_pause(CURL* h, int mask) { return call(&CurlApi::easy_pause, h, mask); }
CURLcode curl_easy_perform(CURL* h) { return call(&CurlApi::easy_perform, h); }
void curl_easy_reset(CURL* h) { call(&CurlApi::easy_reset, h); }
const char* curl_easy_strerror(CURLcode code) { return call(&CurlApi::easy_strerror, code); }
CURLM* curl_multi_init(void) { return call(&CurlApi::multi_init); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return call(&CurlApi::multi_add_handle, m, h);
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return call(&CurlApi::multi_remove_handle, m, h);
}
CURLMcode curl_multi_cleanup(CURLM* m) { return call(&CurlApi::multi_cleanup, m); }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return call(&CurlApi::multi_info_read, m, left);
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return call(&CurlApi::multi_perform, m, running);
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd* extra, unsigned int n, int timeout_ms,
                          int* ret) {
  return call(&CurlApi::multi_poll, m, extra, n, timeout_ms, ret);
}
const char* curl_multi_strerror(CURLMcode code) { return call(&CurlApi::multi_strerror, code); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  return call(&CurlApi::slist_append, list, s);
}
void curl_slist_free_all(struct curl_slist* list) { call(&CurlApi::slist_free_all, list); }

// libcurl reads an option's one argument by the option's number range (a long, an object
// pointer, a function pointer, a curl_off_t, a blob pointer); so does this forwarder.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto f = curl().easy_setopt;
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = f(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = f(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = f(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto f = curl().easy_getinfo;
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = f(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

}  // extern "C"
