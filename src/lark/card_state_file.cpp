#include "lark/card_state_file.h"

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json.h"

#include <nlohmann/json.hpp>
#include "lark/waiting_notification_json.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo::lark {

namespace {

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The sections are read from a tree with sorted keys: the file's keys are
// unique, and an insertion-ordered tree would compare each new key with
// every earlier one.
using SortedJson = nlohmann::json;

Error decodeRecords(const SortedJson& root, const char* key, std::map<std::string, session::WaitingNotification>& out) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return Error();
  if (!it->is_object()) return Error::New(std::string(key) + " is not an object");
  for (auto e = it->begin(); e != it->end(); ++e) {
    auto n = WaitingNotificationFromJson(Json(e.value()));
    if (!n) return Error::Wrap(std::string(key) + " " + e.key(), n.error());
    out.emplace_hint(out.end(), e.key(), std::move(*n));
  }
  return Error();
}

Error decodeFlags(const SortedJson& root, const char* key, std::map<std::string, bool>& out) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return Error();
  if (!it->is_object()) return Error::New(std::string(key) + " is not an object");
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_boolean()) return Error::New(std::string(key) + " " + e.key() + " is not a boolean");
    if (e.value().get<bool>()) out.emplace_hint(out.end(), e.key(), true);
  }
  return Error();
}

// A key as a JSON string. Card ids and most keys are printable ASCII with
// nothing to escape and are written as they are; any other key goes through
// the encoder, so the text is the same either way.
void appendKey(std::string& out, const std::string& key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += JsonDump(Json(key));
    return;
  }
  out.push_back('"');
  out += key;
  out.push_back('"');
}

// One section written as text: the records are encoded one by one, so the
// cost grows with the number of cards and not with its square. encode
// appends an entry's value and returns false for an entry left out.
template <typename Map, typename Encode>
void appendSection(std::string& out, const char* name, const Map& entries, Encode encode) {
  out.push_back('"');
  out += name;
  out += "\":{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    const size_t mark = out.size();
    if (!first) out.push_back(',');
    appendKey(out, k);
    out.push_back(':');
    if (!encode(out, v)) {
      out.resize(mark);
      continue;
    }
    first = false;
  }
  out.push_back('}');
}

}  // namespace

std::string CardStateKey(const std::string& session_id, const std::string& chat_id) {
  std::string key = session_id;
  key.push_back('\0');
  key += chat_id;
  return key;
}

std::string CardStateFileName(std::string_view app_id) { return "cards-" + crypto::Hex(app_id) + ".json"; }

std::string EncodeCardState(const CardStateData& data) {
  auto record = [](std::string& out, const session::WaitingNotification& n) {
    std::string value = JsonDump(WaitingNotificationToJson(n));
    if (value.empty()) return false;
    out += value;
    return true;
  };
  auto flag = [](std::string& out, bool v) {
    if (v) out += "true";
    return v;
  };
  std::string out = "{";
  appendSection(out, "Latest", data.Latest, record);
  out.push_back(',');
  appendSection(out, "Pending", data.Pending, record);
  out.push_back(',');
  appendSection(out, "Recalled", data.Recalled, flag);
  out.push_back(',');
  appendSection(out, "Retired", data.Retired, flag);
  out.push_back(',');
  appendSection(out, "RetiredAt", data.RetiredAt, [](std::string& out, int64_t t) {
    out += std::to_string(t);
    return true;
  });
  out.push_back('}');
  return out;
}

Result<CardStateData> DecodeCardState(std::string_view text) {
  auto parsed = JsonParseSorted(text);
  if (!parsed) return parsed.error();
  const SortedJson& root = *parsed;
  if (!root.is_object()) return Error::New("card state is not a JSON object");
  CardStateData data;
  if (Error e = decodeRecords(root, "Latest", data.Latest)) return e;
  if (Error e = decodeRecords(root, "Pending", data.Pending)) return e;
  if (Error e = decodeFlags(root, "Recalled", data.Recalled)) return e;
  if (Error e = decodeFlags(root, "Retired", data.Retired)) return e;
  if (auto it = root.find("RetiredAt"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("RetiredAt is not an object");
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_number_integer()) return Error::New("RetiredAt " + e.key() + " is not a number");
      data.RetiredAt[e.key()] = e.value().get<int64_t>();
    }
  }
  return data;
}

void PruneCardState(CardStateData& data, std::chrono::system_clock::time_point now) {
  const int64_t nowSeconds = unixSeconds(now);
  const int64_t cutoff = unixSeconds(now - kRetiredCardKeep);
  // The id maps and the times share their order: each is walked beside the
  // times once, rather than looking every id up among them. This runs before
  // every write of the file, over up to kRetiredCardsKept ids.
  auto prune = [&](std::map<std::string, bool>& ids) {
    auto at = data.RetiredAt.begin();
    for (auto it = ids.begin(); it != ids.end();) {
      const std::string& id = it->first;
      while (at != data.RetiredAt.end() && at->first < id) ++at;
      // A pending retirement keeps its id, and gets no time here.
      if (data.Pending.contains(id)) {
        ++it;
        continue;
      }
      // An id without a time is given now.
      if (at == data.RetiredAt.end() || at->first != id) at = data.RetiredAt.emplace_hint(at, id, nowSeconds);
      if (at->second < cutoff) {
        it = ids.erase(it);
      } else {
        ++it;
      }
    }
  };
  prune(data.Recalled);
  prune(data.Retired);
  // A time stays while its id is retired or recalled.
  auto retired = data.Retired.begin();
  auto recalled = data.Recalled.begin();
  auto listed = [](auto& cursor, const auto& ids, const std::string& id) {
    while (cursor != ids.end() && cursor->first < id) ++cursor;
    return cursor != ids.end() && cursor->first == id;
  };
  for (auto it = data.RetiredAt.begin(); it != data.RetiredAt.end();) {
    const bool kept = listed(retired, data.Retired, it->first);
    if (!kept && !listed(recalled, data.Recalled, it->first)) {
      it = data.RetiredAt.erase(it);
    } else {
      ++it;
    }
  }
  if (data.RetiredAt.size() <= kRetiredCardsKept) return;
  std::vector<std::pair<int64_t, std::string>> byTime;
  byTime.reserve(data.RetiredAt.size());
  for (const auto& [id, at] : data.RetiredAt) {
    if (!data.Pending.contains(id)) byTime.emplace_back(at, id);
  }
  const size_t keep = kRetiredCardsKept - kRetiredCardsKept / 10;
  if (byTime.size() <= keep) return;
  const auto cut = byTime.begin() + static_cast<std::ptrdiff_t>(byTime.size() - keep);
  std::nth_element(byTime.begin(), cut, byTime.end());
  for (auto it = byTime.begin(); it != cut; ++it) {
    data.Retired.erase(it->second);
    data.Recalled.erase(it->second);
    data.RetiredAt.erase(it->second);
  }
}

Error SaveCardState(const std::string& path, CardStateData& data, std::chrono::system_clock::time_point now) {
  PruneCardState(data, now);
  return WriteFileAtomically(path, EncodeCardState(data), 0600);
}

std::pair<CardStateData, Error> LoadCardState(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {CardStateData{}, Error()};
  auto data = DecodeCardState(*text);
  if (!data) return {CardStateData{}, data.error()};
  return {std::move(*data), Error()};
}

}  // namespace kivo::lark
