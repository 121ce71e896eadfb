/*
 * Names, writes and removes the files that tie an agent's reports to its session. Each path is
 * derived from a base directory and the token's digest, so RemoveSessionNotifyFiles can work out
 * again what was written without a stored path. The token itself appears in the route file's
 * content but not in a path.
 */
#include "agent/notify_route.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "session/file_paths.h"

namespace kivo::agent {

std::string SessionTokenDigest(const std::string& token) { return crypto::Hex(crypto::Sha256(token)); }

std::string NotifyRouteFilePath(const std::string& recoveryBase, const std::string& token) {
  return session::JoinPath(recoveryBase, "notify-routes", SessionTokenDigest(token) + ".json");
}

std::string NotifyRouteContent(const std::string& url, const std::string& sessionID, const std::string& token) {
  Json j = Json::object();
  j["url"] = url;
  j["session_id"] = sessionID;
  j["token"] = token;
  return JsonDump(j);
}

Result<std::string> WriteNotifyRoute(const std::string& recoveryBase, const std::string& url,
                                     const std::string& sessionID, const std::string& token) {
  // The folder has to exist before the file can be written into it. Both modes admit the owner
  // alone, since the content includes the token.
  if (Error err = MakeDirectories(session::JoinPath(recoveryBase, "notify-routes"), 0700)) return err;
  const std::string path = NotifyRouteFilePath(recoveryBase, token);
  // The path depends on base and token only, so writing again for the same token replaces the
  // earlier route.
  if (Error err = WriteFileAtomically(path, NotifyRouteContent(url, sessionID, token), 0600)) return err;
  return path;
}

std::string PrivateCodexHomePath(const std::string& codexHome, const std::string& token) {
  // Sixteen hexadecimal digits are 64 bits of the digest, which keeps the directory name short.
  return session::JoinPath(codexHome, "kivo", SessionTokenDigest(token).substr(0, 16));
}

void RemoveSessionNotifyFiles(const std::string& recoveryBase, const std::string& codexHome,
                              const std::string& token) {
  std::error_code ec;
  if (!recoveryBase.empty()) {
    const std::string route = NotifyRouteFilePath(recoveryBase, token);
    // A file that is already gone sets no error, so only real failures are logged. They do not
    // stop the removal of the private home below.
    std::filesystem::remove(route, ec);
    if (ec) log::Printf("notify route not removed path={}: {}", route, ec.message());
  }
  if (!codexHome.empty()) {
    // remove_all never follows a link: the shared history stays.
    const std::string home = PrivateCodexHomePath(codexHome, token);
    std::filesystem::remove_all(home, ec);
    if (ec) log::Printf("private Codex home not removed path={}: {}", home, ec.message());
  }
}

}  // namespace kivo::agent
