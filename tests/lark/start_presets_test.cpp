// The pure parts of start presets: code lists, the template variables, one-pass
// rendering, slugs; and the typing of commands into a real shell.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lark/start_presets.h"
#include "session/manager.h"
#include "session/manager_test_support.h"
#include "session/renderer_support.h"
#include "session/runtime_session.h"

namespace kivo::lark {
namespace {

using Codes = std::vector<std::string>;

TEST(SplitPresetCodes, Table) {
  struct Case {
    std::string text;
    Codes want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"1", {"1"}},
      {" 2 ", {"2"}},
      {"135", {"135"}},  // a numeric list without dashes is one code
      {"1-3-5", {"1", "3", "5"}},
      {"1-3", {"1", "3"}},
      {"1+3,5", {"1", "3", "5"}},
      {"1-3+5", {"1-3", "5"}},  // not a numeric list: the dash stays in the code
      {"1，2＋3", {"1", "2", "3"}},
      {"1,+，＋2", {"1", "2"}},  // a run of separators is one
      {"+1+", {"1"}},
      {"dev+0", {"dev", "0"}},
      {"-1", {"-1"}},    // must begin with a digit to split at dashes
      {"1--3", {"1--3"}},  // two dashes in a row
      {"1-", {"1-"}},      // ends with a dash
      {"a-b", {"a-b"}},
      {"1+ +3", {}},   // a blank piece spoils the list
      {"1,\t,2", {}},
      {"1 2", {}},     // white space inside a piece
      {"1+2\n3", {}},
      {"1+2\r", {"1", "2"}},  // trimmed first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPresetCodes(c.text), c.want) << "text: " << c.text;
  }
}

TEST(PresetTimestamp, OffsetsAndUTC) {
  constexpr std::time_t kInstant = 1772355907;  // 2026-03-01 09:05:07 UTC
  struct Case {
    long offset;
    std::string want;
  } cases[] = {
      {0, "2026-03-01T09:05:07Z"},
      {8 * 3600, "2026-03-01T17:05:07+08:00"},
      {-(5 * 3600 + 30 * 60), "2026-03-01T03:35:07-05:30"},
      {5 * 3600 + 45 * 60, "2026-03-01T14:50:07+05:45"},
      {-12 * 3600, "2026-02-28T21:05:07-12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPresetTimestamp(kInstant, c.offset), c.want) << c.offset;
  EXPECT_EQ(FormatPresetTimestamp(0, 0), "1970-01-01T00:00:00Z");
}

// The process's zone decides the local form; POSIX zone rules need no zone files.
TEST(PresetTimestamp, FollowsTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {{"UTC0", "2026-03-01T09:05:07Z"}, {"CST-8", "2026-03-01T17:05:07+08:00"},
               {"EST5", "2026-03-01T04:05:07-05:00"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(LocalPresetTimestamp(1772355907), c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

session::Session Named(const std::string& name, const std::string& id = "sess-7") {
  session::Session s;
  s.ID = id;
  s.Name = name;
  return s;
}

TEST(SessionStartPresetVars, TheTenVariables) {
  setenv("TZ", "CST-8", 1);
  tzset();
  const PresetVars vars = SessionStartPresetVars("1,2", Named("My it's/2"), 1772355907);
  unsetenv("TZ");
  tzset();
  const PresetVars want = {
      {"session_name", "'My it'\\''s/2'"},
      {"session_name_raw", "My it's/2"},
      {"session_id", "'sess-7'"},
      {"session_id_raw", "sess-7"},
      {"preset_codes", "'1,2'"},
      {"preset_codes_raw", "1,2"},
      {"timestamp", "'2026-03-01T17:05:07+08:00'"},
      {"timestamp_raw", "2026-03-01T17:05:07+08:00"},
      {"session_name_slug", "'My-it-s-2'"},
      {"session_name_slug_raw", "My-it-s-2"},
  };
  EXPECT_EQ(vars, want);
  EXPECT_EQ(SessionStartPresetVars("", Named("")).at("preset_codes"), "''");
  EXPECT_EQ(SessionStartPresetVars("", Named("")).at("session_name_slug_raw"), "session");
}

TEST(RenderSessionStartPresetCommand, OnePassTable) {
  struct Case {
    std::string name;
    std::string tpl;
    std::string want;
  } cases[] = {
      {"it's", "cd {{session_name}}", "cd 'it'\\''s'"},
      {"a\"b", "echo {{session_name}}", "echo 'a\"b'"},
      {"$(touch /tmp/x)", "echo {{session_name}}", "echo '$(touch /tmp/x)'"},
      {"`id`", "echo {{session_name}}", "echo '`id`'"},
      {"a\nb", "echo {{session_name}}", "echo 'a\nb'"},
      // An inserted value is never read for placeholders again.
      {"{{session_id}}", "echo {{session_name}} {{session_id}}", "echo '{{session_id}}' 'sess-7'"},
      {"{{session_id_raw}}", "echo {{session_name_raw}}", "echo {{session_id_raw}}"},
      // Placeholders of variables that a replace-all loop would fill later.
      {"{{timestamp_raw}}", "echo {{session_name}}", "echo '{{timestamp_raw}}'"},
      {"{{session_name_slug_raw}}x", "echo {{session_name_raw}}", "echo {{session_name_slug_raw}}x"},
      {"'; touch pwned; echo '{{session_name}}", "cd {{session_name}}",
       "cd ''\\''; touch pwned; echo '\\''{{session_name}}'"},
      {"x}}{{session_id", "{{session_name_raw}}_raw}}", "x}}{{session_id_raw}}"},
      {"n", "{{nope}} {{session_id_raw}}", "{{nope}} sess-7"},
      {"n", "{{{{session_id_raw}}}}", "{{sess-7}}"},
      {"n", "{{ session_id }}", "{{ session_id }}"},
      {"n", "{{session_id_raw", "{{session_id_raw"},
      {"n", "cd {{session_name_slug}} && echo {{session_name_raw}}{{session_name_raw}}", "cd 'n' && echo nn"},
      {"n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderSessionStartPresetCommand(c.tpl, SessionStartPresetVars("", Named(c.name), 0)), c.want)
        << "name: " << c.name << " template: " << c.tpl;
  }
}

TEST(SlugForShellPath, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"My Project/2", "My-Project-2"},
      {"测试 项目", "测试-项目"},
      {"!!!", ""},
      {"", "session"},
      {" \t ", "session"},
      {"  a  ", "a"},
      {"a__b--c", "a__b--c"},
      {"-x-", "x"},
      {"a...b", "a-b"},
      {"x/../y", "x-y"},
      {"日报(2026)", "日报-2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugForShellPath(c.name), c.want) << "name: " << c.name;
}

// Real shells on pseudo-terminals: what reaches the terminal, byte for byte,
// and what the shell then does with it.
class PresetTyping : public ::testing::Test {
 protected:
  void SetUp() override {
    session::ManagerOptions o;
    o.Agents = std::make_shared<session::testing::roundkit::RecognisingAgents>();
    env.Make(o);
    auto made = env.manager->CreateSession(Context::Background(), "typing");
    ASSERT_FALSE(made.err);
    id = made.session.ID;
    rt = env.manager->GetRuntime(id);
    ASSERT_TRUE(rt);
    term = env.launcher->TerminalAt(0);
    ASSERT_TRUE(term);
    before = term->Writes().size();
  }
  std::vector<std::string> NewWrites() {
    auto all = term->Writes();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  session::testing::ManagerEnv env;
  std::string id;
  std::shared_ptr<session::RuntimeSession> rt;
  std::shared_ptr<session::testing::RecordingTerminal> term;
  size_t before = 0;
};

TEST_F(PresetTyping, EachCommandIsOneWriteWithItsCarriageReturn) {
  const std::string out = env.work() + "/typed.txt";
  const std::vector<std::string> templates = {
      "printf '%s\\n' {{session_name}} > " + out,
      "   ",  // blank: skipped
      "{{nope_blank}}",
      "printf 'lf\\n' >> " + out + "\n",  // ends in a line feed: nothing added
      "printf 'cr\\n' >> " + out + "\r",
      "printf '%s\\n' {{session_id}} >> " + out,
  };
  PresetVars vars = SessionStartPresetVars("", rt->Snapshot());
  vars["nope_blank"] = " ";
  ASSERT_FALSE(RunSessionPresetCommands(rt, templates, vars));
  const std::vector<std::string> want = {
      "printf '%s\\n' 'typing' > " + out + "\r",
      "printf 'lf\\n' >> " + out + "\n",
      "printf 'cr\\n' >> " + out + "\r",
      "printf '%s\\n' '" + id + "' >> " + out + "\r",
  };
  EXPECT_EQ(NewWrites(), want);
  EXPECT_TRUE(session::testing::Eventually([&] { return ReadFile(out) == "typing\nlf\ncr\n" + id + "\n"; }))
      << ReadFile(out);
}

TEST_F(PresetTyping, TheRenderedLineIsRememberedForRecovery) {
  // An agent launched by a preset is the agent a revival resumes.
  ASSERT_FALSE(RunSessionPresetCommands(rt, {"{{agent}}"}, {{"agent", "claude"}}));
  EXPECT_EQ(NewWrites(), std::vector<std::string>{"claude\r"});
  const session::Session s = rt->Snapshot();
  EXPECT_EQ(s.LastMode, SessionMode::kAgent);
  EXPECT_EQ(s.LastAgentKind, "claude");
  EXPECT_EQ(s.LastAgentStartCommand, "claude");
}

TEST_F(PresetTyping, AFailedWriteStopsTheRest) {
  term->failWrites = true;
  Error err = RunSessionPresetCommands(rt, {"echo one", "echo two"}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write refused by test");
  EXPECT_EQ(NewWrites(), std::vector<std::string>{"echo one\r"});
}

TEST_F(PresetTyping, AClosedSessionTypesNothing) {
  rt->Close();
  Error err = RunSessionPresetCommands(rt, {"echo one"}, {});
  EXPECT_TRUE(err);
  EXPECT_TRUE(NewWrites().empty());
}

}  // namespace
}  // namespace kivo::lark
