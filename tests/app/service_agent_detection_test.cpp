/*
 * Checks which agent options are offered for a given set of programs and configured agents. The
 * program lookup is passed in as a function, so the results do not depend on what is installed on
 * the machine running the tests. One test compares ids and their order over a table of cases, the
 * other compares whole options.
 */
#include "app/service_agent_detection.h"

#include <set>

#include <gtest/gtest.h>

#include "app/config_agents.h"

namespace kivo::app {
namespace {

std::vector<std::string> Ids(const std::vector<AgentOption>& options) {
  std::vector<std::string> ids;
  for (const auto& o : options) ids.push_back(o.ID);
  return ids;
}

TEST(AgentDetectionTest, BuiltInAgentsNeedTheirProgramsAndCustomAgentsTheirOwnFields) {
  struct Case {
    std::set<std::string> programs;
    std::vector<AgentConfig> configured;
    std::vector<std::string> ids;
  };
  // Order is part of the expectation: codex precedes claude although the set sorts them the other
  // way, and viruz-codex appears only when both viruz and codex are found. In the last case " Mine
  // " is trimmed and lowercased to mine; the entry with a blank command, the second mine and the
  // codex entry add nothing.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"claude", "codex"}, {}, {"codex", "claude"}},
      {{"viruz"}, {}, {"viruz"}},
      {{"viruz", "codex"}, {}, {"codex", "viruz", "viruz-codex"}},
      {{"viruz", "claude", "codex", "traecli"}, {},
       {"codex", "claude", "viruz", "viruz-codex", "viruz-claude", "traecli"}},
      // The earlier program name is no built-in program of its own.
      {{"aiden", "codex"}, {}, {"codex"}},
      {{},
       {{" Mine ", "Mine", "CUSTOM", " my-agent "},
        {"empty", "Empty", "custom", "  "},
        {"mine", "Again", "custom", "other"},
        {"codex", "Codex", "codex", "codex"}},
       {"mine"}},
  };
  for (const Case& c : cases) {
    auto found = [&](const std::string& program) { return c.programs.count(program) > 0; };
    auto got = DetectAvailableAgentOptions(c.configured, found);
    EXPECT_EQ(Ids(got), c.ids);
  }
}

TEST(AgentDetectionTest, OptionsCarryTheBuiltInNamesAndCleanedCustomFields) {
  auto got = DetectAvailableAgentOptions({{" Mine ", " My Agent ", " Custom", " run-it --x "}},
                                         [](const std::string& p) { return p == "traecli"; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (AgentOption{"traecli", "TRAE CLI", "traecli", "traecli --yolo"}));
  EXPECT_EQ(got[1], (AgentOption{"mine", "My Agent", "custom", "run-it --x"}));
}

}  // namespace
}  // namespace kivo::app
