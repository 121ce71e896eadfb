// Codex and TRAE CLI: the notify event forwarded to the session named by the
// route file (or the shell's environment), after the user's previous notify
// program was started with the same event.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/hook_mode.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "session/codex_metadata.h"

namespace kivo::agent {

namespace {

// Started in a grandchild of its own session, so that it is never awaited,
// never left a zombie and outlives this process; standard input empty and
// both outputs discarded. A failure to start is not reported.
void StartDetached(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::vector<std::string>> DecodeForward(const std::string& encoded) {
  auto raw = base64::Decode(encoded, base64::Alphabet::URL, false);
  if (!raw) return raw.error();
  auto parsed = JsonParse(*raw);
  if (!parsed) return parsed.error();
  if (!parsed->is_array() && !parsed->is_null()) return Error::New("json: cannot unmarshal into []string");
  std::vector<std::string> out;
  if (parsed->is_array()) {
    for (const auto& e : *parsed) {
      if (!e.is_string()) return Error::New("json: cannot unmarshal " + std::string(e.type_name()) + " into string");
      out.push_back(e.get<std::string>());
    }
  }
  return out;
}

}  // namespace

Error RunCodexNotify(const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("missing Codex notify payload");
  const std::string& payload = args.back();
  std::string routeFile;
  std::vector<std::string> forward;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (opt != "--route-file" && opt != "--forward-base64") return Error::New("invalid Codex notify option");
    if (i + 1 >= args.size() - 1) return Error::New("invalid Codex notify invocation");
    if (opt == "--route-file") {
      routeFile = args[i + 1];
    } else {
      auto decoded = DecodeForward(args[i + 1]);
      if (!decoded) return decoded.error();
      forward = std::move(*decoded);
    }
  }
  if (!forward.empty()) {
    std::vector<std::string> argv = forward;
    argv.push_back(payload);
    StartDetached(argv);
  }

  auto parsed = JsonParse(payload);
  if (!parsed) return Error::Wrap("parse Codex notify payload", parsed.error());
  if (JsonText(*parsed, "type") != "agent-turn-complete" ||
      session::IsCodexInternalMetadataMessage(JsonText(*parsed, "last-assistant-message"))) {
    return Error();
  }
  if (routeFile.empty()) return PostAgentTurnCompleted(payload);
  auto content = ReadFile(routeFile);
  if (!content) return content.error();
  auto route = JsonParse(*content);
  if (!route) return route.error();
  const std::string url = JsonText(*route, "url"), id = JsonText(*route, "session_id"), token = JsonText(*route, "token");
  if (url.empty() || id.empty() || token.empty()) return Error::New("incomplete notify route");
  return PostAgentTurnCompletedTo(payload, url, id, token);
}

}  // namespace kivo::agent
