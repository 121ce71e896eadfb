// Images and files of a chat message: downloaded into the session's upload
// folder and typed into its terminal as paths, in front of the text. Files
// that come without text wait on the terminal's line for the text that says
// what to do with them; while the agent is busy they wait untyped, so that
// nothing lands in the running agent's screen, and go in front of the next
// input instead.
//
// Typing paths is a keystroke like any other: it makes the session "running"
// although no round starts. While paths typed for an idle agent are on its
// line, that status does not mean the agent works: the files that follow are
// typed after them and the text completes the line at once. Waiting for the
// round's end there would wait for ever, since no round was submitted.

#include "common/log.h"
#include "common/strings.h"
#include "lark/attachment_download.h"
#include "lark/attachment_input.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

constexpr const char* kUploadFailedText = "上传失败：";

std::string skippedReferencesNote(const std::string& text, int skipped) {
  return TrimUnicodeSpace(TrimUnicodeSpace(text) + "\n\n[提示] " + std::to_string(skipped) +
                          " 个引用附件无法下载，已继续处理可读取内容。");
}

std::vector<PendingLarkAttachment> joined(std::vector<PendingLarkAttachment> a,
                                          const std::vector<PendingLarkAttachment>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::function<void()> LarkMessageRouter::holdAgainOnFailure(const std::string& session_id,
                                                            std::vector<PendingLarkAttachment> held) {
  if (held.empty()) return {};
  // The input that carried them was not typed: they wait for the next one.
  return [bridge = bridge_, session_id, held = std::move(held)] {
    bridge->PendingFiles().HoldPendingFiles(session_id, held);
  };
}

LarkRouteResult LarkMessageRouter::RouteAttachments(const LarkCallContext& ctx, const std::string& text,
                                                    const std::vector<std::string>& pieces,
                                                    const std::vector<LarkAttachmentRef>& refs, LarkRouteContext rc,
                                                    const std::string& input_message_id) {
  if (!manager_) return {"", Error::New("session manager is unavailable")};
  std::string primary = pieces.empty() ? text : pieces.front();

  // The session, found, made or revived as for a text; who may make one or
  // reach another chat's session is decided the same way too.
  Resolution resolved = resolveSession(ctx, primary, rc);
  if (resolved.FromAnotherChat && !senderMayAct(rc)) return refuseNotDeveloper(ctx, rc);
  LarkInputTarget target = liveRuntimeForInput(ctx, resolved.SessionID, rc, primary);
  if (!target.Runtime) return target.Route;
  const std::shared_ptr<session::RuntimeSession> rt = target.Runtime;
  const std::string sid = target.Route.SessionID;

  // One download after another, in the message's order. A file the person
  // sent must arrive, or nothing is typed; one of a replied-to message may
  // have expired, and the rest goes on without it.
  std::vector<PendingLarkAttachment> downloaded;
  int skipped = 0;
  for (const auto& ref : refs) {
    std::string messageID = TrimUnicodeSpace(ref.SourceMessageID);
    if (messageID.empty()) messageID = rc.MessageID;
    Result<PendingLarkAttachment> got = bridge_->Seams().downloadFile
                                            ? bridge_->Seams().downloadFile(ctx, messageID, sid, ref)
                                            : Result<PendingLarkAttachment>(Error::New("lark client is not configured"));
    if (got) {
      downloaded.push_back(*got);
      continue;
    }
    if (!ref.Optional) {
      log::Printf("lark attachment route attachment download failed message={} kind={}: {}", messageID, ref.Kind,
                  got.error().message());
      Error reply = bridge_->ReplyLarkText(
          ctx, rc.MessageID, LarkAttachmentKindLabel(ref.Kind) + kUploadFailedText + LarkAttachmentFailureText(got.error()));
      return {sid, reply ? reply : got.error()};
    }
    log::Printf("lark attachment route skipped unavailable referenced attachment message={} kind={}: {}", messageID,
                ref.Kind, got.error().message());
    ++skipped;
  }
  if (skipped > 0) primary = skippedReferencesNote(primary, skipped);
  if (downloaded.empty() && TrimUnicodeSpace(primary).empty()) return {sid, Error()};

  manager_->EnsureBrowser(sid);
  const std::string mention = rc.NotificationMentionOpenID();
  LarkPendingFiles& pending = bridge_->PendingFiles();

  if (!TrimUnicodeSpace(primary).empty()) {
    // Files confirmed earlier belong to this input too: the typed ones are on
    // the line already, the held ones go in front of this message's files.
    const bool completesLine = pending.HasTypedFiles(sid);
    std::vector<PendingLarkAttachment> held = pending.TakeHeldFiles(sid);
    std::vector<std::string> inputs{FormatLarkAttachmentInput(joined(held, downloaded)) + " " + primary};
    if (pieces.size() > 1) inputs.insert(inputs.end(), pieces.begin() + 1, pieces.end());
    // Cards of the inputs answer the same message as this one's.
    LarkRouteContext cards = rc;
    cards.MessageID = input_message_id;
    // Once typed or queued, the input completes the line; no later text must do it again.
    auto typed = typeOrQueueInputs(rt, sid, inputs, mention, cards, messageIDsOf(rc), primary, !completesLine,
                                   holdAgainOnFailure(sid, held));
    if (!typed) {
      pending.HoldPendingFiles(sid, held);
      return {sid, typed.error()};
    }
    pending.ClearPendingFiles(sid);
    return {sid, Error()};
  }

  rt->SetNotificationMentionOpenID(mention);
  if (!pending.HasTypedFiles(sid) && rt->ShouldQueueInputWhileRunning()) {
    pending.HoldPendingFiles(sid, downloaded);
    log::Printf("lark attachment route held attachments session={} files={} reason=runtime_running", sid,
                downloaded.size());
  } else {
    std::vector<PendingLarkAttachment> held = pending.TakeHeldFiles(sid);
    std::vector<PendingLarkAttachment> typed = joined(held, downloaded);
    if (Error err = rt->WriteInput(FormatLarkAttachmentInput(typed) + " ")) {
      pending.HoldPendingFiles(sid, held);
      return {sid, err};
    }
    pending.AppendPendingFiles(sid, typed);
  }
  rememberMessageIDs(sid, rc);
  Registry()->RememberLatest(sid);
  return {sid, bridge_->ReplyLarkText(ctx, rc.MessageID, LarkAttachmentUploadSuccessMessage(downloaded))};
}

LarkRouteResult LarkMessageRouter::routePendingFilesInput(const LarkCallContext& ctx, const std::string& session_id,
                                                          const std::vector<std::string>& pieces,
                                                          const std::string& command_text,
                                                          const LarkRouteContext& rc) {
  if (pieces.empty()) return {session_id, Error()};
  LarkRouteRuntime live = EnsureRouteRuntime(ctx, session_id, rc);
  if (live.Err) return {session_id, live.Err};
  if (!live.Ok || !live.Runtime) return {session_id, bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionOfflineText)};
  std::shared_ptr<session::RuntimeSession> rt = live.Runtime;
  manager_->EnsureBrowser(session_id);
  const std::string mention = rc.NotificationMentionOpenID();
  LarkPendingFiles& pending = bridge_->PendingFiles();

  // Files held back while the agent was busy go in front of the text, and
  // with the agent still busy the whole input waits like any other. Files
  // typed already wait on the line, which this text completes at once.
  const bool completesLine = pending.HasTypedFiles(session_id);
  std::vector<PendingLarkAttachment> held = pending.TakeHeldFiles(session_id);
  std::vector<std::string> inputs = pieces;
  if (!held.empty()) inputs.front() = FormatLarkAttachmentInput(held) + " " + inputs.front();
  auto typed = typeOrQueueInputs(rt, session_id, inputs, mention, rc, messageIDsOf(rc), command_text, !completesLine,
                                 holdAgainOnFailure(session_id, held));
  if (!typed) {
    pending.HoldPendingFiles(session_id, held);
    return {session_id, typed.error()};
  }
  pending.ClearPendingFiles(session_id);
  return {session_id, Error()};
}

}  // namespace kivo::lark
