#pragma once
// The web UI compiled into the executable: every file of web/ by its name.

#include <cstddef>
#include <string_view>

namespace kivo::httpapi {

struct StaticFile {
  std::string_view name;  // "app.js"
  std::string_view data;
};

// The embedded file called name, or null. Names hold no "/".
const StaticFile* FindStaticFile(std::string_view name);

// The generated table (static_files_data.cpp); kStaticFileCount entries.
extern const StaticFile kStaticFiles[];
extern const size_t kStaticFileCount;

}  // namespace kivo::httpapi
