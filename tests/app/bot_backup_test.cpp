// The archive of a deleted bot's files, read back with libarchive: names in
// walk order, types, modes, link targets, and files that vanish or change
// size while the walk runs.

#include "app/bot_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::Spit;
using testing::TempDir;
namespace fs = std::filesystem;

// The defaulted comparison covers all five fields, so one EXPECT_EQ on two vectors checks order,
// types, modes, links and contents together.
struct ReadEntry {
  std::string name;
  mode_t type;
  mode_t perm;
  std::string link;
  std::string data;
  bool operator==(const ReadEntry&) const = default;
};

// Lets a failed comparison print readable entries. Modes are in octal, and std::dec must come back
// before the data size, which would otherwise print in octal too.
std::ostream& operator<<(std::ostream& os, const ReadEntry& e) {
  return os << e.name << " type=" << std::oct << e.type << " perm=" << e.perm << std::dec << " link=" << e.link
            << " data=" << e.data.size() << "B";
}

std::vector<ReadEntry> ReadArchive(const std::string& bytes) {
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  // Accepts any compression libarchive knows as well as none, so the plain bytes from MemoryTar
  // can be read directly.
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  // Any status but ARCHIVE_OK ends the loop, so a damaged archive shows up as missing entries in
  // the caller's comparison.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // archive_entry_symlink gives null for anything but a link, and a std::string must not be
    // built from null. The strings are copied because the entry belongs to the reader and is
    // reused for the next header.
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
  // bytes and hook are declared before the writer whose sink uses them, so they exist first and
  // are destroyed last. The sink holds this, so a MemoryTar must stay where it was made.
  std::string bytes;
  std::function<void(const char* data, size_t n)> hook;
  TarWriter a{[this](std::string_view piece) {
    // The hook runs before the sink returns to the writer, so a change to the tree is in place
    // before the walk takes its next step.
    if (hook) hook(piece.data(), piece.size());
    bytes.append(piece);
    return Error();
  }};

  std::string Finish() {
    // Close writes the end of the archive, so bytes is complete only after it. The returned Error
    // is true on failure.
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
  // The pipe has no entry in the expected list. Opening a pipe for reading with no writer would
  // block, so the walk has to pass it by.
  ASSERT_EQ(::mkfifo((root + "/d-pipe").c_str(), 0600), 0);
  Spit(root + "/Z-upper", "z");  // upper case sorts first

  MemoryTar tar;
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  auto entries = ReadArchive(tar.Finish());
  // The root's mode depends on the umask, so it is read from the disk instead of being written
  // down here.
  const mode_t dir_perm = testing::ModeOf(root);
  // A folder comes before its contents, and these before the next sibling: b, b/inner, deep.txt,
  // then c-link. The link itself is recorded, with its target, and is not followed.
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
  // A tar header's name and link fields hold 100 bytes each. The file's path has 9 + 120 + 1 + 200
  // = 330 bytes and the target 180, so both need an extension to the plain header.
  const std::string folder(120, 'f'), file(200, 'n'), target(180, 't');
  fs::create_directories(root + "/" + folder);
  Spit(root + "/" + folder + "/" + file, "long");
  ASSERT_EQ(::symlink(target.c_str(), (root + "/" + folder + "/link").c_str()), 0);
  MemoryTar tar;
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  const std::string bytes = tar.Finish();
  // A tar record is 20 blocks of 512 bytes, which makes 10240.
  EXPECT_EQ(bytes.size() % 10240, 0u) << "whole tar records";
  auto entries = ReadArchive(bytes);
  // "link" sorts before the file name because l comes before n.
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
  // An absent folder is a success without entries, so a session that never had uploads does not
  // fail a backup.
  EXPECT_TRUE(ArchiveBotPath(Context::Background(), tar.a, dir / "absent", "uploads/sess-1").ok());
  fs::create_directories(dir / "present");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the walk begins, so not even the entry of the existing folder may be written.
  // The empty archive at the end covers both calls.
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
  // A tar header starts with the name, padded with NULs to 100 bytes. strncmp stops at the first
  // NUL, so "sessions/a" matches that name alone, and the size check keeps short pieces from being
  // read past their end.
  tar.hook = [&](const char* data, size_t n) {
    // The header of "sessions/a" is written after the folder was listed.
    if (changed || n < 100 || std::strncmp(data, "sessions/a", 100) != 0) return;
    // Makes the hook act once, and lets the test prove afterwards that the file really went during
    // the walk.
    changed = true;
    fs::remove(root + "/b-gone");
  };
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  EXPECT_TRUE(changed);
  auto entries = ReadArchive(tar.Finish());
  std::vector<std::string> names;
  for (const ReadEntry& e : entries) names.push_back(e.name);
  // The vanished file is left out without an error, and the files after it are still archived.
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
    // The header already promises 10 bytes when the file drops to 4. Six bytes must be filled in,
    // or the reader would take the following header for file data.
    ASSERT_EQ(::truncate((root + "/log").c_str(), 4), 0);
  };
  ASSERT_TRUE(ArchiveBotPath(Context::Background(), tar.a, root, "sessions").ok());
  ASSERT_TRUE(cut);
  auto entries = ReadArchive(tar.Finish());
  // The folder, the log and the file after it. Reading "next" correctly shows that the archive
  // stayed aligned.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "sessions/log");
  EXPECT_EQ(entries[1].data, std::string("0123") + std::string(6, '\0'));
  EXPECT_EQ(entries[2].data, "n");
}

// ---- backup files ------------------------------------------------------------

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code a missing folder gives an empty list instead of an exception, which the
  // polling below needs before the backup has made its folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BotBackupFiles, ABackupCutShortLeavesNoFileUnderABackupsName) {
  TempDir dir;
  auto db = store::SQLite::Open(dir / "kivo.db");
  ASSERT_TRUE(db.ok()) << db.error().message();
  // Enough session files that the walk is still running when its archive appears.
  std::mt19937 rng(11);
  // Random bytes hardly compress, so 2000 files of 2048 bytes give gzip about 4 MB of real work.
  std::string chunk(2048, '\0');
  fs::create_directories(dir / "data/sessions");
  for (int i = 0; i < 2000; ++i) {
    for (char& c : chunk) c = static_cast<char>(rng());
    Spit(dir / ("data/sessions/f" + std::to_string(i)), chunk);
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const BotConfig bot{"bot-cut", "Cut", "", "cli_cut", "secret", "ou_cut", "codex", "", ""};
  // The context is copied into the lambda, while the store, the folder and the bot are used by
  // reference and must outlive the run.
  auto running = std::async(std::launch::async, [&, ctx = ctx] {
    return BackupBot(ctx, **db, dir.path(), dir.path(), dir / "data/uploads", bot, {});
  });
  // The archive's file is there, under whatever name: the backup is half-way.
  bool archiving = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !archiving && std::chrono::steady_clock::now() < until;) {
    for (const std::string& backup : NamesIn(dir / "deleted-bots")) {
      for (const std::string& name : NamesIn(dir / ("deleted-bots/" + backup))) {
        // Matching the beginning accepts both the final name and one with a suffix for an
        // unfinished file.
        archiving = archiving || name.rfind("files.tar.gz", 0) == 0;
      }
    }
    if (!archiving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  // The run is waited for before the assertions, so the folder is no longer changing when it is
  // listed.
  BotBackupResult cut = running.get();
  ASSERT_TRUE(archiving) << "the archive never appeared";
  ASSERT_TRUE(cut.Err) << "the backup ended before it was cut short";
  EXPECT_TRUE(cut.Err.Is(Context::ErrCanceled())) << cut.Err.message();
  // The files written whole keep their names; the archive is absent.
  EXPECT_EQ(NamesIn(cut.Path), (std::vector<std::string>{"bot.json", "kivo.db"}));
  // And the folder has no backup's name: only its temporary one is there.
  const std::string name = fs::path(cut.Path).filename().string();
  EXPECT_TRUE(name.starts_with("bot-cut-") && name.ends_with(".partial")) << name;
  EXPECT_EQ(NamesIn(dir / "deleted-bots"), std::vector<std::string>{name});
  // The cut backup's folder goes with the complete files in it, since the folder never got its
  // final name.
  RemoveUnfinishedBackups(dir.path());
  EXPECT_EQ(NamesIn(dir / "deleted-bots"), std::vector<std::string>{});

  // Done again, the backup is whole under its own name and nothing else is there.
  BotBackupResult whole = BackupBot(Context::Background(), **db, dir.path(), dir.path(), dir / "data/uploads", bot, {});
  ASSERT_FALSE(whole.Err) << whole.Err.message();
  const std::string whole_name = fs::path(whole.Path).filename().string();
  EXPECT_EQ(NamesIn(dir / "deleted-bots"), std::vector<std::string>{whole_name});
  // The final name holds no dot at all, so it cannot end in ".partial".
  EXPECT_TRUE(whole_name.starts_with("bot-cut-") && whole_name.find('.') == std::string::npos) << whole_name;
  EXPECT_EQ(NamesIn(whole.Path), (std::vector<std::string>{"bot.json", "files.tar.gz", "kivo.db"}));
  EXPECT_EQ(testing::ModeOf(whole.Path), 0700u);
  EXPECT_TRUE((*db)->Close().ok());
}

TEST(BotBackupFiles, LeftoversOfAnInterruptedBackupAreRemovedAndCompleteFilesStay) {
  TempDir dir;
  const std::string root = dir / "deleted-bots";
  struct Backup {
    std::string name;
    // kept is in sorted order, as NamesIn returns it.
    std::vector<std::string> files, kept;
  } backups[] = {
      {"bot-a-1", {"bot.json", "kivo.db", "files.tar.gz.partial"}, {"bot.json", "kivo.db"}},
      {"bot-b-2", {"bot.json", "kivo.db.partial"}, {"bot.json"}},
      {"bot-c-3", {"bot.json", "kivo.db", "files.tar.gz"}, {"bot.json", "files.tar.gz", "kivo.db"}},
      {"bot-d-4", {"bot.json.partial"}, {}},
  };
  for (const Backup& b : backups) {
    fs::create_directories(root + "/" + b.name);
    for (const std::string& f : b.files) Spit(root + "/" + b.name + "/" + f, "data");
  }
  // A backup folder under its temporary name goes whole, whatever it holds.
  fs::create_directories(root + "/bot-f-6.partial/deeper");
  Spit(root + "/bot-f-6.partial/bot.json", "secret");
  Spit(root + "/bot-f-6.partial/kivo.db", "data");
  Spit(root + "/bot-f-6.partial/deeper/kivo.db.partial", "data");
  fs::create_directories(root + "/bot-g-7.partial");
  // Only what an interrupted backup writes goes: not a link, a folder in a backup or what lies outside one.
  fs::create_directories(dir / "elsewhere");
  Spit(dir / "elsewhere/kept", "kept");
  // The link's name fits the pattern for removal, but neither the link nor the folder behind it
  // may go.
  fs::create_directory_symlink(dir / "elsewhere", root + "/bot-h-8.partial");
  Spit(dir / "outside.partial", "kept");
  fs::create_directories(root + "/bot-e-5/notes.partial");
  fs::create_symlink(dir / "outside.partial", root + "/bot-e-5/link.partial");
  // Lies directly in deleted-bots as a plain file, so it belongs to no backup.
  Spit(root + "/top.partial", "kept");

  RemoveUnfinishedBackups(dir.path());
  for (const Backup& b : backups) EXPECT_EQ(NamesIn(root + "/" + b.name), b.kept) << b.name;
  EXPECT_EQ(NamesIn(root + "/bot-e-5"), (std::vector<std::string>{"link.partial", "notes.partial"}));
  EXPECT_EQ(testing::Slurp(dir / "outside.partial"), "kept");
  EXPECT_TRUE(fs::exists(root + "/top.partial"));
  EXPECT_FALSE(fs::exists(root + "/bot-f-6.partial"));
  EXPECT_FALSE(fs::exists(root + "/bot-g-7.partial"));
  EXPECT_TRUE(fs::is_symlink(root + "/bot-h-8.partial"));
  EXPECT_EQ(testing::Slurp(dir / "elsewhere/kept"), "kept");

  // No deleted-bots folder at all: nothing to do, nothing made.
  TempDir empty;
  RemoveUnfinishedBackups(empty.path());
  EXPECT_FALSE(fs::exists(empty / "deleted-bots"));
}

}  // namespace
}  // namespace kivo::app
