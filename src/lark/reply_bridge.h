#pragma once
// One bot's chat-to-terminal bridge: its credentials, its open-platform client,
// its event long connection, the chat settings the application applies, and
// the replaceable functions through which it makes every platform call.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lark/event_dispatcher.h"
#include "lark/message_content.h"
#include "lark/open_platform_client.h"
#include "lark/pending_files.h"
#include "lark/platform_types.h"
#include "common/http_retry.h"
#include "lark/ws_client.h"
#include "session/agent_config.h"
#include "session/lark_conversation.h"
#include "session/session.h"

namespace kivo::session {
class Manager;
}

namespace kivo::lark {

inline constexpr const char* kDefaultSessionChatPrefix = "Kivo · ";
inline constexpr const char* kDefaultIgnoreMessagePrefix = "/i";
extern const char* const kDefaultAutoSummaryPrompt;

struct LarkReplyBridgeOptions {
  std::string BaseURL = kLarkOpenBaseURL;
  RetrySchedule Schedule;  // how requests are sent and retry pauses taken
  std::chrono::milliseconds PingEvery{120000};
  std::chrono::milliseconds RetryEvery{2000};
  size_t Workers = 16;
};

// Every platform call of the bridge; an empty member makes its callers skip it.
struct LarkBridgeSeams {
  std::function<Error(const LarkCallContext&, const std::string& message_id, const std::string& text)> replyText;
  std::function<Error(const LarkCallContext&, const std::string& message_id, const std::string& emoji)> addReaction;
  std::function<Result<std::string>(const LarkCallContext&, const std::string& session_id, const std::string& name,
                                    const std::string& owner_open_id)>
      createChat;
  std::function<Result<std::string>(const LarkCallContext&, const std::string& session_id, const std::string& name,
                                    const std::vector<std::string>& members)>
      createContactChat;
  std::function<Result<std::string>(const LarkCallContext&, const std::string& open_id)> fetchUserDisplayName;
  std::function<Result<std::vector<LarkReferencedMessage>>(const LarkCallContext&, const std::string& message_id)>
      fetchReferencedMessages;
  std::function<Error(const LarkCallContext&, const std::string& chat_id, const std::string& text)> sendChatText;
  std::function<Error(const LarkCallContext&, const std::string& chat_id)> removeBotFromChat;
  std::function<Result<LarkBotIdentity>(const LarkCallContext&)> fetchBotIdentity;
  std::function<Result<session::LarkChatMetadata>(const LarkCallContext&, const std::string& chat_id)> fetchChatMetadata;
  std::function<Result<PendingLarkAttachment>(const LarkCallContext&, const std::string& message_id,
                                             const std::string& session_id, const LarkAttachmentRef& ref)>
      downloadFile;
};

// A chat's start command: the session's name and the preset codes it names.
struct LarkStartCommand {
  std::string Name;
  std::string Codes;
  bool IsStart = false;
};

// A name preset's run: whether the session's name had one, and the error
// that stopped its typing.
struct LarkNamePresetRun {
  bool Applied = false;
  Error Err;
};

// Handlers of the named events that later parts of the bridge provide; an
// empty one answers its event with no response.
struct LarkEventHandlers {
  EventHandler MessageReceive, LegacyMessageReceive, BotAdded, CardActionTrigger;
  CardHandler CardPayload;
};

class LarkReplyBridge {
 public:
  LarkReplyBridge(std::string app_id, std::string app_secret, std::shared_ptr<session::Manager> manager,
                  std::string uploads_dir, LarkReplyBridgeOptions opts = {});
  ~LarkReplyBridge();

  // ----- settings, each replacing the previous value -----
  void SetStartPresets(const std::map<std::string, LarkStartPreset>& presets);
  void SetNamePresets(const std::map<std::string, LarkStartPreset>& presets);
  void SetCustomShortcuts(const std::vector<LarkShortcut>& shortcuts);
  void SetWorkspaceOptions(const std::vector<session::WorkspaceOption>& options);
  void SetDeveloperOpenID(const std::string& open_id);
  void SetDefaultStartSessionName(const std::string& name);
  void SetSessionChatPrefix(const std::string& prefix);
  void SetIgnoreMessagePrefix(const std::string& prefix);
  void SetAutoSummaryPrompt(const std::string& prompt);
  // Neither stops nor starts the connection; clears the cached bot identity.
  void SetAppCredentials(const std::string& app_id, const std::string& app_secret);
  void SetEventHandlers(LarkEventHandlers handlers);

  std::string SessionChatPrefix() const;
  std::string IgnoreMessagePrefix() const;
  std::string AutoSummaryPrompt() const;
  std::string DeveloperOpenID() const;
  std::string DefaultStartSessionName() const;
  std::string AppID() const;
  const std::string& UploadsDir() const { return uploadsDir_; }
  std::map<std::string, LarkStartPreset> StartPresets() const;
  std::map<std::string, LarkStartPreset> NamePresets() const;

  // ----- lifecycle -----
  bool Available() const;
  // "unconfigured", "stopped", or the connection's status.
  std::string ConnectionStatus() const;
  // Holds the event connection until Stop or until ctx ends. Returns at once,
  // without error, when not available, retired or already started.
  Error Start(const Context& ctx);
  void Stop();
  // Stops for good.
  void Retire();
  // The event types Start registers.
  static const std::vector<std::string>& RegisteredEventTypes();

  // ----- platform calls -----
  LarkBridgeSeams& Seams() { return seams_; }
  // The seams that need a "cli_" app id, empty for any other current app id.
  decltype(LarkBridgeSeams::fetchReferencedMessages) ReferencedMessagesSeam() const;
  decltype(LarkBridgeSeams::fetchChatMetadata) ChatMetadataSeam() const;

  // Redacted and cut for a chat; skipped without a seam or a message id.
  Error ReplyLarkText(const LarkCallContext& ctx, const std::string& message_id, const std::string& text);
  Error ReplyLarkRawText(const LarkCallContext& ctx, const std::string& message_id, const std::string& text);
  // The cached identity, else a fetched one; not found on failure.
  std::pair<LarkBotIdentity, bool> CurrentBotIdentity(const LarkCallContext& ctx);

  Error ReplyTextToMessage(const LarkCallContext& ctx, const std::string& message_id, const std::string& text);
  Error SendTextToChat(const LarkCallContext& ctx, const std::string& chat_id, const std::string& text);
  Result<std::string> CreateLarkChat(const LarkCallContext& ctx, const std::string& session_id,
                                     const std::string& name, const std::string& owner_open_id);
  Result<std::string> CreateLarkContactChat(const LarkCallContext& ctx, const std::string& session_id,
                                            const std::string& name, const std::vector<std::string>& members);
  Error RemoveLarkBotFromChat(const LarkCallContext& ctx, const std::string& chat_id);
  Result<std::string> FetchLarkUserDisplayName(const LarkCallContext& ctx, const std::string& open_id);
  Result<std::vector<LarkReferencedMessage>> FetchLarkReferencedMessages(const LarkCallContext& ctx,
                                                                         const std::string& message_id);
  Error AddLarkMessageReaction(const LarkCallContext& ctx, const std::string& message_id, const std::string& emoji);
  Result<LarkBotIdentity> FetchLarkBotIdentity(const LarkCallContext& ctx);
  Result<session::LarkChatMetadata> FetchLarkChatMetadata(const LarkCallContext& ctx, const std::string& chat_id);

  // ----- what agents read about their chat -----
  // One page of the chat (or of the thread when thread_id is not blank),
  // oldest first: at most 100 messages, 50 in a thread; 50 when limit < 1.
  Result<std::vector<session::LarkChatMessage>> LarkChatMessages(const LarkCallContext& ctx,
                                                                 const std::string& chat_id, int limit,
                                                                 const std::string& thread_id);
  // Through the fetchChatMetadata seam when it is set.
  Result<session::LarkChatMetadata> LarkChatMetadata(const LarkCallContext& ctx, const std::string& chat_id);

  // ----- start commands and presets (start_commands.cpp, start_presets_run.cpp) -----
  LarkStartCommand ParseLarkStartCommand(const std::string& text) const;
  // The name and the code-list text of what follows the keyword.
  std::pair<std::string, std::string> SplitSessionNameAndPresetCodes(const std::string& text) const;
  bool HasNamePreset(const std::string& text) const;
  bool IsStartPresetCodeExpression(const std::string& word) const;
  // Each needs the session live in the bridge's Manager ("runtime not found").
  // Whether the session's name has a preset (it was typed then, possibly
  // only in part: Err tells).
  LarkNamePresetRun RunSessionNamePreset(const std::string& codes, const session::Session& s);
  Error RunDefaultWorkspacePreset(const session::Session& s);
  Error RunSessionStartPresets(const std::string& codes, const session::Session& s);

  // ----- topics (reply_bridge_topic.cpp) -----
  // Replies to the message in a new thread (the text message holds title);
  // uuid makes a repeated request post nothing twice.
  Result<LarkThreadReply> ReplyLarkTopicThread(const LarkCallContext& ctx, const std::string& message_id,
                                               const std::string& title, const std::string& uuid);

  // ----- attachments -----
  // One image or file of a message into <uploads>/<session id>/lark; the
  // default of the downloadFile seam.
  Result<PendingLarkAttachment> DownloadLarkAttachment(const LarkCallContext& ctx, const std::string& message_id,
                                                       const std::string& session_id, const LarkAttachmentRef& ref);
  // Files typed into a session without Enter, per session.
  LarkPendingFiles& PendingFiles() { return pendingFiles_; }

  std::string LarkSessionChatName(const std::string& name) const;

 private:
  std::shared_ptr<const OpenPlatformClient> apiClient() const;
  void fillSeams();

  const LarkReplyBridgeOptions opts_;
  const std::shared_ptr<session::Manager> manager_;
  const std::string uploadsDir_;

  mutable std::mutex mu_;  // settings, credentials, client, identity
  std::string appID_, appSecret_;
  std::shared_ptr<const OpenPlatformClient> apiClient_;
  std::string defaultStartSessionName_;
  std::string sessionChatPrefix_ = kDefaultSessionChatPrefix;
  std::string ignoreMessagePrefix_ = kDefaultIgnoreMessagePrefix;
  std::string autoSummaryPrompt_;
  std::map<std::string, LarkStartPreset> startPresets_, namePresets_;
  std::vector<LarkShortcut> customShortcuts_;
  std::string developerOpenID_;
  std::vector<session::WorkspaceOption> workspaceOptions_;
  LarkBotIdentity botIdentity_;
  LarkEventHandlers handlers_;

  LarkBridgeSeams seams_;
  LarkPendingFiles pendingFiles_;

  mutable std::mutex startMu_;  // start state
  bool retired_ = false;
  std::function<void()> cancelStart_;
  uint64_t startID_ = 0;
  std::shared_ptr<LarkBridgeWSClient> wsClient_;
};

}  // namespace kivo::lark
