// The archive of a deleted bot's files, read back with libarchive: names in
// walk order, types, modes, link targets, and files that vanish or change
// size while the walk runs.

#include "app/bot_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace kivo::app {
namespace {

using testing::Spit;
using testing::TempDir;
namespace fs = std::filesystem;

struct ReadEntry {
  std::string name;
  mode_t type;
  mode_t perm;
  std::string link;
  std::string data;
  bool operator==(const ReadEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadEntry& e) {
  return os << e.name << " type=" << std::oct << e.type << " perm=" << e.perm << std::dec << " link=" << e.link
            << " data=" << e.data.size() << "B";
}

std::vector<ReadEntry> ReadArchive(const std::string& bytes) {
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(e), archive_entry_filetype(e), archive_entry_perm(e),
                archive_entry_symlink(e) ? archive_entry_symlink(e) : "", ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<size_t>(n));
    out.push_back(r);
  }
  archive_read_free(a);
  return out;
}

// A tar writer into memory that calls a hook with every piece it writes (each
// header in one piece), so a test can change the tree while the walk is half-way.
struct MemoryTar {
  std::string bytes;
  std::function<void(const char* data, size_t n)> hook;
  TarWriter a{[this](std::string_view piece) {
    if (hook) hook(piece.data(), piece.size());
    bytes.append(piece);
    return Error();
  }};

  std::string Finish() {
    EXPECT_FALSE(a.Close());
    return bytes;
  }
};

TEST(BotBackupArchive, TheTreeIsWalkedInLexicalOrderWithTypesModesAndLinks) {
  TempDir dir;
  const std::string root = dir / "sessions";
  fs::create_directories(root + "/b/inner");
  Spit(root + "/a.txt", "alpha");
  Spit(root + "/b/inner/deep.txt", "deep");
  ::chmod((root + "/a.txt").c_str(), 0640);
  ::chmod((root + "/b").c_str(), 0700);
  ASSERT_EQ(::symlink("a.txt", (root + "/c-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/d-pipe").c_str(), 0600), 0);
  Spit(root + "/Z-upper", "z");  // upper case sorts first

  MemoryTar tar;
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  auto entries = ReadArchive(tar.Finish());
  const mode_t dir_perm = testing::ModeOf(root);
  std::vector<ReadEntry> want = {
      {"sessions", AE_IFDIR, dir_perm, "", ""},
      {"sessions/Z-upper", AE_IFREG, 0644, "", "z"},
      {"sessions/a.txt", AE_IFREG, 0640, "", "alpha"},
      {"sessions/b", AE_IFDIR, 0700, "", ""},
      {"sessions/b/inner", AE_IFDIR, testing::ModeOf(root + "/b/inner"), "", ""},
      {"sessions/b/inner/deep.txt", AE_IFREG, 0644, "", "deep"},
      {"sessions/c-link", AE_IFLNK, 0777, "a.txt", ""},
  };
  EXPECT_EQ(entries, want);
}

TEST(BotBackupArchive, LongNamesAndLinkTargetsAreKeptWhole) {
  TempDir dir;
  const std::string root = dir / "sessions";
  const std::string folder(120, 'f'), file(200, 'n'), target(180, 't');
  fs::create_directories(root + "/" + folder);
  Spit(root + "/" + folder + "/" + file, "long");
  ASSERT_EQ(::symlink(target.c_str(), (root + "/" + folder + "/link").c_str()), 0);
  MemoryTar tar;
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  const std::string bytes = tar.Finish();
  EXPECT_EQ(bytes.size() % 10240, 0u) << "whole tar records";
  auto entries = ReadArchive(bytes);
  std::vector<ReadEntry> want = {
      {"sessions", AE_IFDIR, testing::ModeOf(root), "", ""},
      {"sessions/" + folder, AE_IFDIR, testing::ModeOf(root + "/" + folder), "", ""},
      {"sessions/" + folder + "/link", AE_IFLNK, 0777, target, ""},
      {"sessions/" + folder + "/" + file, AE_IFREG, 0644, "", "long"},
  };
  EXPECT_EQ(entries, want);
}

TEST(BotBackupArchive, AMissingFolderAddsNothingAndACancelledWalkStops) {
  TempDir dir;
  MemoryTar tar;
  EXPECT_TRUE(ArchiveBotPath(Context::Background(), tar.a, dir / "absent", "uploads/sess-1").ok());
  fs::create_directories(dir / "present");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(ArchiveBotPath(ctx, tar.a, dir / "present", "sessions").Is(Context::ErrCanceled()));
  EXPECT_TRUE(ReadArchive(tar.Finish()).empty());
}

TEST(BotBackupArchive, FilesThatChangeDuringTheWalkKeepTheArchiveWhole) {
  TempDir dir;
  const std::string root = dir / "sessions";
  fs::create_directories(root);
  Spit(root + "/a", "first");
  Spit(root + "/b-gone", "vanishes after the listing");
  Spit(root + "/c", "stays");
  Spit(root + "/d-last", "last");

  MemoryTar tar;
  bool changed = false;
  tar.hook = [&](const char* data, size_t n) {
    // The header of "sessions/a" is written after the folder was listed.
    if (changed || n < 100 || std::strncmp(data, "sessions/a", 100) != 0) return;
    changed = true;
    fs::remove(root + "/b-gone");
  };
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  EXPECT_TRUE(changed);
  auto entries = ReadArchive(tar.Finish());
  std::vector<std::string> names;
  for (const ReadEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sessions", "sessions/a", "sessions/c", "sessions/d-last"}));
}

TEST(BotBackupArchive, AFileThatShrinksAfterItsHeaderIsPaddedToTheRecordedSize) {
  TempDir dir;
  const std::string root = dir / "sessions";
  fs::create_directories(root);
  Spit(root + "/log", "0123456789");
  Spit(root + "/next", "n");

  MemoryTar tar;
  bool cut = false;
  tar.hook = [&](const char* data, size_t n) {
    if (cut || n < 100 || std::strncmp(data, "sessions/log", 100) != 0) return;
    cut = true;
    ASSERT_EQ(::truncate((root + "/log").c_str(), 4), 0);
  };
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  ASSERT_TRUE(cut);
  auto entries = ReadArchive(tar.Finish());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "sessions/log");
  EXPECT_EQ(entries[1].data, std::string("0123") + std::string(6, '\0'));
  EXPECT_EQ(entries[2].data, "n");
}

}  // namespace
}  // namespace kivo::app
