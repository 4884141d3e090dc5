// Where the run store lives: the data source name of the SQLite file "vumo.db", in the
// workspace root that the edge sends at registration, else in the working directory.
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::bootstrap {

// "file:vumo.db?cache=shared&mode=rwc" for an empty root. Otherwise the root is created
// with every missing parent (permission 0755) and the name is "file:", the cleaned join of
// the root and "vumo.db", then "?cache=shared&mode=rwc". The characters '?', '#' and '%' of
// the path are percent-encoded, so a root the edge sends can never add URI parameters or
// a fragment and always names the file it spells. Fails with "mkdir <dir>: <reason>".
Result<std::string> storeDSN(std::string_view workspaceRoot);

// Creates `dir` and its missing parents with permission 0755 (less the umask); existing
// directories are left as they are. Fails with "mkdir <path>: <reason>", naming the
// component that could not be made ("mkdir /srv/file: not a directory").
Error makeDirAll(const std::string& dir);

// The path lexically cleaned: repeated separators and "." elements removed, ".." folded
// into its parent where there is one; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace vumo::bootstrap
