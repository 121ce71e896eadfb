#pragma once
// Screen fixtures: files of cases, each a set of named sections.
//
//   ==== case name
//   @@ screen
//   <rows of the screen>
//   @@ input
//   <the round's input>
//
// A section holds the rows up to the next "@@" or "====" row, without the
// empty rows at its end. Paths are relative to tests/cards/fixtures.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_test_paths.h"

namespace kivo::cards::testing {

struct FixtureCase {
  std::string file;
  std::string name;
  std::map<std::string, std::string> sections;

  bool Has(const std::string& key) const { return sections.count(key) > 0; }
  std::string Get(const std::string& key) const {
    auto it = sections.find(key);
    return it == sections.end() ? std::string() : it->second;
  }
};

inline std::string FixturePath(const std::string& file) {
  return std::string(KIVO_SOURCE_DIR) + "/tests/cards/fixtures/" + file;
}

inline std::vector<FixtureCase> LoadFixtures(const std::string& file) {
  std::ifstream in(FixturePath(file), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << file;
  std::vector<FixtureCase> cases;
  std::string key;
  std::vector<std::string> rows;
  auto flush = [&] {
    if (cases.empty() || key.empty()) return;
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += rows[i];
    }
    cases.back().sections[key] = text;
    key.clear();
    rows.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("==== ")) {
      flush();
      cases.push_back({file, line.substr(5), {}});
    } else if (line.starts_with("@@ ")) {
      flush();
      key = line.substr(3);
    } else if (!key.empty()) {
      rows.push_back(line);
    }
  }
  flush();
  EXPECT_FALSE(cases.empty()) << "no cases in " << file;
  return cases;
}

}  // namespace kivo::cards::testing
