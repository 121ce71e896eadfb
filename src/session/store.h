#pragma once
// The persistence interface of one bot's session runtime.

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "session/session.h"

namespace kivo::session {

template <typename T>
struct Found {
  T value{};
  bool found = false;
};

// One numbered chunk of a session's terminal output.
struct OutputChunk {
  std::string SessionID;
  int64_t Seq = 0;
  std::string Data;
};

// Output chunks and session records that are written together.
struct StoreBatch {
  std::vector<OutputChunk> Chunks;
  std::vector<Session> Sessions;
};

class Store {
 public:
  virtual ~Store() = default;
  // A chunk whose (session id, seq) is stored already is ignored without error.
  virtual Error AppendOutput(const Context& ctx, const std::string& session_id, int64_t seq,
                             const std::string& data) = 0;
  virtual Error CreateQuickCommand(const Context& ctx, const QuickCommand& q) = 0;
  // An id that exists already is an error.
  virtual Error CreateSession(const Context& ctx, const Session& s) = 0;
  virtual Error DeactivateLarkContactBinding(const Context& ctx, const std::string& sender_open_id) = 0;
  virtual Error DeleteAllSessions(const Context& ctx) = 0;
  virtual Error DeleteQuickCommand(const Context& ctx, const std::string& id) = 0;
  virtual Error DeleteSession(const Context& ctx, const std::string& id) = 0;
  virtual Result<Found<LarkContactBinding>> GetLarkContactBinding(const Context& ctx,
                                                                  const std::string& sender_open_id) = 0;
  virtual Result<Found<Session>> GetSession(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<QuickCommand>> ListQuickCommands(const Context& ctx) = 0;  // newest first
  virtual Result<std::vector<Session>> ListSessions(const Context& ctx) = 0;            // newest first
  virtual Result<std::string> Output(const Context& ctx, const std::string& session_id) = 0;
  // Overwrites every stored field but ID and CreatedAt; an unknown id is no error.
  virtual Error UpdateSession(const Context& ctx, const Session& s) = 0;
  virtual Error UpsertLarkContactBinding(const Context& ctx, const LarkContactBinding& b) = 0;
  // The chunks as AppendOutput stores them, then the records as UpdateSession
  // does. A store with transactions writes all of it or none of it; this
  // fallback for stores without them writes the parts one by one, keeps going
  // past a failure and returns the first error.
  virtual Error WriteBatch(const Context& ctx, const StoreBatch& batch);
};

}  // namespace kivo::session
