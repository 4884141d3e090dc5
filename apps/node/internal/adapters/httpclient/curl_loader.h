// The node loads libcurl when it first makes an HTTP request, not at start (see
// curl_loader.cpp): a node without HTTP adapters never maps it.
#pragma once

#include <string>

namespace vumo::adapters::httpclient {

// Why libcurl could not be loaded ("libcurl.so.4: cannot open shared object file: ..."),
// or empty once it is loaded. Loads it when nothing has tried yet.
std::string CurlLoadError();

}  // namespace vumo::adapters::httpclient
