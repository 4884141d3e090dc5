// The ownership hand-over against real files. Giving files away needs root, so the
// hand-over cases run only as root (as CI does); the lookups run everywhere.
#include "packages/hostsetup/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vumo::hostsetup {
namespace {

namespace fs = std::filesystem;

// The two ids differ from each other and from root's 0, so a swapped uid and gid, or an entry left
// with root, fails the comparison. The kernel takes bare numbers, so no such account has to exist.
constexpr uid_t kUid = 4242;
constexpr gid_t kGid = 4243;

struct owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const owner&) const = default;
};

// Uses lstat so that a link reports its own owner. With stat, "to-secret" would show the 0:0 of
// its target and "dangling" would fail outright.
owner ownerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid};
}

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    std::string tmpl = (fs::temp_directory_path() / "vumo-ownership-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once mkdtemp has filled in the X's. TearDown also runs after a skip or a failed
    // SetUp, and the empty path then tells it there is nothing to remove.
    root_ = tmpl;
    // What the service user must never get: a file and a folder outside its data.
    fs::create_directories(root_ / "outside/inner");
    std::ofstream(root_ / "outside/secret") << "root's\n";
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The fixture is built as root, so 0:0 means untouched. "outside" reveals a followed link, the
  // two entries below it a walk that went through one.
  void ExpectOutsideUntouched() {
    for (const char* p : {"outside", "outside/secret", "outside/inner"}) {
      EXPECT_EQ(ownerOf(root_ / p), (owner{0, 0})) << p;
    }
  }

  fs::path root_;
};

TEST_F(OwnershipTest, RecursiveHandOverTakesLinksThemselvesAndNeverTheirTargets) {
  fs::path data = root_ / "data";
  fs::create_directories(data / "sub/deeper");
  std::ofstream(data / "file") << "x";
  std::ofstream(data / "sub/deeper/file") << "x";
  fs::create_symlink(root_ / "outside/secret", data / "to-secret");
  fs::create_symlink(root_ / "outside", data / "sub/to-outside");
  // A chown that followed this link would fail with ENOENT, so the hand-over's success is itself
  // part of the check.
  fs::create_symlink(root_ / "missing", data / "dangling");
  ASSERT_EQ(mkfifo((data / "fifo").c_str(), 0600), 0);  // never opened, so never blocks

  ASSERT_FALSE(ChownNoFollow(data, kUid, kGid, true));
  // The empty name gives the data directory itself.
  for (const char* p : {"", "file", "sub", "sub/deeper", "sub/deeper/file", "to-secret",
                        "sub/to-outside", "dangling", "fifo"}) {
    EXPECT_EQ(ownerOf(data / p), (owner{kUid, kGid})) << p;
  }
  ExpectOutsideUntouched();
}

TEST_F(OwnershipTest, LinkGivenAsThePathIsTakenItselfAndNotEntered) {
  fs::create_symlink(root_ / "outside", root_ / "data");
  // Recursive on purpose: entering the link would reach "outside/inner" and "outside/secret".
  ASSERT_FALSE(ChownNoFollow(root_ / "data", kUid, kGid, true));
  fs::create_symlink(root_ / "outside/secret", root_ / "node.yaml");
  ASSERT_FALSE(ChownNoFollow(root_ / "node.yaml", kUid, kGid, false));

  EXPECT_EQ(ownerOf(root_ / "data"), (owner{kUid, kGid}));
  EXPECT_EQ(ownerOf(root_ / "node.yaml"), (owner{kUid, kGid}));
  ExpectOutsideUntouched();
}

TEST_F(OwnershipTest, MissingPathNamesTheEntry) {
  std::string missing = (root_ / "nothing").string();
  // In a recursive call the missing path is reported by the open step, hence "open" rather than
  // "fchownat".
  EXPECT_EQ(ChownNoFollow(missing, kUid, kGid, true).message(),
            "open " + missing + ": no such file or directory");
}

TEST(LookupOwnerTest, FindsIdsAndNamesWhatIsMissing) {
  Result<std::pair<uid_t, gid_t>> ids = LookupOwner("root", "root");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(ids->first, 0u);
  EXPECT_EQ(ids->second, 0u);
  // Each failing call pairs one unknown name with a known one, so the message can only come from
  // that lookup.
  EXPECT_EQ(LookupOwner("vumo-no-such-user", "root").error().message(),
            "unknown user vumo-no-such-user");
  EXPECT_EQ(LookupOwner("root", "vumo-no-such-group").error().message(),
            "unknown group vumo-no-such-group");
}

}  // namespace
}  // namespace vumo::hostsetup
