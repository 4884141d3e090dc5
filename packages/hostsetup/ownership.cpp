#include "packages/hostsetup/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "packages/base/posix.h"

namespace vumo::hostsetup {
namespace {

Error entryError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

// getpwnam_r / getgrnam_r with a buffer that grows until the entry fits. Returns true when
// found; `err` is set for a lookup failure other than "not found".
template <typename Entry, typename Fn>
bool lookup(Fn fn, const std::string& name, Entry& entry, int& err) {
  std::vector<char> buf(4096);
  for (;;) {
    Entry* found = nullptr;
    err = fn(name.c_str(), &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The entry's strings live in `buf`; callers read only the numeric ids.
    if (found != nullptr) return true;
    if (err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) err = 0;  // not found
    return false;
  }
}

// The open directories of the walk, innermost last; closes whatever is left on any exit.
class dirStack {
 public:
  ~dirStack() {
    for (auto& f : frames_) closedir(f.dir);
  }
  struct frame {
    DIR* dir;
    std::string path;
  };
  // Takes ownership of `fd`.
  Error Push(int fd, std::string path) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      close(fd);
      return entryError("opendir", path, e);
    }
    frames_.push_back({d, std::move(path)});
    return Error();
  }
  bool empty() const { return frames_.empty(); }
  frame& top() { return frames_.back(); }
  void Pop() {
    closedir(frames_.back().dir);
    frames_.pop_back();
  }

 private:
  std::vector<frame> frames_;
};

// Gives a directory (opened with O_NOFOLLOW) to the owner and queues it for the walk.
Error takeDir(dirStack& stack, int fd, std::string path, uid_t uid, gid_t gid) {
  if (fchown(fd, uid, gid) != 0) {
    int e = errno;
    close(fd);
    return entryError("fchown", path, e);
  }
  return stack.Push(fd, std::move(path));
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Result<std::pair<uid_t, gid_t>> LookupOwner(const std::string& user, const std::string& group) {
  passwd pw{};
  int err = 0;
  if (!lookup(getpwnam_r, user, pw, err)) {
    if (err != 0) return Errorf("look up user {}: {}", user, ErrnoText(err));
    return Errorf("unknown user {}", user);
  }
  ::group gr{};
  if (!lookup(getgrnam_r, group, gr, err)) {
    if (err != 0) return Errorf("look up group {}: {}", group, ErrnoText(err));
    return Errorf("unknown group {}", group);
  }
  return std::make_pair(pw.pw_uid, gr.gr_gid);
}

Error ChownNoFollow(const std::string& path, uid_t uid, gid_t gid, bool recursive) {
  int fd = recursive ? open(path.c_str(), kDirFlags) : -1;
  if (fd < 0) {
    // Not recursive, or not a real directory (a link or a file): the entry itself only.
    if (recursive && errno != ELOOP && errno != ENOTDIR) return entryError("open", path, errno);
    if (fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return entryError("fchownat", path, errno);
    }
    return Error();
  }

  dirStack stack;
  if (Error err = takeDir(stack, fd, path, uid, gid)) return err;
  while (!stack.empty()) {
    DIR* dir = stack.top().dir;
    std::string dir_path = stack.top().path;  // copied: a push below moves the frames
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return entryError("readdir", dir_path, errno);
      stack.Pop();
      continue;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = dir_path + "/" + name;
    int parent = dirfd(dir);

    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we walked (the service may be running)
      return entryError("stat", child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      int child_fd = openat(parent, name.c_str(), kDirFlags);
      if (child_fd >= 0) {
        if (Error err = takeDir(stack, child_fd, child, uid, gid)) return err;
        continue;
      }
      if (errno == ENOENT) continue;
      // Replaced by a link or a file since the stat: handled as the entry itself below.
      if (errno != ELOOP && errno != ENOTDIR) return entryError("open", child, errno);
    }
    if (fchownat(parent, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return entryError("fchownat", child, errno);
    }
  }
  return Error();
}

}  // namespace vumo::hostsetup
