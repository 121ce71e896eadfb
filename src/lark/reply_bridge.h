#pragma once
// One bot's chat-to-terminal bridge: it wires the bot's chat settings, its
// platform calls and its event long connection together, keeps the
// replaceable functions through which every platform call is made, and runs
// what the settings ask of new sessions (start commands and presets).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http_retry.h"
#include "lark/chat_settings.h"
#include "lark/connection.h"
#include "lark/message_content.h"
#include "lark/open_platform_calls.h"
#include "lark/pending_files.h"
#include "lark/platform_types.h"
#include "session/agent_config.h"
#include "session/lark_conversation.h"
#include "session/session.h"

namespace kivo::session {
class Manager;
}

namespace kivo::lark {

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

class LarkReplyBridge {
 public:
  LarkReplyBridge(std::string app_id, std::string app_secret, std::shared_ptr<session::Manager> manager,
                  std::string uploads_dir, LarkReplyBridgeOptions opts = {});
  ~LarkReplyBridge();

  // ----- the parts -----
  LarkChatSettings& Settings() { return settings_; }
  const LarkChatSettings& Settings() const { return settings_; }
  LarkPlatformCalls& Calls() { return *calls_; }
  LarkConnection& Connection() { return connection_; }
  // Neither stops nor starts the connection; clears the cached bot identity.
  void SetAppCredentials(const std::string& app_id, const std::string& app_secret);
  std::string AppID() const;
  const std::string& UploadsDir() const { return uploadsDir_; }

  // A Manager, a client and both credentials.
  bool Available() const;
  // "unconfigured", or the connection's status.
  std::string ConnectionStatus() const;
  // The connection, when available (else returns at once without error).
  Error Start(const Context& ctx);

  // ----- the calls as the bot makes them -----
  LarkBridgeSeams& Seams() { return seams_; }
  // The seams that need a "cli_" app id, empty for any other current app id.
  decltype(LarkBridgeSeams::fetchReferencedMessages) ReferencedMessagesSeam() const;
  decltype(LarkBridgeSeams::fetchChatMetadata) ChatMetadataSeam() const;
  // Redacted and cut for a chat; skipped without a seam or a message id.
  Error ReplyLarkText(const LarkCallContext& ctx, const std::string& message_id, const std::string& text);
  Error ReplyLarkRawText(const LarkCallContext& ctx, const std::string& message_id, const std::string& text);
  // The cached identity, else a fetched one; not found on failure.
  std::pair<LarkBotIdentity, bool> CurrentBotIdentity(const LarkCallContext& ctx);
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

  // Files typed into a session without Enter, per session.
  LarkPendingFiles& PendingFiles() { return pendingFiles_; }

 private:
  void fillSeams();

  const std::shared_ptr<session::Manager> manager_;
  const std::string uploadsDir_;
  LarkChatSettings settings_;
  const std::shared_ptr<LarkOpenPlatformCalls> calls_;
  LarkBridgeSeams seams_;
  LarkPendingFiles pendingFiles_;
  // Last, so that it stops first.
  LarkConnection connection_;
};

}  // namespace kivo::lark
