#include "apps/node/internal/bootstrap/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vumo::bootstrap {

namespace {

constexpr std::string_view kDSNParams = "?cache=shared&mode=rwc";

// The operating system's text for `errnum`, in the lower-case form the node's messages
// use ("not a directory", "permission denied").
std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error mkdirError(const std::string& path, int errnum) {
  return Errorf("mkdir {}: {}", path, errnoText(errnum));
}

// SQLite reads "?" as the start of the parameters and "#" as the fragment of a file URI,
// and decodes "%HH" in the path: these three are written as escapes.
std::string escapeURIPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case '%':
        out += "%25";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // "/.." is "/"
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Error makeDirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return mkdirError(dir, ENOTDIR);
  }
  // Parents first, from the outermost missing one.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int errnum = errno;
    // Made meanwhile by someone else: fine when it is a directory.
    if (errnum == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return mkdirError(path, errnum);
  }
  return Error();
}

Result<std::string> storeDSN(std::string_view workspaceRoot) {
  if (workspaceRoot.empty()) return "file:vumo.db" + std::string(kDSNParams);
  if (Error err = makeDirAll(std::string(workspaceRoot))) return err;
  std::string path = cleanPath(std::string(workspaceRoot) + "/vumo.db");
  return "file:" + escapeURIPath(path) + std::string(kDSNParams);
}

}  // namespace vumo::bootstrap
