/*
 * Splits a batch into single-item store calls, chunks before records; nothing is rolled back, so
 * an error can leave it partly stored.
 */
#include "session/store.h"

namespace kivo::session {

Error Store::WriteBatch(const Context& ctx, const StoreBatch& batch) {
  Error first;
  for (const auto& c : batch.Chunks) {
    Error err = AppendOutput(ctx, c.SessionID, c.Seq, c.Data);
    if (err && !first) first = std::move(err);
  }
  for (const auto& s : batch.Sessions) {
    Error err = UpdateSession(ctx, s);
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace kivo::session
