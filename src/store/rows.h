#pragma once
// The records as rows: binding them into the store's statements and reading
// them back in the column order those statements list.

#include "common/error.h"
#include "session/session.h"
#include "store/statement.h"

namespace kivo::store {

// All 26 stored fields, in the order of the INSERT's column list.
void BindSessionInsert(Statement& st, const session::Session& s);
// Every stored field but id and created_at, then id for the WHERE clause.
void BindSessionUpdate(Statement& st, const session::Session& s);
// The 26 columns in the order of the SELECT's list.
Result<session::Session> ReadSession(const Statement& st);

// id, name, text, created_at.
Result<session::QuickCommand> ReadQuickCommand(const Statement& st);
// sender_open_id, display_name, chat_id, session_id, active, created_at, updated_at.
Result<session::LarkContactBinding> ReadContactBinding(const Statement& st);

}  // namespace kivo::store
