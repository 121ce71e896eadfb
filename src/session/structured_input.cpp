// A whole text submitted as one input, as if typed and followed by Enter:
// the text in one write, a pause, the baseline screen, the round's start, and
// only then Enter. Chat messages, card buttons, the console's submit box,
// agent restarts and workspace switches come through here; the session's
// submit pipeline (submit_pipeline.h) runs the two halves, one submission at
// a time.

#include <re2/re2.h>

#include <future>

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

void RuntimeSession::Submit(SubmitOptions options, SubmitDone done) {
  auto self = shared_from_this();
  auto typed = std::make_shared<TypedSubmission>();
  typed->options = std::move(options);
  SubmitSteps steps;
  steps.Type = [self, typed] { return self->typeSubmission(*typed); };
  steps.Enter = [self, typed] { return self->enterSubmission(*typed); };
  submit_->Push(std::move(steps), std::move(done));
}

Error RuntimeSession::SubmitAndWait(SubmitOptions options) {
  auto outcome = std::make_shared<std::promise<Error>>();
  std::future<Error> told = outcome->get_future();
  Submit(std::move(options), [outcome](Error err) { outcome->set_value(std::move(err)); });
  return told.get();
}

Error RuntimeSession::writeTerminalAll(std::string_view bytes) {
  if (!terminal_) return ErrClosedPipe();
  auto n = terminal_->Write(bytes);
  if (!n) return n.error();
  if (*n < bytes.size()) return Error::New("short write");
  return Error();
}

Result<std::optional<Duration>> RuntimeSession::typeSubmission(TypedSubmission& t) {
  const SubmitOptions& o = t.options;
  auto m = manager();
  const Duration enterDelay = m ? m->SubmitEnterDelay() : Duration(std::chrono::milliseconds(500));
  const bool trackActivity = o.StartsRound;
  const std::string text = NormalizeSubmittedText(o.Text);
  t.pressEnter = o.Enter == SubmitEnter::UnlessDigits && structuredInputShouldPressEnter(text);
  const Session record = Snapshot();

  t.submitted = text;
  if (trackActivity && t.pressEnter && !TrimUnicodeSpace(text).empty() && !IsSlashCommand(text) &&
      !IsDigitsOnly(text)) {
    MutexLock lk(mu_);
    // A menu answer is no request: the prompt waits for the next one.
    if (!cards_.menu.Active() && !activeTerminalMenuLocked()) t.promptUsed = launch_.PendingPrompt();
  }
  if (!t.promptUsed.empty()) {
    t.submitted = "【机器人指令】\n" + t.promptUsed + "\n\n【当前请求】\n" + text;
  }

  std::string bytes = t.submitted;
  const std::string kind = AgentKindForCommand(record.LastAgentStartCommand, record.LastAgentKind);
  if (t.pressEnter && record.LastMode == SessionMode::kAgent && InCodexFamily(ParseAgentKind(kind)) &&
      !t.submitted.empty() && !IsSlashCommand(t.submitted)) {
    // Inside a bracketed paste a control sequence would end the paste early
    // and run the rest as keystrokes.
    if (HoldsTerminalControl(t.submitted)) return Error::New(kControlCharacterRefused);
    bytes = std::string(kPasteStartBytes) + t.submitted + std::string(kPasteEndBytes);
  }

  if (trackActivity && t.pressEnter) t.previousRoundUnfinished = structuredInputPreviousRoundUnfinished();

  log::Printf(
      "session structured input submitting session={} text_len={} enter={} enter_len={} "
      "track_activity={}",
      id_, t.submitted.size(), t.pressEnter, t.pressEnter ? kEnterSequence.size() : 0, trackActivity);

  if (trackActivity && !t.pressEnter) {
    // A menu answer acts at once: its round starts before it is typed.
    PrepareInputSnapshotBaselineFrom(o.Responder);
    SetNotificationMentionOpenID(o.MentionOpenID);
    markStructuredInputActivity(t.submitted, std::nullopt, false, o.InputMessageIDs);
  }

  if (!bytes.empty()) {
    if (Error err = writeTerminalAll(bytes)) return err;
  }
  if (!t.pressEnter) return std::optional<Duration>();
  return std::optional<Duration>(enterDelay);
}

Error RuntimeSession::enterSubmission(TypedSubmission& t) {
  const SubmitOptions& o = t.options;
  if (o.StartsRound) {
    // The screen now shows the typed text: that is where the round's reply starts.
    PrepareInputSnapshotBaselineFrom(o.Responder);
    SetNotificationMentionOpenID(o.MentionOpenID);
    markStructuredInputActivity(t.submitted, t.previousRoundUnfinished, o.KeepsRunningCard, o.InputMessageIDs);
  }
  if (Error err = writeTerminalAll(kEnterSequence)) return err;

  if (!t.promptUsed.empty()) {
    MutexLock lk(mu_);
    launch_.PromptDelivered(t.promptUsed);
  }
  return Error();
}

}  // namespace kivo::session
