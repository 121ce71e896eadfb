#pragma once
// The backup a bot leaves behind when it is deleted: a folder of its own under
// deleted-bots/ with the bot's record (bot.json), a copy of its database
// (kivo.db) and a gzip-compressed tar of its session files and uploads
// (files.tar.gz). libarchive stays inside the .cpp file.
//
// The folder is written under a temporary name (its own name and ".partial"),
// and so is each file in it; each takes its own name once it is whole, the
// folder last. Whatever ends the process, a folder with a backup's name holds
// the whole backup, and a file of a backup is complete or absent.

#include <string>
#include <vector>

#include "app/config.h"
#include "app/tar_writer.h"
#include "common/context.h"
#include "common/error.h"
#include "session/session.h"

namespace kivo::store {
class SQLite;
}

namespace kivo::app {

struct BotBackupResult {
  // Set as soon as the folder exists, also with an error: its temporary name
  // until the backup is whole, then its own.
  std::string Path;
  Error Err;
};

// dataDir is the instance directory; baseDir holds the bot's data/sessions;
// uploadsDir the bot's uploads, one folder per session id (each id already
// checked to be safe as one path element).
BotBackupResult BackupBot(const Context& ctx, store::SQLite& db, const std::string& dataDir,
                          const std::string& baseDir, const std::string& uploadsDir, const BotConfig& bot,
                          const std::vector<session::Session>& sessions);

// Removes what interrupted or failed backups left under dataDir/deleted-bots:
// every folder under its temporary name, with what it holds, and in a backup
// folder the files under their temporary names (an earlier version wrote its
// backups in place); every complete backup and file stays. Nothing may be
// writing a backup meanwhile. Failures are logged, not returned: a leftover is
// never taken for a backup anyway.
void RemoveUnfinishedBackups(const std::string& dataDir);

// Adds the tree at dir to the tar writer under prefix, the folder itself first
// and then in lexical order. A missing dir adds nothing. Links keep their
// target, files other than regular ones, folders and links are left out. An
// entry that vanished after the walk listed it is skipped; a file whose size
// changed is written at the size its header recorded (cut, or padded with
// zeros), since the sessions may still be writing.
// Entries are named by prefix and the path below dir ("sessions",
// "sessions/a.txt"), a folder's name without a trailing "/".
Error ArchiveBotPath(const Context& ctx, TarWriter& tar, const std::string& dir, const std::string& prefix);

}  // namespace kivo::app
