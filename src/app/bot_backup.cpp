/*
 * Saves a bot's record, the database and session files into a private folder under deleted-bots,
 * and clears what an interrupted run left there. BackupBot writes each file, and the folder
 * itself, under a name ending in .partial and renames it once complete. File data runs from
 * ArchiveEntry through TarWriter into GzipFile and on to a descriptor that BackupBot owns; the
 * order tar close, gzip close, fsync, close, rename must hold. RemoveUnfinishedBackups tells
 * leftovers by the suffix alone, so it must not run while a backup is being written.
 */
#include "app/bot_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/config_json.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "session/unique_fd.h"
#include "store/sqlite_store.h"

namespace kivo::app {
namespace {

Error SysError(const std::string& what, int err) { return Error::New(what + ": " + std::strerror(err)); }

Error ArchiveError(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return Error::New(what + ": " + (text ? text : "archive error"));
}

Error MakeDir0700(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  // The mode create_directories gives depends on the umask, and a folder that existed before keeps
  // its own; chmod settles both cases.
  if (::chmod(dir.c_str(), 0700) != 0) return SysError("chmod " + dir, errno);
  return Error();
}

Result<std::string> RandomSuffix() {
  // Six bytes give twelve hex digits: 0x3f becomes "3f", from 0x3f >> 4 = 3 and 0x3f & 15 = 15.
  auto bytes = crypto::RandomBytes(6);
  if (!bytes) return bytes.error();
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Error WriteNewFile(const std::string& path, std::string_view data) {
  // O_EXCL refuses an existing name, so nothing is overwritten, and the mode is private from the
  // first byte on. After a failure the file may stay half written; PutInPlace removes it.
  session::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return SysError("create " + path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return SysError("sync " + path, errno);
  return Error();
}

// ENOTDIR counts too: a parent folder may have been replaced by a file in the meantime.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR; }

constexpr std::string_view kPartialSuffix = ".partial";

std::string PartialName(const std::string& path) { return path + std::string(kPartialSuffix); }

// Flushes a folder's entries (names made, renamed or removed in it).
Error SyncFolder(const std::string& dir) {
  session::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync " + dir, errno);
  return Error();
}

// Gives a whole file its own name; a file left at its temporary name is removed.
Error PutInPlace(const std::string& path, Error written) {
  const std::string partial = PartialName(path);
  // written holds the outcome of the write: an error skips the rename, and a failure of either
  // step unlinks the temporary file and is returned.
  if (!written && ::rename(partial.c_str(), path.c_str()) != 0) written = SysError("rename " + partial, errno);
  if (written) ::unlink(partial.c_str());
  return written;
}

// Names of the folder's entries, sorted; a folder that vanished has none.
Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    if (Vanished(ec.value())) return names;
    return Error::New("read " + dir + ": " + ec.message());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return Error::New("read " + dir + ": " + ec.message());
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes size bytes of fd's content: a file that shrank is padded with zeros.
Error CopyContent(TarWriter& tar, int fd, int64_t size, const std::string& path) {
  char buf[64 * 1024];
  // The header already promised size bytes, so exactly that many must follow or the next entry
  // would be misplaced; a file that grew is cut at size. With size 100000 and a file that now ends
  // at 70000, the reads give 65536, 4464 and 0 bytes, and the last 30000 bytes are written as
  // zeros.
  int64_t left = size;
  bool eof = false;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    ssize_t n = 0;
    if (!eof) {
      n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("read " + path, errno);
      }
      if (n == 0) eof = true;
    }
    if (eof) {
      std::memset(buf, 0, want);
      n = static_cast<ssize_t>(want);
    }
    if (Error err = tar.WriteData(std::string_view(buf, static_cast<size_t>(n)))) {
      return Error::Wrap("write " + path, err);
    }
    left -= n;
  }
  return Error();
}

// One entry and, for a folder, everything below it.
Error ArchiveEntry(const Context& ctx, TarWriter& tar, const std::string& path, const std::string& name) {
  if (Error err = ctx.Err()) return err;
  struct stat st{};
  // lstat describes a link itself, so a link is stored as one and the walk does not descend
  // through it. An entry that is gone by now is left out, since files may be deleted during the
  // walk.
  if (::lstat(path.c_str(), &st) != 0) {
    if (Vanished(errno)) return Error();
    return SysError("lstat " + path, errno);
  }
  TarWriter::Header h;
  h.Name = name;
  h.Perm = st.st_mode & 07777;
  h.UID = st.st_uid;
  h.GID = st.st_gid;
  h.MTime = st.st_mtime;

  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      if (Vanished(errno)) return Error();
      return SysError("readlink " + path, errno);
    }
    target.resize(static_cast<size_t>(n));
    h.Kind = TarWriter::Type::Link;
    h.LinkTarget = std::move(target);
    if (Error err = tar.WriteHeader(h)) return Error::Wrap("write " + name, err);
    return Error();
  }
  if (S_ISDIR(st.st_mode)) {
    h.Kind = TarWriter::Type::Folder;
    // The folder's own entry comes before those of its children, so unpacking in order finds the
    // parent already made.
    if (Error err = tar.WriteHeader(h)) return Error::Wrap("write " + name, err);
    auto names = SortedNames(path);
    if (!names) return names.error();
    for (const std::string& child : *names) {
      if (Error err = ArchiveEntry(ctx, tar, path + "/" + child, name + "/" + child)) return err;
    }
    return Error();
  }
  if (!S_ISREG(st.st_mode)) return Error();  // devices, pipes and sockets hold nothing to keep

  // O_NOFOLLOW makes the open fail when the path was turned into a link after the lstat, instead
  // of archiving the link's target under this name.
  session::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (Vanished(errno)) return Error();
    return SysError("open " + path, errno);
  }
  h.Kind = TarWriter::Type::File;
  h.Size = st.st_size;
  if (Error err = tar.WriteHeader(h)) return Error::Wrap("write " + name, err);
  Error copied = CopyContent(tar, fd.get(), st.st_size, path);
  // release gives up ownership so that the result of close can be reported and UniqueFd does not
  // close the descriptor a second time.
  Error closed = ::close(fd.release()) == 0 ? Error() : SysError("close " + path, errno);
  return Error::Join(copied, closed);
}

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The gzip stream of files.tar.gz: libarchive compresses the tar bytes as they come.
class GzipFile {
 public:
  // The raw format adds no framing of its own, so the output is just the gzip of the tar bytes;
  // libarchive still wants one entry header before the data. The chain stops at the first failure,
  // and as a constructor returns nothing, the error waits in OpenError, to be asked before the
  // first Write.
  GzipFile(int fd, const std::string& path) : a_(archive_write_new()), path_(path) {
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), "files.tar");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (archive_write_add_filter_gzip(a_) != ARCHIVE_OK || archive_write_set_format_raw(a_) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd) != ARCHIVE_OK || archive_write_header(a_, entry.get()) != ARCHIVE_OK) {
      openErr_ = ArchiveError(a_, "open " + path_);
    }
  }
  ~GzipFile() { archive_write_free(a_); }
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  const Error& OpenError() const { return openErr_; }
  Error Write(std::string_view bytes) {
    la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
    // A short write is an error as well, since the rest is not sent again.
    if (n < 0 || static_cast<size_t>(n) != bytes.size()) return ArchiveError(a_, "write " + path_);
    return Error();
  }
  // Ends the compressed stream.
  Error Close() { return archive_write_close(a_) == ARCHIVE_OK ? Error() : ArchiveError(a_, "close " + path_); }

 private:
  struct archive* a_;
  std::string path_;
  Error openErr_;
};

}  // namespace

Error ArchiveBotPath(const Context& ctx, TarWriter& tar, const std::string& dir, const std::string& prefix) {
  struct stat st{};
  // A session without an uploads folder adds nothing, and that is a success.
  if (::stat(dir.c_str(), &st) != 0) {
    if (Vanished(errno)) return Error();
    return SysError("stat " + dir, errno);
  }
  return ArchiveEntry(ctx, tar, dir, prefix);
}

BotBackupResult BackupBot(const Context& ctx, store::SQLite& db, const std::string& dataDir,
                          const std::string& baseDir, const std::string& uploadsDir, const BotConfig& bot,
                          const std::vector<session::Session>& sessions) {
  BotBackupResult out;
  const std::string root = dataDir + "/deleted-bots";
  if ((out.Err = MakeDir0700(root))) return out;
  // The backup is written in "<name>.partial" and takes its name only when it is
  // whole: a folder with a backup's name always holds all three files.
  std::string final_dir, dir;
  // A suffix is taken only when both names are free: lstat tests the final one, while mkdir tests
  // and claims the partial one in a single step. After eight tries without a free name the backup
  // gives up.
  for (int attempt = 0; attempt < 8 && dir.empty(); ++attempt) {
    auto suffix = RandomSuffix();
    if (!suffix) {
      out.Err = suffix.error();
      return out;
    }
    std::string candidate = root + "/" + bot.ID + "-" + *suffix;
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (::mkdir(PartialName(candidate).c_str(), 0700) == 0) {
      final_dir = candidate;
      dir = PartialName(candidate);
    } else if (errno != EEXIST) {
      out.Err = SysError("mkdir " + PartialName(candidate), errno);
      return out;
    }
  }
  if (dir.empty()) {
    out.Err = Error::New("mkdir " + root + ": no free backup name");
    return out;
  }
  // Path names the partial folder until the rename, so a failed backup still tells where its
  // remains are.
  out.Path = dir;
  const std::string record = dir + "/bot.json";
  out.Err = PutInPlace(record, WriteNewFile(PartialName(record), JsonDumpIndented(BotConfigToJson(bot))));
  if (out.Err) return out;
  const std::string db_copy = dir + "/kivo.db";
  Error copied = db.Backup(ctx, PartialName(db_copy));
  // db.Backup creates this file, so its mode is set afterwards and not at opening.
  if (!copied && ::chmod(PartialName(db_copy).c_str(), 0600) != 0) copied = SysError("chmod " + db_copy, errno);
  if ((out.Err = PutInPlace(db_copy, copied))) return out;

  const std::string tar_path = dir + "/files.tar.gz";
  int fd = ::open(PartialName(tar_path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.Err = SysError("create " + PartialName(tar_path), errno);
    return out;
  }
  Error archived, closed_tar, closed_gzip;
  {
    GzipFile gz(fd, tar_path);
    if (gz.OpenError()) {
      archived = gz.OpenError();
    } else {
      // The callback holds a reference to gz, which is declared first and therefore destroyed
      // after tar.
      TarWriter tar([&gz](std::string_view bytes) { return gz.Write(bytes); });
      archived = ArchiveBotPath(ctx, tar, baseDir + "/data/sessions", "sessions");
      for (const session::Session& s : sessions) {
        // The first failure ends the loop, but both closes below still run.
        if (archived) break;
        archived = ArchiveBotPath(ctx, tar, uploadsDir + "/" + s.ID, "uploads/" + s.ID);
      }
      // Closing the tar writer ends the archive, closing the compressor the gzip stream.
      closed_tar = tar.Close();
      closed_gzip = gz.Close();
    }
  }
  // The compressor's last bytes reach fd when it is closed, so the sync has to come after that
  // block.
  Error synced = ::fsync(fd) == 0 ? Error() : SysError("sync " + tar_path, errno);
  Error closed_file = ::close(fd) == 0 ? Error() : SysError("close " + tar_path, errno);
  // One error among the five is enough for PutInPlace to delete the archive: a failed close can
  // mean a cut file just as a failed write does.
  out.Err =
      PutInPlace(tar_path, Error::Join(std::vector<Error>{archived, closed_tar, closed_gzip, synced, closed_file}));
  if (out.Err) return out;

  // The three names are on disk before the folder takes its own, and that name before the deletion goes on.
  if ((out.Err = SyncFolder(dir))) return out;
  if (::rename(dir.c_str(), final_dir.c_str()) != 0) {
    out.Err = SysError("rename " + dir + " to " + final_dir, errno);
    return out;
  }
  out.Path = final_dir;
  out.Err = SyncFolder(root);
  return out;
}

void RemoveUnfinishedBackups(const std::string& dataDir) {
  const std::string root = dataDir + "/deleted-bots";
  auto backups = SortedNames(root);
  // A root that does not exist gives an empty list and no error, so nothing is logged before the
  // first backup.
  if (!backups) {
    log::Printf("bot backup leftovers: {}", backups.error().message());
    return;
  }
  for (const std::string& backup : *backups) {
    const std::string dir = root + "/" + backup;
    struct stat st{};
    // lstat does not follow links, so a link in this folder is left alone, as is a plain file.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (backup.ends_with(kPartialSuffix)) {
      // A partial folder goes with all its contents, even when the three files in it are whole,
      // because only the rename makes it a backup.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        log::Printf("bot backup leftovers: remove {}: {}", dir, ec.message());
      } else {
        log::Printf("bot backup leftover removed: {}", dir);
      }
      continue;
    }
    // A backup that an earlier version wrote in place may hold files under their temporary names.
    auto names = SortedNames(dir);
    if (!names) {
      log::Printf("bot backup leftovers: {}", names.error().message());
      continue;
    }
    for (const std::string& name : *names) {
      if (!name.ends_with(kPartialSuffix)) continue;
      const std::string path = dir + "/" + name;
      // Only regular files are unlinked; a folder or link that happens to carry the suffix stays.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(path.c_str()) != 0) {
        log::Printf("bot backup leftovers: remove {}: {}", path, std::strerror(errno));
      } else {
        log::Printf("bot backup leftover removed: {}", path);
      }
    }
  }
}

}  // namespace kivo::app
