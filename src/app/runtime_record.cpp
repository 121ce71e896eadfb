/*
 * Builds, stores, reads back and removes the JSON file that describes a running service.
 * NewRuntimeRecord makes the record, and RegisterRuntimeRecord turns it into text and writes it to
 * a path derived from the data root and the port, so a later registration on the same port
 * replaces the earlier one. ReadRuntimeRecord reverses this through ParseRuntimeRecord, and
 * UnregisterRuntimeRecord uses it to compare instance ids before it deletes.
 */
#include "app/runtime_record.h"

#include <filesystem>
#include <unistd.h>

#include "app/paths.h"
#include "app/service.h"
#include "app/version.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json.h"

namespace kivo::app {

Result<RuntimeRecord> NewRuntimeRecord(const std::string& port, const std::string& config_dir) {
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  // Each random byte gives two hex digits: 16 make the 32 of the id, and 32 make the 64 of the
  // token below.
  auto id = crypto::RandomHex(16);
  if (!id) return id.error();
  auto token = crypto::RandomHex(32);
  if (!token) return token.error();
  RuntimeRecord r;
  r.InstanceID = *id;
  r.Token = *token;
  r.Port = port;
  r.PID = static_cast<int>(::getpid());
  r.Version = kVersion;
  r.StartedAt = Now();
  r.ConfigDir = config_dir;
  r.Executable = *exe;
  return r;
}

std::string RuntimeRecordPath(const std::string& data_root, const std::string& port) {
  return (std::filesystem::path(RunDir(data_root)) / ("service-" + port + ".json")).string();
}

std::string RuntimeRecordText(const RuntimeRecord& r) {
  // The keys must stay the same as those ParseRuntimeRecord looks up.
  Json j = Json::object();
  j["instance_id"] = r.InstanceID;
  j["token"] = r.Token;
  j["port"] = r.Port;
  j["pid"] = r.PID;
  j["version"] = r.Version;
  j["started_at"] = FormatRFC3339(r.StartedAt);
  j["config_dir"] = r.ConfigDir;
  j["executable"] = r.Executable;
  return JsonDumpIndented(j) + "\n";
}

Result<RuntimeRecord> ParseRuntimeRecord(const std::string& text) {
  auto j = JsonParse(text);
  if (!j) return j.error();
  if (!j->is_object()) return Error::New("runtime record: not an object");
  RuntimeRecord r;
  auto text_of = [&](const char* key, std::string& into) -> Error {
    if (JsonReadOptionalText(*j, key, into)) return Error();
    return Error::New(std::string("runtime record: ") + key + " is not a string");
  };
  // Each key is paired with the field it fills; the first value of a wrong type ends the parse
  // with an error naming its key.
  for (auto [key, field] : {std::pair{"instance_id", &r.InstanceID}, std::pair{"token", &r.Token},
                            std::pair{"port", &r.Port}, std::pair{"version", &r.Version},
                            std::pair{"config_dir", &r.ConfigDir}, std::pair{"executable", &r.Executable}}) {
    if (Error err = text_of(key, *field)) return err;
  }
  // An absent or null pid leaves PID at 0, which ProcessGone and ProcessWatch do not take for a
  // process.
  if (auto it = j->find("pid"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::New("runtime record: pid is not an integer");
    r.PID = it->get<int>();
  }
  std::string started;
  if (Error err = text_of("started_at", started)) return err;
  // An empty time leaves StartedAt at its default; text that does not parse fails the whole
  // record.
  if (!started.empty()) {
    auto t = ParseRFC3339(started);
    if (!t) return Error::Wrap("runtime record: started_at", t.error());
    r.StartedAt = *t;
  }
  return r;
}

Result<RuntimeRecord> ReadRuntimeRecord(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  return ParseRuntimeRecord(*text);
}

Error RegisterRuntimeRecord(const std::string& data_root, const RuntimeRecord& record) {
  // The directory has to be there before the file can be written into it.
  if (Error err = MakeRunDir(data_root)) return err;
  return WriteFileAtomic(RuntimeRecordPath(data_root, record.Port), RuntimeRecordText(record), 0600);
}

void UnregisterRuntimeRecord(const std::string& data_root, const RuntimeRecord& record) {
  const std::string path = RuntimeRecordPath(data_root, record.Port);
  auto current = ReadRuntimeRecord(path);
  // A file that cannot be read or parsed is left in place too, since its owner is unknown.
  if (!current || current->InstanceID != record.InstanceID) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::vector<std::string> RuntimeRecordFiles(const std::string& data_root) {
  std::vector<std::string> files;
  std::error_code ec;
  // With an error code given, a directory that cannot be opened yields the end iterator, so a data
  // root without a registry gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(RunDir(data_root), ec)) {
    const std::string name = entry.path().filename().string();
    // "service-" and ".json" take 13 characters together, so the size check demands something
    // between them: "service-.json" is skipped and "service-1.json" is kept. The middle part is
    // not checked to be a port.
    if (name.size() > 13 && name.rfind("service-", 0) == 0 && name.ends_with(".json")) {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

}  // namespace kivo::app
