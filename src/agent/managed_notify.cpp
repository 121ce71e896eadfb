/*
 * Builds the notify command that wraps another program, and takes it apart again.
 * ManagedCodexNotify encodes the previous list and ManagedCodexNotifyForward reverses it, so both
 * must keep to the same element order, flag and Base64 form. RemoveDuplicateManagedPreviousNotify
 * uses the decoder to recognise a managed command that was wrapped into the very list it forwards
 * to.
 */
#include "agent/managed_notify.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/shell_quote.h"
#include "common/strings.h"

namespace kivo::agent {

namespace {

const char kCodexNotifyFlag[] = "--codex-notify";
const char kForwardFlag[] = "--forward-base64";

// One element that is not a string rejects the whole list; dropping it would shift the arguments
// of the forwarded program.
Result<NotifyCommand> StringList(const Json& j) {
  if (!j.is_array()) return Error::New("forwarded command must be a list of strings");
  NotifyCommand out;
  for (const Json& e : j) {
    if (!e.is_string()) return Error::New("forwarded command must be a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Json ToJson(const NotifyCommand& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

}  // namespace

Result<NotifyCommand> ManagedCodexNotify(const std::string& executable, const NotifyCommand& previous) {
  NotifyCommand out{executable, kCodexNotifyFlag};
  if (previous.empty()) return out;
  out.push_back(kForwardFlag);
  // JSON keeps the borders between arguments, and Base64 turns the list into a single argument
  // without spaces or quotes.
  out.push_back(base64::Encode(JsonDump(ToJson(previous)), base64::Alphabet::URL, false));
  return out;
}

Result<NotifyCommand> ManagedCodexNotifyForward(const NotifyCommand& managed) {
  // Two elements are the executable and the flag, so nothing is forwarded. With forwarding there
  // are exactly four; other sizes are errors.
  if (managed.size() == 2) return NotifyCommand{};
  if (managed.size() != 4 || managed[2] != kForwardFlag) return Error::New("invalid managed notify arguments");
  auto raw = base64::Decode(managed[3], base64::Alphabet::URL, false);
  if (!raw) return raw.error();
  auto parsed = JsonParse(*raw);
  if (!parsed) return parsed.error();
  auto list = StringList(*parsed);
  if (!list) return list.error();
  // An empty list is accepted as no program, but a list with a blank first element names nothing
  // that could be run.
  if (!list->empty() && TrimUnicodeSpace(list->front()).empty()) return Error::New("empty forwarded command");
  return list;
}

NotifyCommand RemoveDuplicateManagedPreviousNotify(const NotifyCommand& list) {
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] != "--previous-notify") continue;
    auto parsed = JsonParse(list[i + 1]);
    if (!parsed) continue;
    auto inner = StringList(*parsed);
    // A value that is no managed command is left alone and the search goes on to a later flag.
    if (!inner || inner->size() <= 1 || (*inner)[1] != kCodexNotifyFlag) continue;
    auto forward = ManagedCodexNotifyForward(*inner);
    if (!forward) continue;
    // The list without elements i and i + 1. For [w, "--previous-notify", J, "v"] it is [w, "v"],
    // returned only if J forwards to exactly that.
    NotifyCommand rest(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
    rest.insert(rest.end(), list.begin() + static_cast<std::ptrdiff_t>(i + 2), list.end());
    if (*forward == rest) return rest;
  }
  return list;
}

std::string ManagedClaudeStopCommand(const std::string& executable) {
  return ShellQuote(executable) + " --claude-stop";
}

}  // namespace kivo::agent
