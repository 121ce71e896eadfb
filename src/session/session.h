#pragma once
// The persisted records of the session runtime and their JSON forms.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/session_mode.h"
#include "common/timefmt.h"
#include "session/session_status.h"

namespace kivo::session {

// One terminal session, live or stored. Field order is the JSON key order.
struct Session {
  std::string ID;
  std::string Name;
  SessionStatus Status = SessionStatus::kRunning;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<int> ExitCode;
  bool Live = false;
  bool NotifyOnWaiting = false;
  std::string PeerSessionID;
  bool BridgeEnabled = false;
  std::string LarkChatID;
  std::string LarkTopicRootID;
  std::string LarkThreadID;
  bool LarkMentionModeEnabled = false;
  bool AssistantModeEnabled = false;
  bool DeveloperModeEnabled = false;
  int64_t HistorySize = 0;
  std::string RecoveryKey;
  SessionMode LastMode = SessionMode::kShell;
  std::string LastCWD;
  std::string LastPrevCWD;
  std::string LastAgentID;
  std::string AgentName;  // never stored
  std::string LastAgentKind;
  std::string LastAgentStartCommand;
  std::string LastAgentResumeCommand;
  std::string LastAgentHome;
  bool NotificationsAvailable = false;  // never stored

  bool Active() const { return Live && !ShellEnded(Status); }
};

// A new record before creation fills in its own fields.
Session NewSessionRecord();

// JSON form of a session. The session token (recovery_key) is left out unless
// include_recovery_key: it never travels in an HTTP response.
Json SessionToJson(const Session& s, bool include_recovery_key = false);
Result<Session> SessionFromJson(const Json& j);

struct QuickCommand {
  std::string ID;
  std::string Name;
  std::string Text;
  TimePoint CreatedAt{};
};
Json QuickCommandToJson(const QuickCommand& q);

struct LarkContactBinding {
  std::string SenderOpenID;
  std::string DisplayName;
  std::string ChatID;
  std::string SessionID;
  bool Active = false;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};
Json LarkContactBindingToJson(const LarkContactBinding& b);

inline constexpr const char* kEventOutput = "output";
inline constexpr const char* kEventSnapshotRequest = "snapshot_request";
inline constexpr const char* kEventTerminalResize = "terminal_resize";

// One event in a subscriber's queue.
struct RuntimeEvent {
  std::string Type;
  std::string Data;  // bytes of "output"
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  std::string RequestID;
  std::string Purpose;
};

}  // namespace kivo::session
