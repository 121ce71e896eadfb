#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesContentWithModeAndCreatesParents) {
  TempDir tmp;
  const mode_t old_umask = ::umask(022);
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
  const mode_t old_umask = ::umask(077);
  std::string path = tmp / "home/.codex/config.toml";
  ASSERT_TRUE(WriteFileAtomically(path, "a = 1\n", 0644).ok());
  EXPECT_EQ(ModeOf(path), 0644u) << "exactly the mode asked for, whatever the umask";
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomically(tmp / "x/y/route.json", "{}", 0600).ok());
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(tmp / "x"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "x/y"), 0700u);
  EXPECT_EQ(ReadFile(path).value_or(""), "a = 1\n");

  // A failed rename leaves none of its ".kivo-notify-" files behind.
  fs::create_directories(tmp / "x/y/occupied/inside");
  Error e = WriteFileAtomically(tmp / "x/y/occupied", "data", 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("/.kivo-notify-"), std::string::npos) << e.message();
  EXPECT_EQ(Names(tmp / "x/y"), (std::vector<std::string>{"occupied", "route.json"}));

  // A linked file is written through its link.
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real/settings.json", tmp / "x/link.json");
  ASSERT_TRUE(WriteFileAtomically(tmp / "x/link.json", "{\"k\":1}", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "x/link.json"));
  EXPECT_EQ(ReadFile(tmp / "real/settings.json").value_or(""), "{\"k\":1}");
}

TEST(AtomicFileTest, ReplacesExistingContentWhole) {
  TempDir tmp;
  std::string path = tmp / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100000, 'a'), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "short", 0600).ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "short");
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600).ok());
  auto empty = ReadFile(path);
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
  Error e = WriteFileAtomic(tmp / "a", "x", 0600);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(AtomicFileTest, ParentThatIsAFileIsAnError) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "file", "x", 0600).ok());
  EXPECT_FALSE(WriteFileAtomic(tmp / "file/child", "y", 0600).ok());
}

TEST(AtomicFileTest, MissingFileIsNotFound) {
  TempDir tmp;
  auto r = ReadFile(tmp / "missing.json");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_TRUE(IsNotFound(Error::Wrap("load config", r.error())));
  EXPECT_NE(r.error().message().find("missing.json"), std::string::npos);
  // A directory is an error, but not a missing file.
  auto d = ReadFile(tmp.path());
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(IsNotFound(d.error()));
}

}  // namespace
}  // namespace kivo
