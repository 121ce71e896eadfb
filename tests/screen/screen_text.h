#pragma once
// Screens for the tables: one string per terminal row.

#include <string>
#include <vector>

namespace kivo::screen::testing {

inline std::string Rows(const std::vector<std::string>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(rows[i]);
  }
  return out;
}

}  // namespace kivo::screen::testing
