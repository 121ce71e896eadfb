#include "lark/card_state_file.h"

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json.h"
#include "lark/waiting_notification_json.h"

namespace kivo::lark {

namespace {

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Error decodeRecords(const Json& root, const char* key, std::map<std::string, session::WaitingNotification>& out) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return Error();
  if (!it->is_object()) return Error::New(std::string(key) + " is not an object");
  for (auto e = it->begin(); e != it->end(); ++e) {
    auto n = WaitingNotificationFromJson(e.value());
    if (!n) return Error::Wrap(std::string(key) + " " + e.key(), n.error());
    out[e.key()] = std::move(*n);
  }
  return Error();
}

Error decodeFlags(const Json& root, const char* key, std::map<std::string, bool>& out) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return Error();
  if (!it->is_object()) return Error::New(std::string(key) + " is not an object");
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_boolean()) return Error::New(std::string(key) + " " + e.key() + " is not a boolean");
    if (e.value().get<bool>()) out[e.key()] = true;
  }
  return Error();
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
  Json root = Json::object();
  Json latest = Json::object();
  for (const auto& [k, n] : data.Latest) latest[k] = WaitingNotificationToJson(n);
  Json pending = Json::object();
  for (const auto& [k, n] : data.Pending) pending[k] = WaitingNotificationToJson(n);
  Json recalled = Json::object();
  for (const auto& [k, v] : data.Recalled) {
    if (v) recalled[k] = true;
  }
  Json retired = Json::object();
  for (const auto& [k, v] : data.Retired) {
    if (v) retired[k] = true;
  }
  Json retiredAt = Json::object();
  for (const auto& [k, t] : data.RetiredAt) retiredAt[k] = t;
  root["Latest"] = std::move(latest);
  root["Pending"] = std::move(pending);
  root["Recalled"] = std::move(recalled);
  root["Retired"] = std::move(retired);
  root["RetiredAt"] = std::move(retiredAt);
  return JsonDump(root);
}

Result<CardStateData> DecodeCardState(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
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
  auto timeOf = [&](const std::string& id) {
    auto [it, inserted] = data.RetiredAt.try_emplace(id, nowSeconds);
    return it->second;
  };
  auto prune = [&](std::map<std::string, bool>& ids) {
    for (auto it = ids.begin(); it != ids.end();) {
      if (!data.Pending.contains(it->first) && timeOf(it->first) < cutoff) {
        it = ids.erase(it);
      } else {
        ++it;
      }
    }
  };
  prune(data.Recalled);
  prune(data.Retired);
  for (auto it = data.RetiredAt.begin(); it != data.RetiredAt.end();) {
    if (!data.Retired.contains(it->first) && !data.Recalled.contains(it->first)) {
      it = data.RetiredAt.erase(it);
    } else {
      ++it;
    }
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
