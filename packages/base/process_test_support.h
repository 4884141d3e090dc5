// Helpers for tests that check what became of child processes and descriptors
// (header only; not part of the library).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <thread>

#include "packages/base/process.h"
#include "packages/base/signal.h"

namespace vumo::testing {

// True while `pid` is a live process (a zombie waiting for some other reaper counts as
// gone: it runs nothing and holds no pipe).
inline bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

inline bool GoneWithin(pid_t pid, Duration limit) {
  auto until = Clock::now() + limit;
  while (Alive(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Everything the process writes to `fd` until end of file.
inline std::string ReadAll(Process& p, int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    Result<size_t> n = p.Read(fd, buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The number of descriptors this process has open right now.
inline size_t OpenFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

}  // namespace vumo::testing
