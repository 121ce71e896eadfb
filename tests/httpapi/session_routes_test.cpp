// The session routes over HTTP against a real Manager with real shells and the
// real store: listing, creation, deletion, stored output and their errors.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "session_front.h"
#include "ws_test_client.h"

namespace kivo::httpapi::testing {
namespace {

// A body that does not parse records a failure and yields a null value, so the test carries on
// with something it can still look into.
Json Parse(const ClientResponse& res) {
  auto j = JsonParse(res.body);
  EXPECT_TRUE(j.ok()) << res.body;
  return j.ok() ? *j : Json();
}

// Asks the route and not the store, so it shows what a console user would see. An unparsable
// answer gives an empty list, along with the failure recorded by Parse.
std::vector<std::string> ListedIDs(SessionFront& front) {
  std::vector<std::string> ids;
  for (const auto& s : Parse(front.Call("GET", "/api/sessions"))) ids.push_back(s["id"]);
  return ids;
}

// Follows one session from creation to stored output, then searches the creation and listing
// answers for its token. The token value has to come from the store, since the routes are expected
// not to reveal it.
TEST(SessionRoutes, CreateListAndReadOutputWithoutTheSessionToken) {
  SessionFront front;
  ClientResponse empty = front.Call("GET", "/api/sessions");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "[]\n");

  // The spaces around the name must be trimmed, giving "build", and the unknown field "extra" must
  // not cause a refusal.
  ClientResponse created = front.Call("POST", "/api/sessions", R"({"name":"  build  ","extra":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json s = Parse(created);
  const std::string id = s["id"];
  EXPECT_EQ(s["name"], "build");
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["live"], true);
  auto stored = front.env().store->GetSession(Context::Background(), id);
  ASSERT_TRUE(stored.ok() && stored->found);
  // The length matters to the search at the end: an empty key would be found at position 0 of any
  // body.
  ASSERT_EQ(stored->value.RecoveryKey.size(), 32u);

  auto rt = front.manager().GetRuntime(id);
  ASSERT_NE(rt, nullptr);
  // WriteInput hands back an error that tests true when it is set, so false means that the input
  // was written.
  ASSERT_FALSE(rt->WriteInput(session::testing::MarkerCommand("out", 20, 22)));
  const std::string marker = session::testing::Marker("out", 20, 22);
  // The shell runs on its own time, so the test waits for the marker in the live output before it
  // asks the route. Asking at once could read the output too early.
  ASSERT_TRUE(session::testing::Eventually(
      [&] { return rt->OutputSnapshot().find(marker) != std::string::npos; }));

  ClientResponse listed = front.Call("GET", "/api/sessions");
  ClientResponse output = front.Call("GET", "/api/sessions/" + id + "/output");
  EXPECT_EQ(ListedIDs(front), std::vector<std::string>{id});
  ASSERT_EQ(output.status, 200);
  EXPECT_NE(Parse(output)["content"].get<std::string>().find(marker), std::string::npos);
  // The session token opens the agent routes: no console answer carries it.
  for (const ClientResponse* res : {&created, &listed}) {
    EXPECT_EQ(res->body.find("recovery_key"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find(stored->value.RecoveryKey), std::string::npos) << res->body;
  }
}

// Sends creations that must fail, first for their body and then for a missing agent, and looks for
// traces only at the end, so a single leftover from any of them would show.
TEST(SessionRoutes, RefusedCreationsStoreNothing) {
  SessionFront front;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // the whole error text, or "" to check only the status
  };
  const std::vector<Case> cases = {
      {"empty body", "", 400, "EOF"},
      {"malformed JSON", R"({"name":)", 400, "unexpected EOF"},
      {"name of another type", R"({"name":5})", 400,
       "json: cannot unmarshal number into field name of type string"},
      {"not an object", R"(["x"])", 400, ""},
      {"blank name", R"({"name":"   "})", 400, "session name is required"},
  };
  for (const auto& c : cases) {
    ClientResponse res = front.Call("POST", "/api/sessions", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.Header("Content-Type"), "application/json") << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(Parse(res)["error"], c.error) << c.name;
    }
  }

  // A command of blanks counts as no agent: the body is valid here, yet the answer is 428. This
  // comes after the table because the changed settings stay in force for the rest of the test.
  RuntimeConfig cfg = front.settings().GetRuntimeConfig();
  cfg.AgentCommand = "  ";
  front.settings().PutConfig(cfg);
  ClientResponse unset = front.Call("POST", "/api/sessions", R"({"name":"x"})");
  EXPECT_EQ(unset.status, 428);
  EXPECT_EQ(unset.body, "{\"error\":\"请先在设置中配置 Agent\"}\n");

  // The listing, the store and the launch counter are each asked. A creation that started a shell
  // and then cleaned up after itself would pass the first two and fail the third.
  EXPECT_TRUE(ListedIDs(front).empty());
  auto all = front.env().store->ListSessions(Context::Background());
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(front.env().launcher->Launches(), 0);
}

TEST(SessionRoutes, TheNotificationSwitch) {
  SessionFront front;
  const std::string id = front.CreateSession("cards");
  // Reads the flag from the store, so a route that merely echoes the request would not pass. A
  // failed read also returns false, which is why the lambda records its own failure.
  auto stored_flag = [&] {
    auto s = front.env().store->GetSession(Context::Background(), id);
    EXPECT_TRUE(s.ok() && s->found);
    return s.ok() && s->value.NotifyOnWaiting;
  };
  ClientResponse on = front.Call("PATCH", "/api/sessions/" + id, R"({"notify_on_waiting":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Parse(on)["notify_on_waiting"], true);
  EXPECT_EQ(on.body.find("recovery_key"), std::string::npos);
  EXPECT_TRUE(stored_flag());

  // The flag is on at this point, so a patch that took a missing, null or 0 value for false would
  // switch it off and be caught by the check after the loop.
  for (const std::string body : {"", "{}", R"({"notify_on_waiting":null})",
                                 R"({"notify_on_waiting":"false"})", R"({"notify_on_waiting":0})",
                                 "[false]", R"({"notify_on_waiting":)"}) {
    ClientResponse res = front.Call("PATCH", "/api/sessions/" + id, body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "{\"error\":\"invalid patch body\"}\n") << body;
  }
  EXPECT_TRUE(stored_flag()) << "refused patches change nothing";

  ClientResponse off = front.Call("PATCH", "/api/sessions/" + id, R"({"notify_on_waiting":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(Parse(off)["notify_on_waiting"], false);
  EXPECT_FALSE(stored_flag());
  ClientResponse unknown =
      front.Call("PATCH", "/api/sessions/sess-404", R"({"notify_on_waiting":true})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

// Each row has one thing wrong. The 405 rows use a path that exists, with the real id where one is
// needed, and the 404 rows use a method the route would accept, so the status shows which check
// refused the request.
TEST(SessionRoutes, WrongMethodsAndUnknownIds) {
  SessionFront front;
  const std::string id = front.CreateSession("one");
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/api/sessions", 405},
      {"PUT", "/api/sessions/" + id, 405},
      {"GET", "/api/sessions/" + id, 405},
      {"POST", "/api/sessions/" + id + "/output", 405},
      {"POST", "/api/sessions/" + id + "/ws", 405},
      {"GET", "/api/sessions/" + id + "/uploads", 405},
      {"GET", "/api/sessions/sess-404/output", 404},
      {"GET", "/api/sessions/sess-404/ws", 404},
      {"POST", "/api/sessions/sess-404/uploads", 404},
      {"GET", "/api/sessions/" + id + "/elsewhere", 404},
      {"GET", "/api/sessions/", 404},
  };
  for (const auto& c : cases) {
    ClientResponse res = front.Call(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // A wrong method gets an empty body, while an unknown path or id gets the plain 404 text.
    if (c.status == 405) {
      EXPECT_EQ(res.body, "") << c.method << " " << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n") << c.method << " " << c.target;
    }
  }
  // The PUT and DELETE rows must not have touched the session.
  EXPECT_EQ(ListedIDs(front), std::vector<std::string>{id});
}

// The record is written straight into the store without passing through the manager, so the
// session has stored output but no running shell behind it.
TEST(SessionRoutes, AStoredSessionKeepsItsOutputButHasNoTerminal) {
  SessionFront front;
  session::Session s = session::NewSessionRecord();
  s.ID = "sess-77";
  s.Name = "from before the restart";
  s.CreatedAt = s.UpdatedAt = Now();
  s.RecoveryKey = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(front.env().store->CreateSession(Context::Background(), s));
  // \xff is not valid UTF-8 and cannot stand in a JSON string as it is. The answer must carry the
  // replacement character U+FFFD in its place, which is the bytes ef bf bd.
  ASSERT_FALSE(front.env().store->AppendOutput(Context::Background(), s.ID, 0, "earlier \xff output"));

  ClientResponse output = front.Call("GET", "/api/sessions/sess-77/output");
  ASSERT_EQ(output.status, 200);
  EXPECT_EQ(Parse(output)["content"], "earlier \xef\xbf\xbd output");
  // The same id is listed and has readable output, so this 404 is about the missing terminal and
  // not about an unknown session.
  EXPECT_EQ(front.Call("GET", "/api/sessions/sess-77/ws").status, 404);
  EXPECT_EQ(ListedIDs(front), std::vector<std::string>{"sess-77"});
}

// Two sessions are made so that the test can tell the removal of one from the removal of
// everything: after the deletion, the second must still be listed and keep its folder.
TEST(SessionRoutes, DeletionRemovesTheSessionItsUploadsAndClosesItsViewers) {
  SessionFront front;
  const std::string id = front.CreateSession("doomed");
  const std::string other = front.CreateSession("stays");
  const std::string dir = front.uploads() + "/" + id;
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is on disk and the folder
  // is not empty when the deletion comes.
  std::ofstream(dir + "/shot.png") << "png";
  std::filesystem::create_directories(front.uploads() + "/" + other);

  auto viewer = WsClient::Connect(front.Port(), "/api/sessions/" + id + "/ws",
                                  {{"Cookie", front.Cookie()}});
  // The headless viewer is a second kind of connection to the same session, and the deletion has
  // to close it as well.
  auto headless = WsClient::Connect(front.Port(), "/api/sessions/" + id + "/ws?headless=1",
                                    {{"Cookie", front.Cookie()}});
  ASSERT_TRUE(viewer && headless);
  WsMessage first;
  // A first message shows that the viewer is attached to the session. Without it, the deletion
  // could arrive before there is a viewer to close.
  ASSERT_TRUE(viewer->Read(first));

  ClientResponse res = front.Call("DELETE", "/api/sessions/" + id);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(viewer->ReadUntilClosed());
  EXPECT_TRUE(headless->ReadUntilClosed());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(front.uploads() + "/" + other));
  EXPECT_EQ(front.manager().GetRuntime(id), nullptr);
  EXPECT_EQ(ListedIDs(front), std::vector<std::string>{other});
  EXPECT_EQ(front.Call("GET", "/api/sessions/" + id + "/output").status, 404);
  // Deleting is repeatable: an id that is already gone still gets 204, while reading its output
  // gets 404.
  EXPECT_EQ(front.Call("DELETE", "/api/sessions/" + id).status, 204) << "gone already";
}

// An id that is not of our form never names a folder, not even for removal.
TEST(SessionRoutes, DeletionOfAForeignIdRemovesNoFolder) {
  SessionFront front;
  const std::string notes = front.uploads() + "/notes";
  std::filesystem::create_directories(notes);
  std::ofstream(notes + "/keep.txt") << "mine";
  // The last two targets decode to ".." and "../uploads". Joined to the uploads folder, they would
  // name the test's root folder and the uploads folder itself.
  for (const std::string target : {"/api/sessions/notes", "/api/sessions/%2e%2e",
                                   "/api/sessions/..%2Fuploads"}) {
    ClientResponse res = front.Call("DELETE", target);
    // A 301 is accepted too, since a server may redirect a path with dots to its cleaned form
    // before any handler sees it.
    EXPECT_TRUE(res.status == 204 || res.status == 301) << target << " " << res.status;
  }
  // One file is enough for the three targets: it lies inside notes, which lies inside uploads,
  // which lies inside the root, so removing any of them would take it away.
  EXPECT_TRUE(std::filesystem::exists(notes + "/keep.txt"));
}

}  // namespace
}  // namespace kivo::httpapi::testing
