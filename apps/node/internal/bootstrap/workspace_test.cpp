// The run store's location and the edge event printer's lines.
#include "apps/node/internal/bootstrap/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apps/node/internal/bootstrap/edge_event.h"
#include "apps/node/internal/store/store.h"
#include "packages/observability/logger.h"

namespace vumo::bootstrap {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, removed with everything created below it.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vumo-ws-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// For "ws/../../vumo.db" the first ".." removes "ws" and the second has no parent left, so it
// stays; in "/../vumo.db" the root absorbs it.
TEST(CleanPathTest, FoldsSeparatorsDotsAndParents) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"vumo.db", "vumo.db"},
      {"/srv//vumo/./data/vumo.db", "/srv/vumo/data/vumo.db"},
      {"/srv/vumo/../other/vumo.db", "/srv/other/vumo.db"},
      {"/../vumo.db", "/vumo.db"},
      {"ws/../../vumo.db", "../vumo.db"},
      {"ws/a/..", "ws"},
      {"./", "."},
      {"//vumo.db", "/vumo.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST_F(WorkspaceTest, EmptyRootMeansTheWorkingDirectory) {
  auto dsn = storeDSN("");
  ASSERT_TRUE(dsn.ok());
  EXPECT_EQ(*dsn, "file:vumo.db?cache=shared&mode=rwc");
}

TEST_F(WorkspaceTest, RootIsCreatedWithItsParentsAndJoinedCleanly) {
  // makeDirAll gets this spelling uncleaned and recurses over it; only the returned name is
  // cleaned.
  std::string root = dir_.string() + "/a//b/./c/";
  auto dsn = storeDSN(root);
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(*dsn, "file:" + dir_.string() + "/a/b/c/vumo.db?cache=shared&mode=rwc");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masks out the permitted bits, so 0750 gives 0 while 0775 would leave 020. Equality with 0755
  // would fail under a stricter umask.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);  // never wider than 0755
  EXPECT_TRUE(storeDSN(root).ok());          // an existing root is fine
}

TEST_F(WorkspaceTest, RootUnderAPlainFileFails) {
  std::ofstream(dir_ / "file") << "x";
  // Looking up "file/sub" fails, so makeDirAll turns to its parent, finds a plain file there and
  // names that component in the error.
  auto dsn = storeDSN((dir_ / "file/sub").string());
  ASSERT_FALSE(dsn.ok());
  EXPECT_EQ(dsn.error().message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

// A root holding URI syntax must still name exactly the file it spells: SQLite would
// otherwise read "?" as parameters (mode=memory, say), "#" as a fragment and "%41" as "A".
TEST_F(WorkspaceTest, UriCharactersInTheRootAreEscaped) {
  // The directory is made under this literal name; only the URI is escaped. The "%" becomes "%25",
  // so "%41" turns into "%2541" and decodes back to "%41".
  std::string root = dir_.string() + "/w?mode=memory#x%41";
  auto dsn = storeDSN(root);
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(*dsn,
            "file:" + dir_.string() + "/w%3Fmode=memory%23x%2541/vumo.db?cache=shared&mode=rwc");

  // Opening a real store checks that SQLite decodes the name back to the same path.
  auto st = store::Store::New(*dsn, observability::NopLogger());
  ASSERT_TRUE(st.ok()) << st.error().message();
  (void)(*st)->Close();
  EXPECT_TRUE(fs::exists(root + "/vumo.db"));
  // A single entry shows that no second file or directory, such as a bare "w", appeared beside the
  // root.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(EdgeEventLineTest, DisconnectAndOtherNotices) {
  vumo::EdgeNodeEvent ev;
  ev.set_type("edge.disconnected");
  ev.set_reason("local_shutdown");
  (*ev.mutable_metadata())["transport_close_reason"] = "local_close";
  EXPECT_EQ(edgeEventLine(ev),
            "[edge-event] disconnected reason=\"local_shutdown\" "
            "transport_close_reason=\"local_close\"\n");

  (*ev.mutable_metadata())["transport_close_error"] = "read: \"EOF\"";
  // The quotes inside the value come out escaped, and the reason precedes the error because
  // edgeEventLine asks for them in that order, whatever the map's own order.
  EXPECT_EQ(edgeEventLine(ev),
            "[edge-event] disconnected reason=\"local_shutdown\" "
            "transport_close_reason=\"local_close\" transport_close_error=\"read: \\\"EOF\\\"\"\n");

  // An empty reason is still printed as a quoted empty string, unlike an empty metadata entry.
  vumo::EdgeNodeEvent other;
  other.set_type("edge.maintenance");
  other.set_reason("");
  (*other.mutable_metadata())["transport_close_reason"] = "";  // empty entries add nothing
  (*other.mutable_metadata())["note"] = "x";                   // other entries are not shown
  EXPECT_EQ(edgeEventLine(other), "[edge-event] edge.maintenance reason=\"\"\n");
}

}  // namespace
}  // namespace vumo::bootstrap
