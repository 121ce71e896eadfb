#include "app/renderer_profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

constexpr std::string_view kProfilePrefix = "kivo-headless-";
constexpr size_t kProfileSuffixLength = 6;  // what mkdtemp puts in place of XXXXXX

std::string ProfileBase() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

bool NamedLikeAProfile(const std::string& name) {
  if (name.size() != kProfilePrefix.size() + kProfileSuffixLength || !name.starts_with(kProfilePrefix)) return false;
  for (size_t i = kProfilePrefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A process's command line file, read with plain reads: a process that ends
// while it is read makes the read fail (ESRCH), which a stream would throw
// out of start-up; such a process counts as having no command line.
std::string commandLineOf(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The profile folders that live processes were started with.
std::set<std::string> ProfilesInUse() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (!IsASCIIDigits(pid)) continue;
    const std::string cmdline = commandLineOf(entry.path() / "cmdline");
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      std::string_view arg(cmdline.data() + start, end - start);
      if (arg.starts_with("--user-data-dir=")) out.emplace(arg.substr(16));
      start = end + 1;
    }
  }
  return out;
}

// Opens the folder without following a link and takes its lock; -1 when that
// fails, or with wait false when someone else holds it.
int LockProfileFolder(const std::string& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<RendererProfile>> RendererProfile::Create() {
  std::string pattern = ProfileBase() + "/" + std::string(kProfilePrefix) + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Error::New("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  std::string path(buf.data());
  int fd = LockProfileFolder(path, /*wait=*/true);
  if (fd < 0) {
    const int e = errno;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return Error::New("lock " + path + ": " + std::strerror(e));
  }
  // Another service's clean-up may have taken the folder for stale in the
  // instant before the lock: the lock counts only on the folder still there.
  struct stat locked{}, named{};
  if (::fstat(fd, &locked) != 0 || ::lstat(path.c_str(), &named) != 0 || locked.st_ino != named.st_ino ||
      locked.st_dev != named.st_dev) {
    ::close(fd);
    return Error::New("lock " + path + ": the folder was removed meanwhile");
  }
  return std::unique_ptr<RendererProfile>(new RendererProfile(std::move(path), fd));
}

RendererProfile::~RendererProfile() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  ::close(lockFd_);
}

void RemoveStaleRendererProfiles() {
  const std::string base = ProfileBase();
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return;
  std::vector<std::string> candidates;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!NamedLikeAProfile(name)) continue;
    struct stat st{};
    const std::string path = entry.path().string();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    candidates.push_back(path);
  }
  if (candidates.empty()) return;
  const std::set<std::string> inUse = ProfilesInUse();
  for (const std::string& path : candidates) {
    if (inUse.count(path)) continue;
    int fd = LockProfileFolder(path, /*wait=*/false);
    if (fd < 0) continue;  // a live service holds it
    std::filesystem::remove_all(path, ec);
    ::close(fd);
    if (ec) {
      log::Printf("headless browser profile {} not removed: {}", path, ec.message());
    } else {
      log::Printf("headless browser profile left by an earlier run removed: {}", path);
    }
  }
}

}  // namespace kivo::app
