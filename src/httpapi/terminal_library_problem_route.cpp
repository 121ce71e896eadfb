// The report of a console page or a headless renderer whose terminal emulator
// did not load: without it the terminal stays blank and no snapshot is
// answered, so the service's log says why, once.

#include <array>
#include <string>

#include "common/log.h"
#include "common/utf8.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"

namespace kivo::httpapi {
namespace {

constexpr std::array<std::string_view, 3> kTerminalLibraryFiles = {"xterm.js", "xterm.css", "addon-fit.js"};
constexpr size_t kLibraryReasonChars = 200;
constexpr size_t kLibraryProblemsMax = kTerminalLibraryFiles.size();

// The page's words go into the log on one line: control characters become
// spaces and a long text is cut.
std::string LibraryReasonForLog(std::string_view text) {
  std::u32string chars = DecodeUTF8(text);
  if (chars.size() > kLibraryReasonChars) chars.resize(kLibraryReasonChars);
  for (char32_t& c : chars) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) c = U' ';
  }
  return EncodeUTF8(chars);
}

Result<std::string> LibraryProblemsText(const Json& problems) {
  if (!problems.is_array() || problems.empty() || problems.size() > kLibraryProblemsMax) {
    return Error::New("problems must list one to three files");
  }
  std::string text;
  for (const Json& p : problems) {
    std::string file, reason;
    if (Error err = ReadJsonString(p, "file", file)) return err;
    if (Error err = ReadJsonString(p, "reason", reason)) return err;
    bool known = false;
    for (std::string_view f : kTerminalLibraryFiles) known = known || f == file;
    if (!known) return Error::New("problems name an unknown file");
    if (!text.empty()) text += "; ";
    text += file + ": " + (reason.empty() ? std::string("no reason given") : LibraryReasonForLog(reason));
  }
  return text;
}

}  // namespace

void Server::HandleTerminalLibraryProblem(const Request& r, ResponseWriter& w) {
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "POST") return ReplyStatus(w, 405);
  Json body;
  if (Error err = DecodeLimitedJSON(r, body)) return WriteError(w, 400, err);
  std::string page;
  if (Error err = ReadJsonString(body, "page", page)) return WriteError(w, 400, err);
  if (page != "console" && page != "renderer") return WriteError(w, 400, "page must be console or renderer");
  auto problems = LibraryProblemsText(body.is_object() ? body.value("problems", Json()) : Json());
  if (!problems) return WriteError(w, 400, problems.error());
  if (!library_problem_logged_.exchange(true)) {
    if (page == "renderer") {
      log::Printf(
          "headless renderer could not load the terminal emulator ({}): chat messages get no screen "
          "snapshot; later reports are not logged",
          *problems);
    } else {
      log::Printf(
          "console page could not load the terminal emulator ({}): its terminal stays blank; later "
          "reports are not logged",
          *problems);
    }
  }
  ReplyStatus(w, 204);
}

}  // namespace kivo::httpapi
