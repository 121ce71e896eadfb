#pragma once
// The card notifier's state as its file holds it: the current card of every
// session and chat, the replaced cards still to be retired, and the ids of
// replaced and deleted cards. Replaced and deleted ids are kept for a week
// after their replacement, long enough for any late callback or update, and
// then dropped so the file stays small; their times are stored beside them.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/waiting_notifier.h"

namespace kivo::lark {

inline constexpr std::chrono::hours kRetiredCardKeep{24 * 7};
// And at most this many of them, so a busy week cannot grow the state and the
// file without bound: past it the earliest retired go, down to nine tenths, so
// that the next few writes have nothing to sort.
inline constexpr size_t kRetiredCardsKept = 10000;

struct CardStateData {
  // Key: session id, a NUL character, chat id.
  std::map<std::string, session::WaitingNotification> Latest;
  std::map<std::string, session::WaitingNotification> Pending;  // by message id
  std::map<std::string, bool> Recalled;
  std::map<std::string, bool> Retired;
  // Unix seconds at which a retired (or recalled) id was retired.
  std::map<std::string, int64_t> RetiredAt;
};

std::string CardStateKey(const std::string& session_id, const std::string& chat_id);

// "cards-<hex of the app id>.json" in dir.
std::string CardStateFileName(std::string_view app_id);

// Compact JSON, sections in the order Latest, Pending, Recalled, Retired,
// then the retirement times.
std::string EncodeCardState(const CardStateData& data);
Result<CardStateData> DecodeCardState(std::string_view text);

// Drops retired and recalled ids retired more than a week before now, and the
// earliest retired past kRetiredCardsKept, unless a retirement of theirs is
// still pending. An id without a time is given now.
void PruneCardState(CardStateData& data, std::chrono::system_clock::time_point now);

// Prunes, then writes the file atomically with mode 0600.
Error SaveCardState(const std::string& path, CardStateData& data, std::chrono::system_clock::time_point now);
// A missing or unreadable file is an empty state and no error; a file of the
// wrong shape is an empty state and the error.
std::pair<CardStateData, Error> LoadCardState(const std::string& path);

}  // namespace kivo::lark
