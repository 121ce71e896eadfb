#pragma once
// The chat messages a bot has handled, kept across a restart: which ones were
// handled lately (the platform delivers a message again when the service died
// before answering it, and that delivery must not act a second time), and the
// inputs that a message handed to its session and that are not typed yet (the
// message was answered, so no delivery brings them back).

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"

namespace kivo::session {

struct JournaledChatMessage {
  std::string MessageID;
  std::string SessionID;
  // What the chat side needs to type the inputs again; the journal keeps it as it came.
  std::string RouteContext;
  std::vector<std::string> Waiting;  // inputs not yet typed, in order
  TimePoint ReceivedAt{};
};

class ChatMessageJournal {
 public:
  // How long a handled message id is remembered once it waits for nothing.
  static constexpr std::chrono::seconds kRecentWindow{600};

  virtual ~ChatMessageJournal() = default;
  // True for a message handled within kRecentWindow before now, or one whose
  // inputs still wait.
  virtual Result<bool> HandledRecently(const Context& ctx, const std::string& message_id, TimePoint now) = 0;
  // The message was handled; what it recorded before stays. Messages handled
  // before the window that wait for nothing are forgotten.
  virtual Error MarkHandled(const Context& ctx, const std::string& message_id, TimePoint now) = 0;
  // The message hands these inputs to its session; they replace what it
  // recorded before. Called before any of them is typed.
  virtual Error AcceptInputs(const Context& ctx, const JournaledChatMessage& message) = 0;
  // The first waiting input of the message equal to text is typed (or given
  // up); an unknown message or text changes nothing.
  virtual Error InputDone(const Context& ctx, const std::string& message_id, const std::string& text) = 0;
  // Every message with inputs still waiting, oldest first.
  virtual Result<std::vector<JournaledChatMessage>> WaitingInputs(const Context& ctx) = 0;
  // The session is gone: nothing waits for it any more.
  virtual Error DropSessionInputs(const Context& ctx, const std::string& session_id) = 0;
};

}  // namespace kivo::session
