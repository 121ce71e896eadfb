// Saved quick commands over HTTP, kept in the real store.

#include <gtest/gtest.h>

#include "common/json.h"
#include "session_front.h"

namespace kivo::httpapi::testing {
namespace {

// A body that is not JSON is recorded as a failure along with its text, and a null value is
// returned instead of dereferencing the failed result.
Json Parse(const ClientResponse& res) {
  auto j = JsonParse(res.body);
  EXPECT_TRUE(j.ok()) << res.body;
  return j.ok() ? *j : Json();
}

TEST(QuickCommandRoutes, CreateListDelete) {
  SessionFront front;
  // An empty store lists as an array, not null, and the body ends in a newline.
  EXPECT_EQ(front.Call("GET", "/api/quick-commands").body, "[]\n");

  // The name is sent with spaces around it and comes back as "status", so the route trims before
  // storing. The angle brackets in the text are there for the escaping check below.
  ClientResponse created = front.Call("POST", "/api/quick-commands",
                                      R"({"name":" status ","text":"git status <short>"})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json q = Parse(created);
  const std::string id = q["id"];
  EXPECT_EQ(id.rfind("qc-", 0), 0u) << id;
  EXPECT_EQ(q["name"], "status");
  EXPECT_EQ(q["text"], "git status <short>");
  EXPECT_NE(created.body.find("\\u003cshort\\u003e"), std::string::npos) << created.body;
  std::vector<std::string> keys;
  // Walks the parsed object to pin the order of the fields in the reply. The expected order is not
  // alphabetical, so the check also depends on Json keeping insertion order.
  for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "text", "created_at"}));

  Json listed = Parse(front.Call("GET", "/api/quick-commands"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], q);

  ClientResponse removed = front.Call("DELETE", "/api/quick-commands/" + id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(front.Call("GET", "/api/quick-commands").body, "[]\n");
}

TEST(QuickCommandRoutes, RefusalsChangeNothing) {
  SessionFront front;
  // One stored command gives the refused requests below something they could damage.
  ASSERT_EQ(front.Call("POST", "/api/quick-commands", R"({"name":"keep","text":"ls"})").status, 201);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // "" when the body is not an error object
  };
  // A name of one space counts as missing, because it is trimmed first. A wrong type and a cut-off
  // body each keep their own decoder message instead of the general one.
  const std::vector<Case> cases = {
      {"POST", "/api/quick-commands", R"({"name":"x"})", 400, "name and text are required"},
      {"POST", "/api/quick-commands", R"({"name":" ","text":"ls"})", 400, "name and text are required"},
      {"POST", "/api/quick-commands", R"({"name":"x","text":3})", 400,
       "json: cannot unmarshal number into field text of type string"},
      {"POST", "/api/quick-commands", "{\"name\":", 400, "unexpected EOF"},
      {"POST", "/api/quick-commands", "", 400, "EOF"},
      {"PUT", "/api/quick-commands", "", 405, ""},
      {"GET", "/api/quick-commands/qc-1", "", 405, ""},
      {"DELETE", "/api/quick-commands/", "", 404, ""},
  };
  for (const auto& c : cases) {
    ClientResponse res = front.Call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Parse(res)["error"], c.error) << c.body;
    }
    // A wrong method gets an empty body, while a DELETE with no id after the slash gets the plain
    // 404 text. Neither is a JSON error object.
    if (c.status == 405) {
      EXPECT_EQ(res.body, "");
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
  // Exactly the seeded command remains, so no refused POST was stored and no refused DELETE
  // removed it.
  Json listed = Parse(front.Call("GET", "/api/quick-commands"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "keep");
}

}  // namespace
}  // namespace kivo::httpapi::testing
