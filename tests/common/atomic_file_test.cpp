/*
 * Exercises whole-file replacement on a real file system: what lands at the path and with which
 * mode, what becomes of links, and what is left when a write fails or its process is killed. Two
 * writers are covered, WriteFileAtomic and WriteFileAtomically, whose temporary files start with
 * different prefixes. RemoveStaleTemporaryFiles knows both prefixes and clears what a killed
 * writer left behind. Each test works in its own TempDir, and many list a folder's names
 * afterwards, so that a stray temporary file shows up as an extra name.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Directory iteration has no set order, so the names are sorted to compare with a literal list.
// Dot files are listed too, which is what makes a leftover temporary file visible.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
// result compares directly with a mode such as 0600. It uses stat, so for a link it gives the mode
// of the target.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesContentWithModeAndCreatesParents) {
  TempDir tmp;
  // The umask belongs to the whole process, so the old one is kept and put back for the tests that
  // follow.
  const mode_t old_umask = ::umask(022);
  // The rounds share one path, so the second and third also show that the new mode replaces that
  // of the existing file: 0600, then 0644, then 0640.
  for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    std::string path = tmp / "a/b/c/settings.json";
    ASSERT_TRUE(WriteFileAtomic(path, "{\"x\":1}\n", mode).ok());
    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "{\"x\":1}\n");
    // fchmod is not subject to the umask, unlike a mode passed to open.
    EXPECT_EQ(ModeOf(path), mode);
  }
  ::umask(old_umask);
  EXPECT_EQ(Names(tmp / "a/b/c"), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFileTest, AgentFilesGetPrivateFoldersAndTheirOwnTemporaryNames) {
  TempDir tmp;
  // Under 077 a mode of 0644 passed to open would come out as 0600, so finding 0644 below shows
  // that the umask had no say.
  const mode_t old_umask = ::umask(077);
  std::string path = tmp / "home/.codex/config.toml";
  ASSERT_TRUE(WriteFileAtomically(path, "a = 1\n", 0644).ok());
  EXPECT_EQ(ModeOf(path), 0644u) << "exactly the mode asked for, whatever the umask";
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomically(tmp / "x/y/route.json", "{}", 0600).ok());
  ::umask(old_umask);
  // With a umask of 022, folders made with the usual 0777 would be 0755, so 0700 is the writer's
  // own choice.
  EXPECT_EQ(ModeOf(tmp / "x"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "x/y"), 0700u);
  EXPECT_EQ(ReadFile(path).value_or(""), "a = 1\n");

  // A failed rename leaves none of its ".kivo-notify-" files behind.
  fs::create_directories(tmp / "x/y/occupied/inside");
  // The target is a folder with something in it, which a rename cannot replace. The error names
  // the temporary file, and that is how the test sees the prefix.
  Error e = WriteFileAtomically(tmp / "x/y/occupied", "data", 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("/.kivo-notify-"), std::string::npos) << e.message();
  EXPECT_EQ(Names(tmp / "x/y"), (std::vector<std::string>{"occupied", "route.json"}));

  // A linked file is written through its link.
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real/settings.json", tmp / "x/link.json");
  ASSERT_TRUE(WriteFileAtomically(tmp / "x/link.json", "{\"k\":1}", 0600).ok());
  // A rename onto the link's own path would turn it into a plain file, so the writer has to
  // resolve the link first and replace the target.
  EXPECT_TRUE(fs::is_symlink(tmp / "x/link.json"));
  EXPECT_EQ(ReadFile(tmp / "real/settings.json").value_or(""), "{\"k\":1}");
}

TEST(AtomicFileTest, ReplacesExistingContentWhole) {
  TempDir tmp;
  std::string path = tmp / "f.txt";
  // Going from 100000 bytes to 5 would leave the old tail in place if the file were overwritten
  // without being cut.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100000, 'a'), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "short", 0600).ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "short");
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600).ok());
  auto empty = ReadFile(path);
  // A fallback of "" would hide a failed read here, so success is checked before the content.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(AtomicFileTest, SymlinkChainStaysAndFinalTargetGetsContent) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directories(tmp / "links");
  ASSERT_TRUE(WriteFileAtomic(tmp / "real/settings.json", "old", 0644).ok());
  // links/first -> second (relative to links/), second -> ../real/settings.json
  fs::create_symlink("second", tmp / "links/first");
  // A relative link is resolved from the folder that holds it, so the ".." here starts from links/
  // and not from the working directory.
  fs::create_symlink("../real/settings.json", tmp / "links/second");

  ASSERT_TRUE(WriteFileAtomic(tmp / "links/first", "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "links/first"));
  EXPECT_TRUE(fs::is_symlink(tmp / "links/second"));
  EXPECT_EQ(ReadFile(tmp / "real/settings.json").value_or(""), "new");
  EXPECT_EQ(Names(tmp / "real"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(Names(tmp / "links"), (std::vector<std::string>{"first", "second"}));
}

TEST(AtomicFileTest, DanglingLinkCreatesItsTarget) {
  TempDir tmp;
  fs::create_symlink(tmp / "target.txt", tmp / "link.txt");
  // The target does not exist yet, so resolving the link must accept a missing last file instead
  // of failing on it.
  ASSERT_TRUE(WriteFileAtomic(tmp / "link.txt", "hello", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
  EXPECT_EQ(ReadFile(tmp / "target.txt").value_or(""), "hello");
}

TEST(AtomicFileTest, FailureLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::create_directories(tmp / "dir/occupied");
  fs::create_directories(tmp / "dir/occupied/inside");  // rename over a non-empty dir fails
  Error e = WriteFileAtomic(tmp / "dir/occupied", "data", 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("occupied"), std::string::npos) << e.message();
  EXPECT_EQ(Names(tmp / "dir"), std::vector<std::string>{"occupied"});
}

TEST(AtomicFileTest, LinkLoopIsAnError) {
  TempDir tmp;
  fs::create_symlink("b", tmp / "a");
  fs::create_symlink("a", tmp / "b");
  // Each link points at the other, so following them never reaches a file. The writer has to give
  // up, and leave no third name.
  Error e = WriteFileAtomic(tmp / "a", "x", 0600);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(AtomicFileTest, ParentThatIsAFileIsAnError) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "file", "x", 0600).ok());
  EXPECT_FALSE(WriteFileAtomic(tmp / "file/child", "y", 0600).ok());
}

// Sets a file's modification time (a link's own) to t.
void Touch(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The time is split into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
  // The first entry is the access time and the second the modification time.
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  // A fatal assertion returns from this helper only, so the calling test is marked failed but goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(AtomicFileTest, AStartRemovesTheWritersStaleTemporaryFilesAndNothingElse) {
  TempDir tmp;
  const auto start = std::chrono::system_clock::now();
  const auto before = start - std::chrono::hours(1), after = start + std::chrono::seconds(5);
  enum Kind { File, Folder, Link };
  // A row is removed only when everything fits: a regular file, modified before the start, named
  // with either prefix and then exactly six letters or digits. ".kivo-abc12" has five, and
  // ".kivo-ab_123" has six characters but one is an underscore.
  struct Case {
    std::string name;
    Kind kind;
    std::chrono::system_clock::time_point modified;
    bool removed;
  } cases[] = {
      {".kivo-AbC123", File, before, true},
      {".kivo-notify-x9Y8z7", File, before, true},
      {".kivo-notify", File, before, true},  // "notify" is six letters of a configuration write too
      {".kivo-q1w2e3", File, after, false},  // a write of another process, still in hand
      {".kivo-abc12", File, before, false},
      {".kivo-abc1234", File, before, false},
      {".kivo-ab_123", File, before, false},
      {".kivo-notify-abc12", File, before, false},
      {".kivo-", File, before, false},
      {"x.kivo-AbC123", File, before, false},
      {"config.local.json", File, before, false},
      {".kivo-Dir123", Folder, before, false},
      {".kivo-Lnk123", Link, before, false},
  };
  for (const Case& c : cases) {
    const std::string path = tmp / c.name;
    if (c.kind == File) std::ofstream(path) << "lark_app_secret";
    if (c.kind == Folder) fs::create_directory(path);
    if (c.kind == Link) fs::create_symlink("config.local.json", path);
    // The time is set last, because creating and writing the file would move it back to now.
    Touch(path, c.modified);
  }

  RemovedTemporaryFiles removed = RemoveStaleTemporaryFiles(tmp.path(), start);
  EXPECT_FALSE(removed.Err) << removed.Err.message();
  std::vector<std::string> want_removed, want_kept;
  // Both lists come from the same table, so every entry must turn up either among the removed
  // paths or in the folder, and never in both.
  for (const Case& c : cases) (c.removed ? want_removed : want_kept).push_back(c.name);
  std::sort(want_removed.begin(), want_removed.end());
  std::sort(want_kept.begin(), want_kept.end());
  std::vector<std::string> got_removed;
  for (const std::string& p : removed.Paths) got_removed.push_back(fs::path(p).filename().string());
  std::sort(got_removed.begin(), got_removed.end());
  EXPECT_EQ(got_removed, want_removed);
  EXPECT_EQ(Names(tmp.path()), want_kept);
  EXPECT_EQ(ReadFile(tmp / "config.local.json").value_or(""), "lark_app_secret");

  // A folder that is not there, or is a file, holds nothing to remove.
  for (const std::string& dir : {tmp / "missing", tmp / "config.local.json"}) {
    RemovedTemporaryFiles none = RemoveStaleTemporaryFiles(dir, start);
    EXPECT_FALSE(none.Err) << dir << ": " << none.Err.message();
    EXPECT_TRUE(none.Paths.empty()) << dir;
  }
}

TEST(AtomicFileTest, WhatAWriterKilledBeforeItsRenameLeftIsRemovedByTheNextStart) {
  TempDir tmp;
  for (bool integration : {false, true}) {
    SCOPED_TRACE(integration ? "integration files" : "application files");
    const std::string dir = tmp / (integration ? "sessions" : "conf");
    const std::string path = dir + "/state.json";
    ASSERT_TRUE(WriteFileAtomic(path, "{\"old\":true}", 0600).ok());
    // The child may write 4 bytes: its write of the new content gets SIGXFSZ,
    // which kills it between creating its temporary file and renaming it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit if it survives the write, so it never runs the rest of the
    // tests as a second copy of the parent.
    if (child == 0) {
      // Limits belong to a process, so setting them after the fork leaves the parent free to
      // write. The core limit of 0 keeps the kill from dropping a core file.
      const struct rlimit no_core{0, 0}, small{4, 4};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
      // These 28 bytes are well past the limit of 4, so the write cannot finish.
      const std::string secret = "{\"lark_app_secret\":\"s3cret\"}";
      (void)(integration ? WriteFileAtomically(path, secret, 0600) : WriteFileAtomic(path, secret, 0600));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean that the write went through, and there would be nothing left over
    // to test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> left = Names(dir);
    ASSERT_EQ(left.size(), 2u);
    // The names are sorted and "." comes before "s", so the temporary file is first and state.json
    // second.
    EXPECT_EQ(left[0].rfind(integration ? ".kivo-notify-" : ".kivo-", 0), 0u) << left[0];

    // The start time is taken after the child has been reaped, so its leftover counts as older.
    RemovedTemporaryFiles removed = RemoveStaleTemporaryFiles(dir, std::chrono::system_clock::now());
    EXPECT_FALSE(removed.Err) << removed.Err.message();
    EXPECT_EQ(removed.Paths, std::vector<std::string>{dir + "/" + left[0]});
    EXPECT_EQ(Names(dir), std::vector<std::string>{"state.json"});
    EXPECT_EQ(ReadFile(path).value_or(""), "{\"old\":true}");
  }
}

TEST(AtomicFileTest, MissingFileIsNotFound) {
  TempDir tmp;
  auto r = ReadFile(tmp / "missing.json");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotFound(r.error()));
  // Adding context to an error must not hide its cause, so callers can still tell a missing file
  // after wrapping.
  EXPECT_TRUE(IsNotFound(Error::Wrap("load config", r.error())));
  EXPECT_NE(r.error().message().find("missing.json"), std::string::npos);
  // A directory is an error, but not a missing file.
  auto d = ReadFile(tmp.path());
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(IsNotFound(d.error()));
}

}  // namespace
}  // namespace kivo
