/*
 * Replaces files whole by filling a temporary file in the target's folder and renaming it over the
 * target, with the reading, folder creation and clean-up that go with it. Both public writers
 * share one routine and differ in temporary prefix and folder mode. Its order matters: links are
 * resolved first, the content is flushed before the rename and the folder after it. The clean-up
 * knows leftovers by the same prefixes and suffix length, so names and clean-up must change
 * together.
 */
#include "common/atomic_file.h"

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace kivo {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

Error SysError(const std::string& what, const std::string& path, int e) {
  // ENOENT carries ErrNotFound as its cause, so IsNotFound can recognise it while the message
  // keeps the system's wording.
  Error base = e == ENOENT ? ErrNotFound() : Error::New(ErrnoText(e));
  if (e == ENOENT) {
    return Error::WithCause(what + " " + path + ": " + ErrnoText(e), base);
  }
  return Error::Wrap(what + " " + path, base);
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows a chain of symbolic links to the file they finally name; a missing
// final target is fine (it will be created), a loop is an error.
Result<std::string> ResolveLinks(const std::string& path) {
  std::string cur = path;
  // The bound is what ends a loop of links; a chain of 40 links is turned down as well.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return SysError("stat", cur, errno);
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return SysError("read link", cur, errno);
    // readlink adds no terminating zero, so its count is the length of the target.
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return Error::New("read link " + cur + ": empty target");
    // A relative target counts from the link's own folder, not the working directory: /a/link
    // pointing to b/c gives /a/b/c.
    if (target[0] != '/') target = DirName(cur) + "/" + target;
    cur = std::move(target);
  }
  return Error::New("resolve " + path + ": too many levels of symbolic links");
}

class OpenFd {
 public:
  explicit OpenFd(int fd) : fd_(fd) {}
  ~OpenFd() { Close(); }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    // Forgetting the number makes a second Close harmless; otherwise the destructor could close a
    // descriptor that has since been reused.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename took it.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

constexpr std::string_view kApplicationPrefix = ".kivo-";
constexpr std::string_view kIntegrationPrefix = ".kivo-notify-";
constexpr size_t kUniqueLetters = 6;  // the XXXXXX that mkostemp replaces

bool IsUniqueLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A name that one of the writers gives its temporary file.
bool IsTemporaryName(std::string_view name) {
  for (std::string_view prefix : {kApplicationPrefix, kIntegrationPrefix}) {
    // The exact length keeps other files with the prefix out: ".kivo-aB3xY9" matches,
    // ".kivo-config.json" does not.
    if (name.size() != prefix.size() + kUniqueLetters || !name.starts_with(prefix)) continue;
    bool unique = true;
    for (char c : name.substr(prefix.size())) unique = unique && IsUniqueLetter(c);
    if (unique) return true;
  }
  return false;
}

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view temp_prefix,
                  mode_t dir_mode) {
  if (path.empty()) return Error::New("write file: empty path");
  if (Error e = MakeDirectories(DirName(path), dir_mode)) return Error::Wrap("write " + path, e);
  auto resolved = ResolveLinks(path);
  if (!resolved) return Error::Wrap("write " + path, resolved.error());
  const std::string& target = *resolved;
  const std::string dir = DirName(target);
  if (target != path) {
    // A link may lead into a folder that does not exist yet, and the temporary file needs that
    // folder.
    if (Error e = MakeDirectories(dir, dir_mode)) return Error::Wrap("write " + path, e);
  }

  // It must be in the target's folder because rename cannot cross file systems.
  std::string tmpl = dir + "/" + std::string(temp_prefix) + "XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return SysError("create temporary file in", dir, errno);
  OpenFd fd(raw);
  // mkostemp has put the real name into tmpl by now. From here on, each early return removes the
  // file.
  TempGuard guard(tmpl);

  // mkostemp creates the file for its owner alone; fchmod then sets the bits without the umask.
  if (::fchmod(fd.get(), mode) != 0) return SysError("chmod", tmpl, errno);
  const char* p = data.data();
  size_t left = data.size();
  // A write may take fewer bytes than asked or be interrupted before taking any, so the loop
  // resumes where the last one stopped.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", tmpl, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, since a crash could otherwise leave the target's name on incomplete
  // content.
  if (::fsync(fd.get()) != 0) return SysError("sync", tmpl, errno);
  // Closed by hand, so that a late write error is seen while the old file is still in place.
  if (fd.Close() != 0) return SysError("close", tmpl, errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return SysError("rename " + tmpl + " to", target, errno);
  }
  // The temporary name is gone after the rename, and another writer could be given it; the guard
  // must not unlink it.
  guard.Release();
  // The rename itself lives in the folder; flushing it keeps the new name after a crash.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a failure to open or flush the folder is not reported.
  if (dfd >= 0) {
    OpenFd dir_fd(dfd);
    ::fsync(dir_fd.get());
  }
  return Error();
}

}  // namespace

Error MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Error();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::New("create directory " + dir + ": not a directory");
  }
  // Parents come first: with just /a present, /a/b is made before /a/b/c.
  if (Error e = MakeDirectories(DirName(dir), mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int e = errno;
    // Someone else may have made it between the stat and the mkdir.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("create directory", dir, e);
  }
  return Error();
}

const Error& ErrNotFound() {
  static const Error e = Error::New("file does not exist");
  return e;
}

bool IsNotFound(const Error& err) { return err.Is(ErrNotFound()); }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAtomic(path, data, mode, kApplicationPrefix, 0755);
}

Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAtomic(path, data, mode, kIntegrationPrefix, 0700);
}

RemovedTemporaryFiles RemoveStaleTemporaryFiles(const std::string& dir,
                                                std::chrono::system_clock::time_point before) {
  RemovedTemporaryFiles out;
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) out.Err = SysError("read folder", dir, errno);
    return out;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> folder(raw, ::closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno before each call tells
  // them apart after the loop. Names are gathered first so that nothing is removed while the
  // folder is being read.
  for (errno = 0; const struct dirent* e = ::readdir(folder.get()); errno = 0) {
    if (IsTemporaryName(e->d_name)) names.emplace_back(e->d_name);
  }
  std::vector<Error> errs;
  if (errno != 0) errs.push_back(SysError("read folder", dir, errno));
  // Makes the order of removal and of Paths independent of the folder's own order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      // A file that vanished since the listing is no error, here or at the unlink.
      if (errno != ENOENT) errs.push_back(SysError("stat", path, errno));
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // lstat does not follow links, so a link with a matching name is skipped. A file modified
    // exactly at before is kept.
    if (!S_ISREG(st.st_mode) || modified >= before) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT) errs.push_back(SysError("remove", path, errno));
      continue;
    }
    out.Paths.push_back(path);
  }
  out.Err = Error::Join(std::move(errs));
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return SysError("open", path, errno);
  OpenFd fd(raw);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads until end of file instead of relying on a size reported beforehand.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kivo
