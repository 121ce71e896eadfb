// Codex revival over real home trees: rollouts written below a legacy private
// home's "sessions", found, carried into the default home (hard link, or a
// copy across file systems) and the resume command pinned to their thread.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent_test_support.h"
#include "agent/codex_recovery.h"
#include "common/temp_dir.h"

namespace kivo::agent {
namespace {

using session::Session;
using testing::ReadText;
using testing::WriteText;

// Builds rollout trees in temporary folders and checks the steps of a Codex revival one by one:
// reading a thread id from a file name, adding the inline flag, finding a rollout, and migrating
// it. PrepareCodexRecovery is tested as the step that joins them and returns the changed session
// record. Rollout sets the modification times that decide which thread is newest, and inode
// numbers tell a hard link from a copy.
const char kOld[] = "11111111-2222-4333-8444-555555555555";
const char kNew[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const char kSub[] = "99999999-8888-4777-8666-555555555555";

// A rollout below home/sessions at rel, whose first line names its thread,
// modified at the given second.
std::string Rollout(const std::string& home, const std::string& rel, const std::string& thread, long mtime,
                    const std::string& threadSource = "\"cli\"") {
  // WriteText creates the missing folders. The mode 0640 differs from its default, so the
  // migration test can tell that a copy took over the bits.
  const std::string path = home + "/sessions/" + rel;
  WriteText(path,
            "{\"type\":\"session_meta\",\"payload\":{\"session_id\":\"" + thread +
                "\",\"thread_source\":" + threadSource + "}}\n{\"type\":\"turn\"}\n",
            0640);
  // Set after the write, because writing would replace it with the current time.
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(path.c_str(), times);
  return path;
}

// The time in the name is fixed, so only modification times order the files. The thread id is the
// last 36 characters before ".jsonl".
std::string Name(const std::string& thread) { return "rollout-2026-01-02T03-04-05-" + thread + ".jsonl"; }

// Gives 0 when the file cannot be read, so two missing files would compare as equal. A test that
// expects equal inodes must also check that one of the files exists.
ino_t InodeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The kind and start command are always codex; the id is what separates the built-in agents from
// custom ones in the tests below.
Session CodexRecord(const std::string& id, const std::string& home, const std::string& resume) {
  Session s;
  s.LastMode = SessionMode::kAgent;
  s.LastAgentID = id;
  s.LastAgentKind = "codex";
  s.LastAgentStartCommand = "codex";
  s.LastAgentResumeCommand = resume;
  s.LastAgentHome = home;
  return s;
}

TEST(CodexRecoveryTest, RolloutNamesAndInlineMode) {
  struct NameCase {
    std::string name, want;
  };
  // The thread id is the tail of the name, with or without ".jsonl". A tail that is no UUID, or a
  // name too short to hold one, gives empty text.
  for (const NameCase& c : std::vector<NameCase>{
           {Name(kOld), kOld},
           {"rollout-x-" + std::string(kOld), kOld},
           {"rollout-2026-01-02-not-a-uuid-at-the-end-of-name.jsonl", ""},
           {"short.jsonl", ""},
       }) {
    EXPECT_EQ(CodexThreadIDFromRolloutName(c.name), c.want) << c.name;
  }
  struct InlineCase {
    std::string in, want;
  };
  // The flag is added once, unquoted, at the end. A quoted flag already there counts as present,
  // and an empty command stays empty.
  for (const InlineCase& c : std::vector<InlineCase>{
           {"", ""},
           {"codex", "codex --no-alt-screen"},
           {"'codex' 'resume' '--last'", "'codex' 'resume' '--last' --no-alt-screen"},
           {"'codex' '--no-alt-screen'", "'codex' '--no-alt-screen'"},
       }) {
    EXPECT_EQ(EnsureCodexInlineMode(c.in), c.want) << c.in;
  }
}

TEST(CodexRecoveryTest, FindingARollout) {
  kivo::testing::TempDir dir;
  const std::string home = dir / "legacy";
  // The times rise with the day: 1000 and 2000 here, then 3000 and 4000 for the two files that a
  // search without a thread id must pass over.
  const std::string older = Rollout(home, "2026/01/01/" + Name(kOld), kOld, 1000);
  const std::string newer = Rollout(home, "2026/01/02/" + Name(kNew), kNew, 2000);
  // The newest of all is a sub-agent's thread, and one file's tail is no UUID.
  Rollout(home, "2026/01/03/" + Name(kSub), kSub, 3000, "{\"kind\":\"SubAgent\"}");
  // Its first line names kOld and it is the most recent file, yet the search for kOld below
  // returns the older file. The name decides which thread a file belongs to.
  Rollout(home, "2026/01/04/rollout-2026-01-04-not-a-thread-id-at-all-here.jsonl", kOld, 4000);

  struct FindCase {
    const char* name;
    std::string wanted, wantPath, wantThread, wantError;
  };
  // Sub-agent threads are left out only when no thread is asked for. With an empty wanted id the
  // file at 3000 is skipped and kNew at 2000 wins; asking for kSub by id returns it.
  const std::vector<FindCase> cases = {
      {"newest that is not a sub-agent's", "", newer, kNew, ""},
      {"the wanted thread", kOld, older, kOld, ""},
      {"a sub-agent's thread when asked for", kSub, home + "/sessions/2026/01/03/" + Name(kSub), kSub, ""},
      {"a thread that is not there", "00000000-0000-4000-8000-000000000000", "", "",
       "Codex session 00000000-0000-4000-8000-000000000000 not found under " + home + "/sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = FindCodexRollout(home, c.wanted);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->path, c.wantPath);
    EXPECT_EQ(found->thread_id, c.wantThread);
  }

  // An existing but empty sessions folder gives a message of its own, different from that for a
  // thread id that is not found.
  const std::string empty = dir / "empty";
  std::filesystem::create_directories(empty + "/sessions");
  auto none = FindCodexRollout(empty, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no Codex session found under " + empty + "/sessions");
  EXPECT_FALSE(FindCodexRollout(dir / "missing", "").ok()) << "a home without sessions cannot be walked";

  // The name passes as a rollout, so its first line gets decoded. The file lies directly below
  // sessions, without day folders.
  WriteText(dir / "broken/sessions/" + Name(kOld), "{not json");
  EXPECT_FALSE(FindCodexRollout(dir / "broken", "").ok()) << "an undecodable rollout ends the search";
}

TEST(CodexRecoveryTest, RevivalOfCodexRecords) {
  const std::string unpinned = "'codex' 'resume' '--last'";
  struct ReviveCase {
    const char* name;
    std::string id;
    bool legacy;
    std::string resume;
    bool targetExists;
    std::string wantResume;
    std::string wantMigrated;  // thread whose rollout must be in the default home
  };
  // In a legacy home "--last" gives way to the id of the thread found, since in the default home
  // it could mean another one. The built-in ids codex and viruz-codex also get the inline flag,
  // and the custom my-codex does not. A command already pinned to kOld keeps that thread although
  // kNew is newer.
  const std::vector<ReviveCase> cases = {
      {"default home, built-in codex", "codex", false, unpinned, false, unpinned + " --no-alt-screen", ""},
      {"default home, custom codex id", "my-codex", false, unpinned, false, unpinned, ""},
      {"legacy home, unpinned", "my-codex", true, unpinned, false,
       "'codex' 'resume' '" + std::string(kNew) + "'", kNew},
      {"legacy home, unpinned, built-in", "viruz-codex", true, unpinned, false,
       "'codex' 'resume' '" + std::string(kNew) + "' '--no-alt-screen'", kNew},
      {"legacy home, already in the default home", "my-codex", true, unpinned, true,
       "'codex' 'resume' '" + std::string(kNew) + "'", kNew},
      {"legacy home, pinned to the older thread", "my-codex", true,
       "'codex' 'resume' '" + std::string(kOld) + "'", false, "'codex' 'resume' '" + std::string(kOld) + "'", kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::testing::TempDir dir;
    const std::string legacy = dir / "kivo/sessions/tok/codex_home";
    const std::string def = dir / "home/.codex";
    Rollout(legacy, "2026/01/01/" + Name(kOld), kOld, 1000);
    Rollout(legacy, "2026/01/02/" + Name(kNew), kNew, 2000);
    // Rebuilds the path that Rollout used above: day 01 for kOld, day 02 for kNew. For cases
    // without a migration the value goes unused.
    const std::string rel = std::string("2026/01/0") + (c.wantMigrated == kOld ? "1/" : "2/") + Name(c.wantMigrated);
    if (c.targetExists) WriteText(def + "/sessions/" + rel, "kept\n");

    // The trailing slash shows that the homes are not compared as plain text: "def/" still counts
    // as the default home, and the record comes back with the path without the slash.
    auto out = PrepareCodexRecovery(CodexRecord(c.id, c.legacy ? legacy : def + "/", c.resume), def);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->LastAgentResumeCommand, c.wantResume);
    EXPECT_EQ(out->LastAgentHome, def);
    if (c.wantMigrated.empty()) {
      // A record already in the default home needs no migration, so not even the sessions folder
      // may appear.
      EXPECT_FALSE(std::filesystem::exists(def + "/sessions"));
      continue;
    }
    const std::string target = def + "/sessions/" + rel;
    if (c.targetExists) {
      EXPECT_EQ(ReadText(target), "kept\n") << "an existing file is not replaced";
    } else {
      EXPECT_EQ(InodeOf(target), InodeOf(legacy + "/sessions/" + rel)) << "hard-linked on one file system";
    }
    EXPECT_TRUE(std::filesystem::exists(legacy + "/sessions/" + rel)) << "the rollout itself stays";
  }
}

TEST(CodexRecoveryTest, RecordsThatAreNotCodexOrCannotBePrepared) {
  kivo::testing::TempDir dir;
  Session claude = CodexRecord("codex", dir / "legacy", "'claude' '--continue'");
  // The kind decides, not the id: this record still carries the id "codex", but comes back with
  // its command and home unchanged.
  claude.LastAgentKind = "claude";
  auto kept = PrepareCodexRecovery(claude, dir / "home/.codex");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->LastAgentResumeCommand, "'claude' '--continue'") << "a hand-typed Claude keeps its own options";
  EXPECT_EQ(kept->LastAgentHome, dir / "legacy");

  struct FailCase {
    const char* name;
    Session record;
    std::string defaultHome, want;
  };
  // The inline flag goes in before pinning is tried, which is why the last message quotes the
  // command with "--no-alt-screen" at its end.
  const std::vector<FailCase> cases = {
      {"no default home", CodexRecord("codex", "", "'codex' 'resume' '--last'"), "",
       "cannot resolve default Codex home"},
      {"legacy home without a rollout", CodexRecord("codex", dir / "nothing", "'codex' 'resume' '--last'"),
       dir / "home/.codex", "lstat " + (dir / "nothing/sessions")},
      {"unpinnable resume command", CodexRecord("codex", dir / "legacy2", "'codex' '-m' 'o3'"), dir / "home/.codex",
       "cannot pin Codex recovery command \"'codex' '-m' 'o3' --no-alt-screen\""},
  };
  // With a rollout in legacy2 the search has something to find, so the last case fails on its
  // command and not on a missing thread.
  Rollout(dir / "legacy2", Name(kNew), kNew, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = PrepareCodexRecovery(c.record, c.defaultHome);
    ASSERT_FALSE(out.ok());
    // A prefix test: rfind from position 0 can match only at the start. The system's own text
    // after the lstat path is left open.
    EXPECT_EQ(out.error().message().rfind(c.want, 0), 0u) << out.error().message();
  }
}

TEST(CodexRecoveryTest, MigrationCopiesAcrossFileSystemsAndRefusesPathsOutsideTheLegacyHome) {
  kivo::testing::TempDir dir;
  const std::string def = dir / "home/.codex";
  // An array and not a constant, because mkdtemp writes the chosen name over the X characters.
  char shmTemplate[] = "/dev/shm/kivo-codex-XXXXXX";
  if (::mkdtemp(shmTemplate) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  const std::string legacy = shmTemplate;
  const std::string rollout = Rollout(legacy, "2026/01/02/" + Name(kNew), kNew, 2000);
  struct stat a{}, b{};
  ::stat(legacy.c_str(), &a);
  ::stat(dir.path().c_str(), &b);
  // On one file system the hard link would succeed and the copy would go untested. The folder is
  // removed first because the skip returns from the test.
  if (a.st_dev == b.st_dev) {
    std::filesystem::remove_all(legacy);
    GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";
  }

  ASSERT_FALSE(MigrateCodexRollout(legacy, def, rollout));
  const std::string target = def + "/sessions/2026/01/02/" + Name(kNew);
  EXPECT_EQ(ReadText(target), ReadText(rollout)) << "copied whole";
  EXPECT_NE(InodeOf(target), InodeOf(rollout));
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back.
  // With 022 the file stays 0640; with 077 it would be 0600.
  EXPECT_EQ(testing::ModeOf(target), 0640u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(testing::ModeOf(def + "/sessions/2026"), 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_FALSE(MigrateCodexRollout(legacy, def, rollout)) << "a second run finds it there";

  // The sessions folder itself, a file beside it in the legacy home, and a path in another home: a
  // rollout must lie below the legacy sessions folder.
  for (const std::string& bad : {legacy + "/sessions", legacy + "/other/" + Name(kNew), def + "/sessions/x"}) {
    Error err = MigrateCodexRollout(legacy, def, bad);
    EXPECT_EQ(err.message(), "invalid legacy Codex rollout path " + bad);
  }
  // This folder lies outside dir, so it has to be removed by hand.
  std::filesystem::remove_all(legacy);
}

}  // namespace
}  // namespace kivo::agent
