// The QR registration routes over a real listener, against a fake accounts
// service on loopback.

#include <gtest/gtest.h>

#include <png.h>
#include <qrencode.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "httpapi/app_registration.h"
#include "httpapi/qr_png.h"
#include "httpapi/query.h"
#include "test_front.h"

namespace kivo::httpapi::testing {
namespace {

using fakes::FakeLarkPlatform;
using fakes::FakeReply;

// Sends real HTTP requests to a test front and checks both ends: the answer a browser would get
// and the form that reached the accounts service. The begin and poll tests script a reply for this
// route on a fake, post to the front and then read what the fake recorded; the reply has to be in
// place before the post, because the front calls the service while it handles the request. The QR
// test needs no scripted reply: it decodes the returned PNG and compares it with a matrix taken
// directly from libqrencode.
constexpr const char* kRoute = "POST /oauth/v1/app/registration";

struct RegistrationFront {
  FakeLarkPlatform feishu;  // open platform and accounts service of Feishu
  FakeLarkPlatform lark;    // the same for Lark
  // Declared last so that it is destroyed first: the fakes it sends requests to are still there
  // while it shuts down.
  TestFront front;

  // The two accounts addresses lead to the fakes on loopback. The two open addresses have no
  // listener behind them; the tests expect them only as text at the start of
  // verification_uri_complete, which also shows which brand was chosen.
  RegistrationFront() {
    LarkRegistrationBases bases;
    bases.FeishuOpen = "https://open.feishu.example";
    bases.FeishuAccounts = feishu.BaseURL();
    bases.LarkOpen = "https://open.lark.example";
    bases.LarkAccounts = lark.BaseURL();
    front.server().SetAppRegistration(NewLarkAppRegistrationClient(bases));
  }

  // An unsigned request goes out with an empty cookie argument. Content-Type is sent only along
  // with a body, so a begin with an empty body carries neither, and that form has to be accepted
  // too.
  ClientResponse Post(const std::string& target, const std::string& body, bool signedIn = true) {
    ClientRequest r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return front.Send(std::move(r), signedIn ? front.Cookie() : "");
  }
};

// A body that does not parse is recorded as a failure without ending the test, and the caller goes
// on with an empty Json, so the remaining cases of a table still run.
Json BodyJson(const ClientResponse& res) {
  auto j = JsonParse(res.body);
  EXPECT_TRUE(j.ok()) << res.body;
  return j.ok() ? *j : Json();
}

// A urlencoded form has the same syntax as a query string, so the query parser decodes it,
// including "+" back to a blank.
std::string FormValue(const std::string& form, const std::string& key) {
  return FirstQueryValue(ParseQuery(form), key);
}

// The access gate answers requests without a sign-in before the handlers do.
TEST(AppRegistrationRouteTest, AccessAndMethods) {
  RegistrationFront f;
  struct Case {
    std::string method, target;
    bool signedIn;
    int status;
    std::string body;
  };
  // Bodies are compared byte for byte, so the newline that ends the 401 JSON counts. The last
  // three cases are signed in and therefore get past the gate; what stops them is the method, and
  // their answer has no body.
  const std::vector<Case> cases = {
      {"POST", "/api/lark-app-registration", false, 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"POST", "/api/lark-app-registration/poll", false, 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"GET", "/api/lark-app-registration/qr?text=x", false, 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"GET", "/api/lark-app-registration", true, 405, ""},
      {"GET", "/api/lark-app-registration/poll", true, 405, ""},
      {"POST", "/api/lark-app-registration/qr?text=x", true, 405, ""},
  };
  for (const auto& c : cases) {
    ClientRequest r;
    r.method = c.method;
    r.target = c.target;
    auto res = f.front.Send(r, c.signedIn ? f.front.Cookie() : "");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // Neither kind of refusal may cost a call to the accounts service.
  EXPECT_TRUE(f.feishu.Requests().empty());
}

TEST(AppRegistrationRouteTest, BeginSendsTheFormAndBuildsTheConfirmationAddress) {
  RegistrationFront f;
  // The reply is chosen to show conversions: the interval of 2.9 must come out as 2, cut and not
  // rounded to 3, and the blank in "AB CD" must be escaped once the code is put into an address.
  f.feishu.Script(kRoute, {FakeReply(200, R"({"device_code":"dev-1","user_code":"AB CD","verification_uri":"https://v.example","expires_in":600,"interval":2.9})")});
  auto res = f.Post("/api/lark-app-registration", "");
  ASSERT_EQ(res.status, 200) << res.body;
  Json j = BodyJson(res);
  // Both sides are parsed, so key order and spacing do not matter. The user code stays "AB CD" in
  // its own field and becomes "AB+CD" in the complete address, which is built on the configured
  // open address and not on the verification_uri of the reply.
  EXPECT_EQ(j, Json::parse(R"({"device_code":"dev-1","user_code":"AB CD","verification_uri":"https://v.example",
    "verification_uri_complete":"https://open.feishu.example/page/cli?tp=default&user_code=AB+CD",
    "expires_in":600,"interval":2,"brand":"feishu"})"));
  auto reqs = f.feishu.Requests(kRoute);
  // Fatal, because the first element is read next.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string& form = reqs[0].Body;
  // Keys in sorted order, lists joined by single blanks.
  std::vector<std::string> keys;
  for (auto& [k, v] : ParseQuery(form)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "archetype", "auth_method", "callbacks", "events",
                                            "request_user_info", "scope"}));
  EXPECT_EQ(FormValue(form, "action"), "begin");
  EXPECT_EQ(FormValue(form, "archetype"), "PersonalAgent");
  EXPECT_EQ(FormValue(form, "auth_method"), "client_secret");
  EXPECT_EQ(FormValue(form, "callbacks"), "card.action.trigger");
  EXPECT_EQ(FormValue(form, "events"),
            "im.chat.member.bot.added_v1 im.message.receive_v1 im.message.message_read_v1 "
            "im.message.reaction.created_v1 im.message.reaction.deleted_v1");
  EXPECT_EQ(FormValue(form, "request_user_info"), "open_id tenant_brand");
  std::string scope = FormValue(form, "scope");
  // Twenty blanks between entries mean 21 scopes. Together with the checks of the start and the
  // end this notices an added or dropped scope without repeating the whole list, so adding one
  // means changing this number.
  EXPECT_EQ(std::count(scope.begin(), scope.end(), ' '), 20);
  // The prefix is 34 characters long: 10 for the first scope, 22 for the second and a blank after
  // each. The closing blank proves that the second scope ends there.
  EXPECT_EQ(scope.substr(0, 34), "im:message im:message:send_as_bot ");
  EXPECT_TRUE(scope.ends_with(" cardkit:card:write contact:user.base:readonly")) << scope;
}

TEST(AppRegistrationRouteTest, BeginOutcomes) {
  struct Case {
    std::string name, requestBody;
    FakeReply reply;
    // Picks the fake that gets the scripted reply; the other one must stay without a request.
    bool toLark;
    int status;
    std::string want;  // the whole JSON answer
  };
  // The first two cases fix the defaults: a missing expires_in becomes 3600 and a missing interval
  // becomes 5, while an interval that is present but 0 is raised to 1. A brand is trimmed and
  // compared without regard to case, and an unknown one falls back to feishu. In the refusals the
  // description wins over the error code when both are there.
  const std::vector<Case> cases = {
      {"lark brand with blanks and capitals", R"({"brand":"  LARK "})",
       FakeReply(200, R"({"device_code":"d","user_code":"u"})"), true, 200,
       R"({"device_code":"d","user_code":"u","verification_uri":"","verification_uri_complete":"https://open.lark.example/page/cli?tp=default&user_code=u","expires_in":3600,"interval":5,"brand":"lark"})"},
      {"unknown brand is feishu", R"({"brand":"other"})", FakeReply(200, R"({"device_code":"d","user_code":"u","interval":0})"),
       false, 200,
       R"({"device_code":"d","user_code":"u","verification_uri":"","verification_uri_complete":"https://open.feishu.example/page/cli?tp=default&user_code=u","expires_in":3600,"interval":1,"brand":"feishu"})"},
      {"refusal with description", "{}", FakeReply(400, R"({"error":"bad","error_description":"不行"})"), false, 400,
       R"({"error":"应用注册失败: 不行"})"},
      {"refusal without description", "{}", FakeReply(400, R"({"error":"bad"})"), false, 400,
       R"({"error":"应用注册失败: bad"})"},
      {"missing codes", "{}", FakeReply(200, R"({"device_code":"d","user_code":""})"), false, 400,
       R"({"error":"应用注册响应缺少必要字段"})"},
      {"html error page", "{}", FakeReply(502, "<html>bad gateway</html>"), false, 400,
       R"({"error":"HTTP 502 returned non-JSON response"})"},
  };
  for (const auto& c : cases) {
    // A new front for each case, so that neither scripted replies nor recorded requests carry over
    // and the count of one request holds.
    RegistrationFront f;
    (c.toLark ? f.lark : f.feishu).Script(kRoute, {c.reply});
    auto res = f.Post("/api/lark-app-registration", c.requestBody);
    // The browser sees 400 for a failure of the service whatever status the service gave: its 502
    // is only named in the message.
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(BodyJson(res), Json::parse(c.want)) << c.name;
    EXPECT_EQ((c.toLark ? f.lark : f.feishu).Requests(kRoute).size(), 1u) << c.name;
    EXPECT_TRUE((c.toLark ? f.feishu : f.lark).Requests(kRoute).empty()) << c.name;
  }
}

TEST(AppRegistrationRouteTest, BeginRejectsUndecodableBodies) {
  RegistrationFront f;
  // Broken JSON, a top level that is not an object, and a brand of the wrong type. An empty body
  // is not among them, since begin accepts it as a request with defaults.
  for (std::string body : {"{", "[1]", R"({"brand":3})"}) {
    auto res = f.Post("/api/lark-app-registration", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_TRUE(BodyJson(res).contains("error")) << body;
  }
  // The body is decoded before the service is contacted, so a bad one starts no registration
  // there.
  EXPECT_TRUE(f.feishu.Requests().empty());
}

TEST(AppRegistrationRouteTest, PollOutcomes) {
  struct Case {
    std::string name, requestBody;
    std::optional<FakeReply> reply;  // none: no request is made
    int status;
    std::string want;
  };
  // Waiting is not an error: an empty reply, authorization_pending and slow_down all answer 200
  // with pending set, although the service sends the latter two with status 400. A client_id ends
  // the waiting even without a secret, and then the pending key is absent altogether. Codes that
  // end the registration answer 400 with a message for the user.
  const std::vector<Case> cases = {
      {"empty reply is pending", R"({"device_code":" d1 "})", FakeReply(200, "{}"), 200,
       R"({"app_id":"","app_secret":"","brand":"feishu","pending":true})"},
      {"authorization pending", R"({"device_code":"d1"})", FakeReply(400, R"({"error":"authorization_pending"})"), 200,
       R"({"app_id":"","app_secret":"","brand":"feishu","pending":true})"},
      {"slow down asks for a longer pause", R"({"device_code":"d1"})", FakeReply(400, R"({"error":"slow_down"})"), 200,
       R"({"app_id":"","app_secret":"","brand":"feishu","pending":true,"slow_down":true})"},
      {"success", R"({"device_code":"d1"})",
       FakeReply(200, R"({"client_id":"cli_a","client_secret":"s","user_info":{"open_id":"ou_1"}})"), 200,
       R"({"app_id":"cli_a","app_secret":"s","brand":"feishu","open_id":"ou_1","lark_notify_receive_id":"ou_1"})"},
      {"success without secret", R"({"device_code":"d1"})", FakeReply(200, R"({"client_id":"cli_a"})"), 200,
       R"({"app_id":"cli_a","app_secret":"","brand":"feishu"})"},
      {"denied", R"({"device_code":"d1"})", FakeReply(400, R"({"error":"access_denied"})"), 400,
       R"({"error":"用户拒绝了应用注册"})"},
      {"expired", R"({"device_code":"d1"})", FakeReply(400, R"({"error":"expired_token"})"), 400,
       R"({"error":"注册码已过期，请重新开始"})"},
      {"invalid grant", R"({"device_code":"d1"})", FakeReply(400, R"({"error":"invalid_grant"})"), 400,
       R"({"error":"注册码已过期，请重新开始"})"},
      {"other with description", R"({"device_code":"d1"})",
       FakeReply(400, R"({"error":"weird","error_description":"说明"})"), 400, R"({"error":"应用注册失败: 说明"})"},
      {"other without description", R"({"device_code":"d1"})", FakeReply(400, R"({"error":"weird"})"), 400,
       R"({"error":"应用注册失败: weird"})"},
      {"non-json", R"({"device_code":"d1"})", FakeReply(500, "oops"), 400,
       R"({"error":"HTTP 500 returned non-JSON response"})"},
      {"blank device code", R"({"device_code":"  "})", std::nullopt, 400, R"({"error":"device_code is required"})"},
  };
  for (const auto& c : cases) {
    RegistrationFront f;
    // Dereferenced only when a reply is present; the blank device code is refused before a request
    // is made and has nothing to script.
    if (c.reply) f.feishu.Script(kRoute, {*c.reply});
    auto res = f.Post("/api/lark-app-registration/poll", c.requestBody);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(BodyJson(res), Json::parse(c.want)) << c.name;
    auto reqs = f.feishu.Requests(kRoute);
    ASSERT_EQ(reqs.size(), c.reply ? 1u : 0u) << c.name;
    if (c.reply) {
      // The same form is expected for the device code sent as " d1 ", which proves that it is
      // trimmed before it is passed on.
      EXPECT_EQ(reqs[0].Body, "action=poll&device_code=d1") << c.name;
    }
  }
}

TEST(AppRegistrationRouteTest, PollNeedsABody) {
  RegistrationFront f;
  // Unlike begin, poll refuses an empty body, because there is no default for the device code.
  for (std::string body : {"", "nope"}) {
    auto res = f.Post("/api/lark-app-registration/poll", body);
    EXPECT_EQ(res.status, 400) << body;
  }
  EXPECT_TRUE(f.feishu.Requests().empty());
}

// The browser gives up on a poll while the accounts service has not answered:
// the request to the service is cancelled with it and the poll answers 400.
TEST(AppRegistrationRouteTest, APollWhoseBrowserGaveUpIsCancelled) {
  RegistrationFront f;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as the fake's handler waits for it while the test body goes on.
  bool released = false;
  // Holds the reply until released is set and has no time limit, so the service cannot be the one
  // that ends the poll.
  f.feishu.SetHandler(kRoute, [&](const fakes::RecordedRequest&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    return FakeReply(200, R"({"client_id":"cli_late","client_secret":"s"})");
  });
  // Sets the flag from a destructor so that a failed ASSERT, which returns from the test early,
  // also lets the handler go on. It is declared after f and therefore runs before the fakes are
  // torn down.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }};
  const std::string body = R"({"device_code":"d1"})";
  // A raw connection is needed because the test closes only its sending side and still reads the
  // answer afterwards.
  RawConnection conn(f.front.Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Write("POST /api/lark-app-registration/poll HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                         f.front.Cookie() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  // Makes sure the call to the service is under way before the browser leaves; otherwise the poll
  // could be given up before there was a request to cancel.
  ASSERT_TRUE(f.feishu.WaitForRequests(kRoute, 1, std::chrono::seconds(20)));
  conn.HalfClose();
  // Answered while the accounts service still holds its reply.
  const std::string answer = conn.ReadAll();
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  EXPECT_NE(answer.find("context canceled"), std::string::npos) << answer;
  // The late credentials must not appear, since the handler has not been released at this point.
  EXPECT_EQ(answer.find("cli_late"), std::string::npos) << answer;
}

TEST(AppRegistrationRouteTest, UnreachableAccountsServiceIsATransportError) {
  TestFront front;
  LarkRegistrationBases bases;
  {
    // Lives only for this block. Its address is kept in bases, but once the fake is gone nothing
    // answers there, so the connection itself fails.
    FakeLarkPlatform gone;
    bases.FeishuAccounts = gone.BaseURL();
  }
  front.server().SetAppRegistration(NewLarkAppRegistrationClient(bases));
  ClientRequest r;
  r.method = "POST";
  r.target = "/api/lark-app-registration";
  auto res = front.Send(r, front.Cookie());
  EXPECT_EQ(res.status, 400);
  // Only asks for some message, as the wording of a connection error is not fixed here.
  EXPECT_FALSE(BodyJson(res).value("error", "").empty());
}

// The PNG decoded back to its grey pixels.
struct DecodedPng {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// Uses libpng's simplified reading: begin reads the header, the caller sets the wanted format,
// finish decodes. On failure the size stays 0 by 0, which the size checks of the caller turn into
// a test failure.
DecodedPng DecodePng(const std::string& bytes) {
  DecodedPng out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  // Has to be set before the buffer is sized, because PNG_IMAGE_SIZE is computed from the format;
  // grey gives one byte per pixel.
  image.format = PNG_FORMAT_GRAY;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, so pixel (x, y) is found at y * width + x.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

// Each module of libqrencode's matrix is sampled at its centre in the image.
void ExpectImageShowsCode(const std::string& png, const std::string& text) {
  DecodedPng img = DecodePng(png);
  // The loop below indexes pixels as 256 by 256 without further checks, so a wrong size has to
  // stop here. ASSERT leaves only this helper; the calling test continues with its next case.
  ASSERT_EQ(img.width, 256);
  ASSERT_EQ(img.height, 256);
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  // Four light modules of quiet zone on each side.
  const int modules = code->width + 8;
  int mismatches = 0;
  for (int my = -4; my < code->width + 4; ++my) {
    for (int mx = -4; mx < code->width + 4; ++mx) {
      // Adding 128, half of 256, moves the sample from the edge of a module to its middle. For a
      // code 21 modules wide, modules is 29 and module 0 gives (4 * 256 + 128) / 29 = 39, inside
      // its span of about 35 to 44. The last quiet module gives 7296 / 29 = 251, still within the
      // image.
      int px = ((mx + 4) * 256 + 128) / modules, py = ((my + 4) * 256 + 128) / modules;
      bool inside = mx >= 0 && my >= 0 && mx < code->width && my < code->width;
      // The lowest bit of a libqrencode byte tells dark from light. Testing inside first keeps the
      // quiet zone, which must be light, from indexing outside the matrix.
      bool dark = inside && (code->data[my * code->width + mx] & 1);
      if ((img.pixels[py * 256 + px] < 128) != dark) ++mismatches;
    }
  }
  QRcode_free(code);
  EXPECT_EQ(mismatches, 0) << text;
}

TEST(AppRegistrationRouteTest, QRImages) {
  RegistrationFront f;
  struct Case {
    std::string name, query, encoded;
  };
  // Each query is given escaped, next to the text the image must hold after decoding. The blanks
  // around x have to survive, so the text is not trimmed before it is encoded.
  const std::vector<Case> cases = {
      {"confirmation address", "https%3A%2F%2Fopen.feishu.cn%2Fpage%2Fcli%3Ftp%3Ddefault%26user_code%3DAB",
       "https://open.feishu.cn/page/cli?tp=default&user_code=AB"},
      {"blanks kept", "%20%20x%20", "  x "},
      {"long text, larger version", std::string(600, 'a'), std::string(600, 'a')},
  };
  for (const auto& c : cases) {
    auto res = f.front.Get("/api/lark-app-registration/qr?text=" + c.query, f.front.Cookie());
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "image/png") << c.name;
    ExpectImageShowsCode(res.body, c.encoded);
  }
  // A text of blanks only counts as missing, although blanks around other text are kept.
  for (std::string q : {"", "?text=", "?text=%20", "?other=1"}) {
    auto res = f.front.Get("/api/lark-app-registration/qr" + q, f.front.Cookie());
    EXPECT_EQ(res.status, 400) << q;
    EXPECT_EQ(res.body, "{\"error\":\"text is required\"}\n") << q;
  }
  // Lower-case letters need byte mode, where the largest QR version holds 2331 bytes at level M;
  // 3000 cannot fit and must end in an error answer and not in a cut code.
  auto tooLong = f.front.Get("/api/lark-app-registration/qr?text=" + std::string(3000, 'a'), f.front.Cookie());
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_FALSE(BodyJson(tooLong).value("error", "").empty());
}

}  // namespace
}  // namespace kivo::httpapi::testing
