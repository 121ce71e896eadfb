/*
 * Runs PathClean and PathBase over tables of input and wanted text; the paths are plain strings
 * that need not exist on disk. PathClean has to give one spelling for each path in its table,
 * while PathBase picks the last element out of the text as it was written.
 */
#include "common/lexical_path.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

// Cleaning cases: already clean, slashes, dots, and combinations.
const std::pair<const char*, const char*> kCleanCases[] = {
    // Already clean
    {"", "."}, {"abc", "abc"}, {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"}, {".", "."},
    {"..", ".."}, {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
    // Remove trailing slash
    {"abc/", "abc"}, {"abc/def/", "abc/def"}, {"a/b/c/", "a/b/c"}, {"./", "."}, {"../", ".."},
    {"../../", "../.."}, {"/abc/", "/abc"},
    // Remove doubled slash
    {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"}, {"///abc", "/abc"},
    {"//abc//", "/abc"}, {"abc//", "abc"},
    // Remove . elements
    {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
    // Remove .. elements
    {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    // Combinations
    {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
};

// A ".." removes the element kept before it and stays when none is left. In
// "abc/def/../../../ghi/jkl/../../../mno" the first three leave "..", the next three remove jkl
// and ghi and add another, which gives "../../mno". A rooted path drops the surplus instead and
// ends at "/".
TEST(LexicalPathTest, CleanDropsRepeatedSlashesDotsAndResolvedDotDots) {
  for (const auto& [in, want] : kCleanCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PathClean(in), want);
    EXPECT_EQ(PathClean(want), want);  // clean is idempotent
  }
}

// Trailing slashes do not count as an empty last element, so "x/" gives "x", but a path of slashes
// alone stays "/". The path is not cleaned first: "/." gives ".", not "/".
TEST(LexicalPathTest, BaseIsTheLastElementWithDotForNothing) {
  // The last element of a path.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PathBase(in), want);
  }
}

}  // namespace
}  // namespace kivo
