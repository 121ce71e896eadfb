/*
 * Finds an embedded file by exact name in a linear scan; empty or unknown names give null.
 */
#include "httpapi/static_files.h"

namespace kivo::httpapi {

const StaticFile* FindStaticFile(std::string_view name) {
  if (name.empty()) return nullptr;
  for (size_t i = 0; i < kStaticFileCount; ++i) {
    if (kStaticFiles[i].name == name) return &kStaticFiles[i];
  }
  return nullptr;
}

}  // namespace kivo::httpapi
