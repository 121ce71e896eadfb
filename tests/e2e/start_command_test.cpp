// Start commands in the real executable: a chat's "/start" makes a named
// session whose shell runs the configured presets, and a group that the bot
// is added to gets a session prepared by the workspace and default presets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

class StartCommandE2E : public LarkServiceTest {
 protected:
  void SetUp() override {
    out_ = box_.root() + "/preset-out";
    std::filesystem::create_directories(out_);
    SetDeveloper("ou_dev");
    ASSERT_NO_FATAL_FAILURE(StartService());

    // The presets come from the settings, as a user saves them; no agent is
    // installed, so sessions are plain shells. Each preset writes what its
    // variables became and where the shell stood.
    Reply got = Call("GET", "/api/config");
    ASSERT_EQ(got.status, 200) << got.body;
    Json cfg = ParseJson(got.body);
    cfg["session_start_presets"] = {
        {"1", {{"commands", Json::array({"printf '%s|%s|%s\\n' {{session_name}} {{session_id}} \"$PWD\" > " + out_ +
                                         "/code1-{{session_name_slug_raw}}.txt"})}}},
        {"999999", {{"commands", Json::array({"printf '%s|%s\\n' {{session_name}} \"$PWD\" > " + out_ +
                                              "/default-{{session_name_slug_raw}}.txt"})}}},
    };
    cfg["session_name_presets"] = {
        {"日报", {{"commands", Json::array({"printf '%s\\n' {{preset_codes}} > " + out_ + "/named.txt"})}}}};
    Reply saved = Call("PATCH", "/api/config", JsonDump(cfg));
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_EQ(ParseJson(saved.body)["session_start_presets"], cfg["session_start_presets"]);
  }
  std::string WaitForLine(const std::string& path) {
    std::string text;
    WaitUntil([&] {
      text = ReadText(path);
      return !text.empty() && text.back() == '\n';
    });
    return text;
  }
  // The folder a preset ran in: the default workspace, inside the home and
  // not the home itself.
  void ExpectWorkspace(const std::string& dir) {
    EXPECT_EQ(dir.rfind(box_.home() + "/", 0), 0u) << dir;
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }

  std::string out_;
};

std::vector<std::string> Fields(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
    out.push_back(line.substr(start, bar - start));
  }
  out.push_back(line.substr(start));
  return out;
}

TEST_F(StartCommandE2E, AStartCommandMakesANamedSessionWhosePresetsRun) {
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_team", "group", "ou_dev", "/start demo 1"}).Bytes));
  Json s = SessionOfChat("oc_team");
  ASSERT_TRUE(s.is_object()) << kivo_->Stderr();
  EXPECT_EQ(s["name"], "demo");
  const std::vector<std::string> fields = Fields(WaitForLine(out_ + "/code1-demo.txt"));
  ASSERT_EQ(fields.size(), 3u) << kivo_->Stderr();
  EXPECT_EQ(fields[0], "demo");
  EXPECT_EQ(fields[1], s["id"].get<std::string>());
  ExpectWorkspace(fields[2]);
  // Codes were named, so the default list did not run.
  EXPECT_FALSE(std::filesystem::exists(out_ + "/default-demo.txt"));

  // A name with a preset of its own runs that preset alone.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_2", "oc_daily", "group", "ou_dev", "开始 日报"}).Bytes));
  Json daily = SessionOfChat("oc_daily");
  ASSERT_TRUE(daily.is_object()) << kivo_->Stderr();
  EXPECT_EQ(daily["name"], "日报");
  EXPECT_EQ(WaitForLine(out_ + "/named.txt"), "\n");  // the name preset's code list is empty
}

TEST_F(StartCommandE2E, SomeoneOtherThanTheDeveloperStartsNothing) {
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_team", "group", "ou_other", "/start demo 1"}).Bytes));
  ASSERT_TRUE(fake_.WaitForRequests("POST /open-apis/im/v1/messages/:message_id/reply", 1, 20s)) << kivo_->Stderr();
  const auto replies = fake_.Requests("POST /open-apis/im/v1/messages/:message_id/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ParseJson(ParseJson(replies[0].Body)["content"].get<std::string>())["text"], "只有开发者可以执行此操作");
  EXPECT_TRUE(ParseJson(Http(port_, "GET", "/api/sessions", "", {{"Cookie", cookie_}}).body).empty());
  EXPECT_TRUE(std::filesystem::is_empty(out_));
}

TEST_F(StartCommandE2E, TheBotAddedToAGroupRunsTheWorkspaceAndDefaultPresets) {
  ASSERT_TRUE(fake_.SendBinary(EventDataFrame(BotAddedEvent("oc_build", "build", "ou_dev"), "frame-added").Bytes));
  Json s = SessionOfChat("oc_build");
  ASSERT_TRUE(s.is_object()) << kivo_->Stderr();
  EXPECT_EQ(s["name"], "build");
  const std::vector<std::string> fields = Fields(WaitForLine(out_ + "/default-build.txt"));
  ASSERT_EQ(fields.size(), 2u) << kivo_->Stderr();
  EXPECT_EQ(fields[0], "build");
  ExpectWorkspace(fields[1]);
  EXPECT_FALSE(std::filesystem::exists(out_ + "/code1-build.txt"));
}

}  // namespace
}  // namespace kivo::e2e
