// A whole text submitted as one input, as if typed and followed by Enter:
// the text in one write, a pause, the baseline screen, the round's start, and
// only then Enter. Chat messages, card buttons, the console's submit box,
// agent restarts and workspace switches come through here.

#include <re2/re2.h>

#include <thread>

#include "common/agent_kind.h"
#include "common/log.h"
#include "common/strings.h"
#include "screen/screen_lines.h"
#include "session/agent_launch.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr std::string_view kEnterSequence = "\r";
constexpr std::string_view kPasteStartBytes = "\x1b[200~";
constexpr std::string_view kPasteEndBytes = "\x1b[201~";
constexpr const char* kControlCharacterRefused = "输入包含终端控制字符，无法安全粘贴，请移除后重试";

const RE2& SlashCommandPattern() {
  static const RE2& re = *new RE2(R"(^/[A-Za-z][A-Za-z0-9:_-]*(?:[ \t]+[^\r\n]*)?$)");
  return re;
}

bool IsSlashCommand(std::string_view text) { return RE2::FullMatch(text, SlashCommandPattern()); }

bool IsDigitsOnly(std::string_view text) { return IsASCIIDigits(TrimUnicodeSpace(text)); }

// CR LF and lone CR become LF; trailing line ends go, so that exactly one
// Enter follows the text.
std::string NormalizeSubmittedText(std::string_view text) {
  std::string out = screen::NormalizeLineEnds(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool HoldsTerminalControl(std::string_view text) {
  // ESC, and the single-character control sequence introducer U+009B.
  return text.find('\x1b') != std::string_view::npos || text.find("\xc2\x9b") != std::string_view::npos;
}

bool structuredInputShouldPressEnter(std::string_view text) { return !IsDigitsOnly(text); }

}  // namespace

Error RuntimeSession::SubmitStructuredInputFrom(const std::string& text, const EventQueuePtr& responder) {
  return submitStructuredInputWithMentionFrom(text, "", true, responder, {});
}

Error RuntimeSession::SubmitStructuredInputWithMention(const std::string& text, const std::string& mentionOpenID,
                                                       const std::vector<std::string>& inputMessageIDs) {
  return submitStructuredInputWithMentionFrom(text, mentionOpenID, true, nullptr, inputMessageIDs);
}

Error RuntimeSession::SubmitQueuedStructuredInputWithMention(const std::string& text,
                                                             const std::string& mentionOpenID,
                                                             const std::vector<std::string>& inputMessageIDs) {
  return submitStructuredInputWithMode(text, mentionOpenID, true, structuredInputShouldPressEnter(text), nullptr,
                                       true, inputMessageIDs);
}

Error RuntimeSession::SubmitSilentStructuredInput(const std::string& text) {
  return submitStructuredInputWithMentionFrom(text, "", false, nullptr, {});
}

Error RuntimeSession::SubmitTerminalInteractionInputWithMention(const std::string& text,
                                                                const std::string& mentionOpenID) {
  return submitStructuredInputWithMode(text, mentionOpenID, true, false, nullptr, false, {});
}

Error RuntimeSession::submitStructuredInputWithMentionFrom(const std::string& text, const std::string& mentionOpenID,
                                                           bool trackActivity, const EventQueuePtr& responder,
                                                           const std::vector<std::string>& inputMessageIDs) {
  return submitStructuredInputWithMode(text, mentionOpenID, trackActivity, structuredInputShouldPressEnter(text),
                                       responder, false, inputMessageIDs);
}

Error RuntimeSession::writeTerminalAll(std::string_view bytes) {
  if (!terminal_) return ErrClosedPipe();
  auto n = terminal_->Write(bytes);
  if (!n) return n.error();
  if (*n < bytes.size()) return Error::New("short write");
  return Error();
}

Error RuntimeSession::submitStructuredInputWithMode(std::string text, const std::string& mentionOpenID,
                                                    bool trackActivity, bool pressEnter,
                                                    const EventQueuePtr& responder, bool queued,
                                                    const std::vector<std::string>& inputMessageIDs) {
  // Two submissions to one session never interleave: text A, text B, Enter,
  // Enter would send both texts as one line.
  std::lock_guard<std::mutex> serial(submitMu_);
  auto m = manager();
  const Duration enterDelay = m ? m->SubmitEnterDelay() : Duration(std::chrono::milliseconds(500));

  text = NormalizeSubmittedText(text);
  const Session record = Snapshot();

  std::string submitted = text;
  std::string promptUsed;
  if (trackActivity && pressEnter && !TrimUnicodeSpace(text).empty() && !IsSlashCommand(text) && !IsDigitsOnly(text)) {
    std::lock_guard<std::mutex> lk(mu_);
    // A menu answer is no request: the prompt waits for the next one.
    if (!cards_.terminalMenuActive && !activeTerminalMenuLocked()) promptUsed = pendingSystemPrompt_;
  }
  if (!promptUsed.empty()) {
    submitted = "【机器人指令】\n" + promptUsed + "\n\n【当前请求】\n" + text;
  }

  std::string bytes = submitted;
  const std::string kind = AgentKindForCommand(record.LastAgentStartCommand, record.LastAgentKind);
  if (pressEnter && TrimUnicodeSpace(record.LastMode) == kModeAgent && InCodexFamily(ParseAgentKind(kind)) &&
      !submitted.empty() && !IsSlashCommand(submitted)) {
    // Inside a bracketed paste a control sequence would end the paste early
    // and run the rest as keystrokes.
    if (HoldsTerminalControl(submitted)) return Error::New(kControlCharacterRefused);
    bytes = std::string(kPasteStartBytes) + submitted + std::string(kPasteEndBytes);
  }

  std::optional<bool> previousRoundUnfinished;
  if (trackActivity && pressEnter) previousRoundUnfinished = structuredInputPreviousRoundUnfinished();

  log::Printf(
      "session structured input submitting session={} text_len={} enter={} enter_len={} "
      "track_activity={}",
      id_, submitted.size(), pressEnter, pressEnter ? kEnterSequence.size() : 0, trackActivity);

  if (trackActivity && !pressEnter) {
    // A menu answer acts at once: its round starts before it is typed.
    PrepareInputSnapshotBaselineFrom(responder);
    SetNotificationMentionOpenID(mentionOpenID);
    markStructuredInputActivity(submitted, std::nullopt, false, inputMessageIDs);
  }

  if (!bytes.empty()) {
    if (Error err = writeTerminalAll(bytes)) return err;
  }
  if (!pressEnter) return Error();

  std::this_thread::sleep_for(enterDelay);
  if (trackActivity) {
    // The screen now shows the typed text: that is where the round's reply starts.
    PrepareInputSnapshotBaselineFrom(responder);
    SetNotificationMentionOpenID(mentionOpenID);
    markStructuredInputActivity(submitted, previousRoundUnfinished, queued, inputMessageIDs);
  }
  if (Error err = writeTerminalAll(kEnterSequence)) return err;

  if (!promptUsed.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    if (pendingSystemPrompt_ == promptUsed) pendingSystemPrompt_.clear();
  }
  return Error();
}

}  // namespace kivo::session
