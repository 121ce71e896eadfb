#include "session/runtime_session.h"


namespace kivo::session {

RuntimeSession::RuntimeSession(Init init)
    : manager_(std::move(init.host)),
      storeLane_(init.storeWriter ? init.storeWriter->OpenLane(init.record.ID) : nullptr),
      id_(init.record.ID),
      terminal_(init.handle ? init.handle->GetTerminal() : nullptr),
      process_(init.handle ? init.handle->Process() : nullptr),
      session_(std::move(init.record)),
      exitOutputDrain_(init.exitOutputDrain),
      nextSeq_(init.nextSeq) {
  round_.QueueInputUntil(init.inputQueueUntil);
  cards_.startup.StartIn(init.startupPhase);
}

std::shared_ptr<RuntimeSession> RuntimeSession::Make(Init init) {
  return std::shared_ptr<RuntimeSession>(new RuntimeSession(std::move(init)));
}

RuntimeSession::~RuntimeSession() {
  // The workers hold the runtime while they run, so the last reference can be
  // dropped by one of them as it returns: that one cannot join itself.
  // The auto-refresh loop waits on its signal holding the runtime weakly: it
  // ends at once and is joined with the card state.
  cards_.autoRefresh.Stop();
  for (std::jthread* t : {&reader_, &waiter_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

Session RuntimeSession::Snapshot() const {
  MutexLock lk(mu_);
  return session_;
}

bool RuntimeSession::Closed() const {
  MutexLock lk(mu_);
  return closed_;
}

std::shared_ptr<Terminal> RuntimeSession::GetTerminal() const {
  MutexLock lk(mu_);
  return closed_ ? nullptr : terminal_;
}

std::pair<uint16_t, uint16_t> RuntimeSession::TerminalSize() const {
  MutexLock lk(mu_);
  uint16_t cols = terminalCols_ < 80 ? kDefaultTerminalCols : terminalCols_;
  uint16_t rows = terminalRows_ < 20 ? kDefaultTerminalRows : terminalRows_;
  return {cols, rows};
}

std::pair<Session, Error> RuntimeSession::bindLarkChat(const std::string& chatID) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    session_.LarkChatID = chatID;
    // Cards that waited for a chat may go out now.
    if (!chatID.empty()) cards_.settings.requireLarkChat = false;
    session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  Error err = persist(copy);
  return {copy.record, err};
}

// ----- store writes -----
//
// Writes of one session must land in the order the record changed, although
// they are made after the session lock is released and from several threads
// (output reader, exit waiter, callers). Each change takes a version under the
// lock; a copy older than the one stored last is not written, and once the
// shell's end is stored (or the runtime was closed) nothing more is written,
// so a dead shell is never stored back as live. The store writer keeps that
// rule per runtime (its Lane) and commits the writes of every session in
// batches.

RuntimeSession::RecordCopy RuntimeSession::copyForStoreLocked() {
  return RecordCopy{session_, ++recordVersion_};
}

Error RuntimeSession::persist(const RecordCopy& copy) { return persist(copy, Context::Background()); }

Error RuntimeSession::persist(const RecordCopy& copy, const Context& ctx) {
  if (!storeLane_) return Error();
  if (ctx.Done()) return ctx.Err();
  return storeLane_->Store(copy.record, copy.version);
}

void RuntimeSession::persistLater(const RecordCopy& copy) {
  // Refused only for a newer copy or a sealed lane.
  if (storeLane_) (void)storeLane_->AddRecord(copy.record, copy.version);
}

Error RuntimeSession::persistCurrent(const Context& ctx) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    copy = copyForStoreLocked();
  }
  return persist(copy, ctx);
}

void RuntimeSession::persistFinal(const RecordCopy& copy) {
  if (!storeLane_) return;
  // Queued after every chunk the reader handed over before the end; the seal
  // waits for the commit that carries them all.
  (void)storeLane_->AddRecord(copy.record, copy.version);  // refused only for a newer copy or a sealed lane
  storeLane_->Seal();
}

void RuntimeSession::sealStore() {
  if (storeLane_) storeLane_->Seal();
}

}  // namespace kivo::session
