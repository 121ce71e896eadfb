// The bridge's reading of start commands against its preset tables.

#include <gtest/gtest.h>

#include "lark/reply_bridge.h"
#include "lark/start_command_case.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

std::shared_ptr<LarkReplyBridge> Bridge(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                        const std::string& default_name) {
  auto bridge = std::make_shared<LarkReplyBridge>("", "", nullptr, "/tmp");
  std::map<std::string, LarkStartPreset> start, named;
  for (const auto& c : codes) start[c] = LarkStartPreset{{"echo " + c}};
  for (const auto& n : names) named[n] = LarkStartPreset{{"echo " + n}};
  bridge->Settings().SetStartPresets(start);
  bridge->Settings().SetNamePresets(named);
  bridge->Settings().SetDefaultStartSessionName(default_name);
  return bridge;
}

TEST(ParseLarkStartCommand, Table) {
  struct Case {
    const char* what;
    testing::StartCommandCase in;
    LarkStartCommand want;
  };
  const std::vector<Case> cases = {
      {"alone, with a default name", {"/start", {}, {}, "默认会话"}, {"默认会话", "", true}},
      {"alone, the default name as the bridge stored it", {" /new ", {}, {}, " 我的 "}, {"我的", "", true}},
      {"alone, without a default name", {"/start", {}, {}, ""}, {"", "", false}},
      {"a bare /new reaches the agent", {"/new", {"1"}, {}, ""}, {"", "", false}},
      {"name and codes", {"/start 项目A 1-3", {"1", "3"}, {}, ""}, {"项目A", "1-3", true}},
      {"an unconfigured code keeps the word in the name", {"/start 项目A 1-3", {"1"}, {}, ""},
       {"项目A 1-3", "", true}},
      {"workspace only", {"/start demo 0", {}, {}, ""}, {"demo", "0", true}},
      {"fullwidth separators", {"/start demo 1，2＋3", {"1", "2", "3"}, {}, ""}, {"demo", "1，2＋3", true}},
      {"a dash inside a separated list is one code", {"/start demo 1-3+5", {"1", "3", "5"}, {}, ""},
       {"demo 1-3+5", "", true}},
      {"a dashed code configured as such", {"/start demo 1-3+5", {"1-3", "5"}, {}, ""}, {"demo", "1-3+5", true}},
      {"a lone word is a name", {"/start 1-3", {"1", "3"}, {}, ""}, {"1-3", "", true}},
      {"a lone code-like word with a default name", {"/start 0", {}, {}, "默认"}, {"0", "", true}},
      {"glued keyword", {"/startdemo", {}, {}, "默认"}, {"", "", false}},
      {"upper case", {"/START demo", {}, {}, "默认"}, {"", "", false}},
      {"a tab after the keyword", {"/start\tdemo", {}, {}, "默认"}, {"", "", false}},
      {"two spaces after the keyword", {"/start  demo  1", {"1"}, {}, ""}, {"demo", "1", true}},
      {"surrounding blanks", {"  /new build 1  ", {"1"}, {}, ""}, {"build", "1", true}},
      {"Chinese keyword", {"新会话 周报 2", {"2"}, {}, ""}, {"周报", "2", true}},
      {"the other Chinese keyword", {"开始 周报", {}, {}, ""}, {"周报", "", true}},
      {"Chinese keyword glued", {"开始周报", {}, {}, ""}, {"", "", false}},
      {"name preset key wins over codes", {"/start 日报 1", {"1"}, {"日报 1"}, ""}, {"日报 1", "", true}},
      {"name preset key, exact", {"/start 日报", {}, {"日报"}, ""}, {"日报", "", true}},
      {"a blank code piece is no code list", {"/start demo 1,,", {"1"}, {}, ""}, {"demo", "1,,", true}},
      // Words end at blanks, so only the last one is read as codes.
      {"only the last word is codes", {"/start demo 1+ +2", {"1", "2"}, {}, ""}, {"demo 1+", "+2", true}},
      {"words inside the name keep their spacing", {"/start a  b 2", {"2"}, {}, ""}, {"a  b", "2", true}},
      {"ordinary text", {"echo hi", {"1"}, {}, "默认"}, {"", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bridge = Bridge(c.in.codes, c.in.names, c.in.defaultName);
    LarkStartCommand got = bridge->ParseLarkStartCommand(c.in.text);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Codes, c.want.Codes);
    EXPECT_EQ(got.IsStart, c.want.IsStart);
  }
}

TEST(SplitSessionNameAndPresetCodes, Table) {
  struct Case {
    std::string text;
    std::string name, codes;
  } cases[] = {
      {"", "", ""},
      {"demo", "demo", ""},
      {"demo 1", "demo", "1"},
      {" demo 1 ", "demo", "1"},
      {"demo 9", "demo 9", ""},  // 9 is not configured
      {"demo 0+1", "demo", "0+1"},
      {"my demo 1，0", "my demo", "1，0"},
      {"daily 1", "daily 1", ""},  // a name preset key
      {"demo　1", "demo", "1"},    // the ideographic space separates words too
  };
  auto bridge = Bridge({"1"}, {"daily 1"}, "");
  for (const auto& c : cases) {
    auto [name, codes] = bridge->SplitSessionNameAndPresetCodes(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(codes, c.codes) << c.text;
  }
}

TEST(StartPresetTables, LookupsAreExact) {
  auto bridge = Bridge({"1", "dev"}, {"日报"}, "");
  struct Case {
    std::string text;
    bool namePreset, codeExpression;
  } cases[] = {
      {"日报", true, false},   {" 日报 ", true, false}, {"日报 ", true, false}, {"日", false, false},
      {"", false, false},      {"1", false, true},      {"0", false, true},     {"0+1+dev", false, true},
      {"1-0", false, true},    {"Dev", false, false},   {"1+2", false, false},  {"1+ ", false, true},
      {"1+ +1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge->HasNamePreset(c.text), c.namePreset) << c.text;
    EXPECT_EQ(bridge->IsStartPresetCodeExpression(c.text), c.codeExpression) << c.text;
  }
  // A table set again replaces the whole table.
  bridge->Settings().SetStartPresets({{"2", LarkStartPreset{{"echo 2"}}}});
  EXPECT_FALSE(bridge->IsStartPresetCodeExpression("1"));
  EXPECT_TRUE(bridge->IsStartPresetCodeExpression("2"));
}

TEST(StartPresetRuns, NeedALiveSession) {
  auto bridge = std::make_shared<LarkReplyBridge>("", "", session::NewManager(nullptr, nullptr), "/tmp");
  bridge->Settings().SetNamePresets({{"n", LarkStartPreset{{"echo n"}}}});
  session::Session s;
  s.ID = "sess-1";
  s.Name = "n";
  LarkNamePresetRun named = bridge->RunSessionNamePreset("", s);
  EXPECT_FALSE(named.Applied);
  ASSERT_TRUE(named.Err);
  EXPECT_EQ(named.Err.message(), "runtime not found");
  for (Error err : {bridge->RunDefaultWorkspacePreset(s), bridge->RunSessionStartPresets("1", s)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "runtime not found");
  }
}

}  // namespace
}  // namespace kivo::lark
