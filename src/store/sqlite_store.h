#pragma once
// One bot's sessions, output chunks, quick commands, contact bindings and
// handled chat messages in one SQLite database file.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "session/chat_message_journal.h"
#include "session/store.h"
#include "store/checkpointer.h"
#include "store/connection.h"

namespace kivo::store {

class SQLite final : public session::Store, public session::ChatMessageJournal {
 public:
  // Opens or creates the file (mode 0600) and brings its schema up to date.
  // A failing step closes the database and returns SQLite's error as it came.
  static Result<std::unique_ptr<SQLite>> Open(const std::string& path);

  ~SQLite() override;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  // Later calls fail with ErrClosed(); closing twice is no error.
  Error Close();
  // A consistent copy of the whole database in a new file at target.
  Error Backup(const Context& ctx, const std::string& target);

  Error AppendOutput(const Context& ctx, const std::string& session_id, int64_t seq,
                     const std::string& data) override;
  Error CreateQuickCommand(const Context& ctx, const session::QuickCommand& q) override;
  Error CreateSession(const Context& ctx, const session::Session& s) override;
  Error DeactivateLarkContactBinding(const Context& ctx,
                                     const std::string& sender_open_id) override;
  Error DeleteAllSessions(const Context& ctx) override;
  Error DeleteQuickCommand(const Context& ctx, const std::string& id) override;
  Error DeleteSession(const Context& ctx, const std::string& id) override;
  Result<session::Found<session::LarkContactBinding>> GetLarkContactBinding(
      const Context& ctx, const std::string& sender_open_id) override;
  Result<session::Found<session::Session>> GetSession(const Context& ctx,
                                                      const std::string& id) override;
  Result<std::vector<session::QuickCommand>> ListQuickCommands(const Context& ctx) override;
  Result<std::vector<session::Session>> ListSessions(const Context& ctx) override;
  Result<std::string> Output(const Context& ctx, const std::string& session_id) override;
  Error UpdateSession(const Context& ctx, const session::Session& s) override;
  Error UpsertLarkContactBinding(const Context& ctx, const session::LarkContactBinding& b) override;
  // One transaction: all of the batch is stored, or none of it.
  Error WriteBatch(const Context& ctx, const session::StoreBatch& batch) override;

  // The handled chat messages (chat_message_journal.cpp).
  Result<bool> HandledRecently(const Context& ctx, const std::string& message_id, TimePoint now) override;
  Error MarkHandled(const Context& ctx, const std::string& message_id, TimePoint now) override;
  Error AcceptInputs(const Context& ctx, const session::JournaledChatMessage& message) override;
  Error InputDone(const Context& ctx, const std::string& message_id, const std::string& text) override;
  Result<std::vector<session::JournaledChatMessage>> WaitingInputs(const Context& ctx) override;
  Error DropSessionInputs(const Context& ctx, const std::string& session_id) override;

  static const Error& ErrClosed();  // "database is closed"

 private:
  explicit SQLite(Connection conn) : conn_(std::move(conn)) {}

  // Expects mu_ held. ErrClosed() after Close, the context's error once it is
  // done, success when a statement may run.
  Error ReadyLocked(const Context& ctx) const;

  std::mutex mu_;  // one statement at a time on the one connection
  Connection conn_;
  // Declared after the connection, so gone before it closes.
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace kivo::store
