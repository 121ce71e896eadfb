// Claude Code and Viruz: the Stop hook's input forwarded as it was read, or,
// for Viruz (whose Stop input carries no message but names its checkpoint
// directory), with the final reply read from the latest checkpoint.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "agent/hook_mode.h"
#include "common/lexical_path.h"
#include "common/strings.h"
#include "session/agent_launch.h"

namespace kivo::agent {

namespace {

// stat follows links, so a link to a directory counts; a path that cannot be examined counts as no
// directory.
bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Asks for one byte more than limit, so that the caller can tell input of exactly limit bytes from
// longer input. Reaching the end early is normal and is not a bad stream; gcount then gives the
// true length.
Result<std::string> ReadLimited(std::istream& in, size_t limit) {
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return Error::New("read Claude Stop hook input: I/O error");
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

}  // namespace

bool IsClaudeStopInvocation(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "--claude-stop";
}

bool IsCodexNotifyInvocation(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "--codex-notify";
}

// target is assigned only after the whole file has been read and parsed, so it keeps its old value
// on failure.
Error ReadViruzCheckpointJSON(const std::string& path, size_t limit, Json& target) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // fstat looks at the opened file itself, not at whatever the path names by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    return Error::New("Viruz checkpoint is not a regular file or exceeds size limit");
  }
  std::string data;
  // Room for one byte over the limit: the file may have grown since fstat, and with a limit of
  // 4096 a count of 4097 shows it.
  data.resize(limit + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return Error::New("Viruz checkpoint exceeds size limit");
  data.resize(got);
  auto parsed = JsonParse(data);
  if (!parsed) return parsed.error();
  target = std::move(*parsed);
  return Error();
}

Result<std::string> ViruzCheckpointAssistantMessage(const std::string& dir, const std::string& sessionID) {
  // The directory's last component must be the session ID; cleaning first makes a trailing slash
  // harmless to the comparison.
  if (!session::IsUUID(sessionID) || dir.empty() || dir.front() != '/' || PathBase(PathClean(dir)) != sessionID) {
    return Error::New("Viruz transcript does not match the event session");
  }
  Json latest;
  if (Error err = ReadViruzCheckpointJSON(PathClean(dir) + "/latest.json", kViruzLatestLimit, latest)) return err;
  const std::string latestID = JsonText(latest, "latest");
  // latestID becomes part of a file name below, so it must be a UUID before that path is built.
  if (!session::IsUUID(latestID)) return Error::New("invalid Viruz checkpoint ID");
  Json cp;
  if (Error err = ReadViruzCheckpointJSON(PathClean(dir) + "/" + latestID + ".json", kViruzCheckpointLimit, cp)) {
    return err;
  }
  const Json& checkpoint = JsonMember(cp, "checkpoint");
  // The file must name both this session and the checkpoint that latest.json pointed to, or a
  // reply from another conversation could be reported.
  if (JsonText(JsonMember(JsonMember(cp, "config"), "configurable"), "thread_id") != sessionID ||
      JsonText(checkpoint, "id") != latestID) {
    return Error::New("Viruz checkpoint identity mismatch");
  }
  const Json& messages = JsonMember(JsonMember(checkpoint, "channel_values"), "messages");
  if (!messages.is_array() || messages.empty()) return Error::New("Viruz checkpoint has no messages");
  const Json& last = messages.back();
  const Json& calls = JsonMember(last, "tool_calls");
  // A last message that still asks for tool calls is not the end of the turn, so its text is not
  // taken as the reply.
  if (JsonText(last, "type") != "ai" || (calls.is_array() && !calls.empty())) {
    return Error::New("Viruz checkpoint has no final assistant reply");
  }
  const Json& content = JsonMember(last, "content");
  std::string reply;
  if (content.is_string()) {
    reply = content.get<std::string>();
  } else if (content.is_array()) {
    bool first = true;
    for (const Json& part : content) {
      if (!part.is_object()) return Error::New("decode Viruz assistant content: part is not an object");
      // Absent or null fields are let through and the part is skipped below; a field of another
      // type fails the whole reply.
      const Json& type = JsonMember(part, "type");
      const Json& text = JsonMember(part, "text");
      if ((!type.is_null() && !type.is_string()) || (!text.is_null() && !text.is_string())) {
        return Error::New("decode Viruz assistant content: part fields must be texts");
      }
      // A text part "a", a part of another type and a text part "b" give "a", a newline and "b":
      // the separator stands only between texts that were kept.
      if (JsonText(part, "type") != "text" || JsonText(part, "text").empty()) continue;
      if (!first) reply += "\n";
      reply += JsonText(part, "text");
      first = false;
    }
  } else {
    return Error::New("decode Viruz assistant content: unexpected JSON value");
  }
  if (TrimUnicodeSpace(reply).empty()) return Error::New("Viruz final assistant reply is empty");
  return reply;
}

Error RunClaudeStopHook(std::istream* in) {
  if (!in) return Error::New("missing Claude Stop hook input");
  auto input = ReadLimited(*in, kClaudeStopInputLimit);
  if (!input) return input.error();
  if (input->size() > kClaudeStopInputLimit) return Error::New("Claude Stop hook input exceeds 1 MiB");
  auto parsed = JsonParse(*input);
  if (!parsed) return Error::Wrap("parse Claude Stop hook input", parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return Error::New("parse Claude Stop hook input: json: cannot unmarshal " + std::string(parsed->type_name()) +
                      " into an object");
  }
  // Other events end here with success and nothing posted, and so does a null input, which has no
  // event name.
  if (JsonText(*parsed, "hook_event_name") != "Stop") return Error();

  const std::string transcript = JsonText(*parsed, "transcript_path");
  // The checkpoint is consulted only when the input has no message of its own and its transcript
  // path is a directory.
  if (TrimUnicodeSpace(JsonText(*parsed, "last_assistant_message")).empty() && !transcript.empty() &&
      IsDirectory(transcript)) {
    auto message = ViruzCheckpointAssistantMessage(transcript, JsonText(*parsed, "session_id"));
    if (!message) return message.error();
    // The assignment after the loop replaces a blank last_assistant_message or adds a missing one;
    // the other members keep their values.
    std::map<std::string, Json> members;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) members[it.key()] = it.value();
    members["last_assistant_message"] = *message;
    Json body = Json::object();
    for (auto& [k, v] : members) body[k] = std::move(v);
    return PostAgentTurnCompleted(JsonDump(body));
  }
  return PostAgentTurnCompleted(*input);
}

}  // namespace kivo::agent
