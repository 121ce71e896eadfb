#include "lark/attachment_names.h"

#include <time.h>

#include <cstdio>
#include <filesystem>

#include "common/percent_encoding.h"
#include "common/strings.h"

namespace kivo::lark {
namespace {

bool allowedNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool trimmedNameByte(char c) { return c == '.' || c == '_' || c == '-'; }

// A file name holds at most 255 bytes; the stored one is the 24-byte stamp,
// "_" and the safe name.
constexpr size_t kMaxSafeNameBytes = 255 - 24 - 1;
// A longer tail after the last "." is no extension worth keeping whole.
constexpr size_t kMaxKeptExtensionBytes = 32;

// Cuts a name that would not fit the file system, keeping its extension.
std::string fitted(std::string name) {
  if (name.size() <= kMaxSafeNameBytes) return name;
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    ext = name.substr(dot);
  }
  std::string stem = name.substr(0, kMaxSafeNameBytes - ext.size());
  while (!stem.empty() && trimmedNameByte(stem.back())) stem.pop_back();
  if (stem.empty()) stem = "file";
  return stem + ext;
}

}  // namespace

std::string SafeLarkAttachmentFilename(const std::string& kind, const std::string& /*key*/, const std::string& name,
                                       const std::string& /*source_message_id*/, bool /*optional*/,
                                       const std::string& platform_name) {
  std::string source = name;
  if (source.empty()) source = platform_name;
  if (source.empty()) source = kind == "image" ? "image" : "file";
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  if (auto slash = source.rfind('/'); slash != std::string::npos && source.size() > 1) {
    source = source.substr(slash + 1);
  }
  std::string out;
  bool inRun = false;
  for (unsigned char c : source) {
    if (allowedNameByte(c)) {
      out += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  size_t b = 0, e = out.size();
  while (b < e && trimmedNameByte(out[b])) ++b;
  while (e > b && trimmedNameByte(out[e - 1])) --e;
  out = out.substr(b, e - b);
  if (out.empty()) out = "file";
  if (kind == "image" && out.find('.') == std::string::npos) out += ".png";
  return fitted(std::move(out));
}

std::string LarkAttachmentStamp(TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%09ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, frac);
  return buf;
}

std::string LarkContentDispositionFilename(const std::string& value) {
  std::string plain, extended;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    // A quoted value may hold a ";".
    size_t quote = value.find('"', pos);
    if (quote != std::string::npos && quote < semi) {
      size_t close = value.find('"', quote + 1);
      semi = close == std::string::npos ? std::string::npos : value.find(';', close);
    }
    std::string part = TrimASCIISpace(value.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    pos = semi == std::string::npos ? value.size() : semi + 1;
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ToLowerASCII(TrimASCIISpace(part.substr(0, eq)));
    std::string v = TrimASCIISpace(part.substr(eq + 1));
    if (key == "filename*") {
      // charset'language'percent-encoded
      auto second = v.find('\'', v.find('\'') + 1);
      std::string decoded;
      if (second != std::string::npos && PathUnescape(v.substr(second + 1), decoded)) extended = decoded;
    } else if (key == "filename") {
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string unq;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          unq += v[i];
        }
        v = unq;
      }
      plain = v;
    }
  }
  return !extended.empty() ? extended : plain;
}

Result<std::string> LarkAttachmentDir(const std::string& uploads_dir, const std::string& session_id) {
  const std::string id = TrimUnicodeSpace(session_id);
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return Error::New("invalid session id for attachments: " + session_id);
  }
  if (TrimUnicodeSpace(uploads_dir).empty()) return Error::New("no upload directory for attachments");
  return (std::filesystem::path(uploads_dir) / id / "lark").string();
}

}  // namespace kivo::lark
