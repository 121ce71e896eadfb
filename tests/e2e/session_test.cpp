// A session of the real service: created over HTTP, typed into over its
// WebSocket, kept across a restart of the service.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_client.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

// Two runs of the process share one sandbox, port and argument list, one after the other, so the
// second starts from what the first left behind. The first run sets the password, opens a session
// and drives its terminal; the second logs in with the same password and compares the listed
// session with the id kept from the first.
const char kPassword[] = "correct horse 42";

TEST(ServiceSessionTest, ASessionTypedIntoOverItsWebSocketIsStillListedAfterARestart) {
  Sandbox box;
  const uint16_t port = FreePort();
  const EnvMap env = WithFakeCodex(box);
  const std::vector<std::string> args = {"--port", std::to_string(port), "--no-open"};

  std::string id;
  {
    // The block ends this process object's life before the second one is built on the same port
    // and sandbox.
    KivoProcess kivo(box, args, env);
    ASSERT_TRUE(kivo.WaitUntilAnswers(port)) << kivo.Stderr();
    Reply setup = Http(port, "POST", "/api/settings/security/setup",
                       JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(setup.status, 200) << setup.body;
    const std::string cookie = CookieOf(setup);

    Json view = ParseJson(Http(port, "GET", "/api/config", "", {{"Cookie", cookie}}).body);
    EXPECT_EQ(view["agent_kind"], "codex");
    EXPECT_EQ(view["available_agents"][0]["id"], "codex");

    Reply created = Http(port, "POST", "/api/sessions", JsonDump(Json{{"name", "e2e"}}), {{"Cookie", cookie}});
    ASSERT_EQ(created.status, 201) << created.body;
    id = ParseJson(created.body)["id"].get<std::string>();
    ASSERT_EQ(id.rfind("sess-", 0), 0u);

    WebSocket ws(port, "/api/sessions/" + id + "/ws", cookie);
    ASSERT_TRUE(ws.ok()) << ws.error();
    std::string output;
    ASSERT_TRUE(ws.ReadOutputUntil("fake-codex-started", output)) << output;
    // The terminal may echo the typed text, but that holds "kivo-$((6*7))"; "kivo-42" appears only
    // once a shell has worked out the sum. The "\r" stands for the Enter key.
    ASSERT_TRUE(ws.SendText(JsonDump(Json{{"type", "input"}, {"data", "echo kivo-$((6*7))\r"}})));
    ASSERT_TRUE(ws.ReadOutputUntil("kivo-42", output)) << output;

    ASSERT_TRUE(kivo.Signal(SIGTERM));
    EXPECT_EQ(kivo.Wait(), 0) << kivo.Stderr();
    // The viewer's connection ended with the service.
    std::string rest;
    bool binary = false;
    while (ws.Read(rest, binary)) {
    }
  }

  KivoProcess again(box, args, env);
  ASSERT_TRUE(again.WaitUntilAnswers(port)) << again.Stderr();
  // Login, not setup: the password has to have survived the restart, and a new cookie is taken for
  // the new process.
  Reply login = Http(port, "POST", "/api/settings/security/login", JsonDump(Json{{"password", kPassword}}));
  ASSERT_EQ(login.status, 200);
  Reply listed = Http(port, "GET", "/api/sessions", "", {{"Cookie", CookieOf(login)}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json sessions = ParseJson(listed.body);
  ASSERT_EQ(sessions.size(), 1u) << listed.body;
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["live"], true);  // shut down, not ended
  EXPECT_NE(sessions[0]["status"], "exited");
  EXPECT_NE(sessions[0]["status"], "failed");
  ASSERT_TRUE(again.Signal(SIGTERM));
  EXPECT_EQ(again.Wait(), 0);
}

}  // namespace
}  // namespace kivo::e2e
