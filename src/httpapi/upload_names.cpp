/*
 * Builds the parts of an upload's path. The session id is only checked; the client's file name and
 * media type are only compared with a constant table, whose own spelling is returned; the time is
 * printed as digits. The functions keep no state and need no order of calls.
 */
#include "httpapi/upload_names.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "common/strings.h"

namespace kivo::httpapi {
namespace {

// Extension and media type, sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kImageTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".webp", "image/webp"},
}};

// The extension of the final element of a path: from its last ".", the dot included.
std::string_view FileExtension(std::string_view name) {
  // Folders go first, so a dot in one does not count: "a.b/c" has no extension, "a.b/c.PNG" gives
  // ".PNG".
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

bool IsSessionIDForm(std::string_view id) {
  constexpr std::string_view kPrefix = "sess-";
  if (id.size() <= kPrefix.size() || id.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  // At most 20 digits, so 25 characters with the prefix.
  return id.size() <= kPrefix.size() + 20;
}

std::string UploadExtension(std::string_view client_file_name, std::string_view media_type) {
  const std::string ext = ToLowerASCII(FileExtension(client_file_name));
  for (const auto& [known, type] : kImageTypes) {
    if (known == ext) return std::string(known);
  }
  // Parameters are cut off: "Image/TIFF; x=1" becomes "image/tiff", and the first match gives
  // ".tif", not ".tiff".
  const std::string type = ToLowerASCII(TrimUnicodeSpace(media_type.substr(0, media_type.find(';'))));
  for (const auto& [known, known_type] : kImageTypes) {
    if (known_type == type) return std::string(known);
  }
  return std::string();
}

std::string UploadTimestamp(TimePoint t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  time_t when = static_cast<time_t>(secs.count());
  // The cast to seconds rounds toward zero, so a time before the epoch leaves a negative rest:
  // -0.25 s gives 0 and -250000000, which become second -1 and 750000000 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    --when;
  }
  tm local{};
  localtime_r(&when, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%09lld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(nanos));
  return buf;
}

}  // namespace kivo::httpapi
