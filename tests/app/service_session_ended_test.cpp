/*
 * Checks that the hook run at a session's end removes that session's upload folder with its
 * content, and nothing else.
 */
#include "app/service_session_ended.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/service.h"
#include "test_support.h"

namespace kivo::app {
namespace {

TEST(SessionEndedHookTest, OnlyTheRuntimesOwnIdFormNamesAnUploadFolder) {
  testing::TempDir dir;
  const std::string uploads = dir / "uploads";
  for (const char* sub : {"uploads/sess-12", "uploads/sess-12x", "uploads/keep", "elsewhere"}) {
    std::filesystem::create_directories(dir / sub);
  }
  testing::Spit(dir / "uploads/sess-12/20260101.png", "image");

  auto hook = SessionEndedHook(uploads);
  // Only sess-12, the prefix followed by digits alone, may remove anything. An unchecked
  // "../elsewhere" would lead out of the uploads folder, and an empty id would name the uploads
  // folder itself.
  for (const char* id : {"sess-12", "sess-12x", "sess-", "../elsewhere", "keep", ""}) hook(id);

  EXPECT_FALSE(std::filesystem::exists(dir / "uploads/sess-12"));
  EXPECT_TRUE(std::filesystem::exists(dir / "uploads/sess-12x"));
  EXPECT_TRUE(std::filesystem::exists(dir / "uploads/keep"));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere"));
  hook("sess-99");  // nothing to remove is no failure

  EXPECT_TRUE(IsSessionIDForm("sess-1"));
  EXPECT_FALSE(IsSessionIDForm("sess-1/.."));
  EXPECT_FALSE(IsSessionIDForm("SESS-1"));
}

}  // namespace
}  // namespace kivo::app
