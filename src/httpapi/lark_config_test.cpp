/*
 * Tries out a Lark app configuration by using it, and reports the outcome as a list of named
 * steps. The steps run in a fixed order: required fields, a test card sent through the notifier,
 * then the permission to read all group messages. The first failure ends the run, so a later step
 * can rely on the earlier ones having passed. The permission step talks to the platform over HTTP:
 * it gets a token, creates a group if no chat is known, and tries to list that chat's messages.
 */
#include "httpapi/lark_config_test.h"

#include <chrono>
#include <ctime>

#include "common/http_client.h"
#include "common/percent_encoding.h"
#include "common/strings.h"

namespace kivo::httpapi {
namespace {

// Applies to each request on its own. A permission check sends up to three in sequence, so it can
// take about 30 seconds in total.
constexpr std::chrono::milliseconds kRequestTimeout{10000};
// A reply longer than this is cut before parsing, and the cut JSON then normally fails to decode.
constexpr size_t kShortReply = 4096;
// The probe's answer may carry a long message; a short cut would not decode.
constexpr size_t kProbeReply = 1 << 20;

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm, where localtime would share one static buffer between
  // threads.
  localtime_r(&now, &tm);
  // The formatted text must fit in 63 characters plus the terminator; the longest format used here
  // yields 19.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// value keeps the whole object, so callers can pick out fields of their own, such as data or
// tenant_access_token.
struct PlatformReply {
  int64_t code = 0;
  std::string msg;
  Json value;
};

// Decodes the first limit bytes of a reply into code and msg; the decoder's
// text is the error.
Result<PlatformReply> Decode(const std::string& body, size_t limit) {
  auto parsed = JsonParse(std::string_view(body).substr(0, std::min(body.size(), limit)));
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("invalid JSON: the reply is not an object");
  PlatformReply out;
  out.value = std::move(*parsed);
  // A missing or null code stays 0, which reads as success. The token and group steps therefore
  // also require a non-empty value in the reply.
  if (auto c = out.value.find("code"); c != out.value.end() && !c->is_null()) {
    if (!c->is_number_integer() && !c->is_number_unsigned()) return Error::New("invalid JSON: code is not an integer");
    out.code = c->get<int64_t>();
  }
  if (auto m = out.value.find("msg"); m != out.value.end() && !m->is_null()) {
    if (!m->is_string()) return Error::New("invalid JSON: msg is not a string");
    out.msg = m->get<std::string>();
  }
  return out;
}

// Callers decode the body and go by its code, not by the HTTP status, so an error page that is not
// JSON surfaces as a decoding error. An empty token leaves out the Authorization header, as the
// token request itself needs.
Result<HttpResponse> Send(const std::string& method, const std::string& url, const std::string& token,
                          const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = body;
  req.timeout = kRequestTimeout;
  return HttpDo(req);
}

Result<std::string> CreateProbeChat(const std::string& base_url, const std::string& token,
                                    const std::string& receive_id_in) {
  const std::string receive_id = TrimUnicodeSpace(receive_id_in);
  if (receive_id.empty()) return Error::New("无法创建权限测试群：通知接收 ID 为空");
  Json body = {{"chat_mode", "group"},
               {"chat_type", "private"},
               {"join_message_visibility", "not_anyone"},
               {"leave_message_visibility", "not_anyone"},
               {"membership_approval", "no_approval_required"},
               {"name", "Kivo 权限测试"},
               {"user_id_list", Json::array({receive_id})}};
  // The receive ID is sent as an open_id. The uuid has a resolution of one second, so two calls
  // within the same second send the same one.
  const std::string url = base_url + RequestPath("/open-apis/im/v1/chats?user_id_type=open_id&uuid={}",
                                                 {"kivo-permission-probe-" + LocalTime("%Y%m%d%H%M%S")});
  auto resp = Send("POST", url, token, JsonDump(body));
  if (!resp) return resp.error();
  auto reply = Decode(resp->body, kShortReply);
  if (!reply) return reply.error();
  std::string chat_id;
  // A missing or mistyped data or chat_id is no error yet; it leaves chat_id empty, and the check
  // below fails even when code is 0.
  if (auto d = reply->value.find("data"); d != reply->value.end() && d->is_object()) {
    if (auto c = d->find("chat_id"); c != d->end() && c->is_string()) chat_id = TrimUnicodeSpace(c->get<std::string>());
  }
  if (reply->code != 0 || chat_id.empty()) return Error::New("创建权限测试群失败：" + reply->msg);
  return chat_id;
}

class RealLarkConfigTester final : public LarkConfigTester {
 public:
  RealLarkConfigTester(std::string base_url, LarkTestNotifierFactory notifiers,
                       std::shared_ptr<LarkGroupPermissionProbe> probe)
      : baseURL_(std::move(base_url)), notifiers_(std::move(notifiers)), probe_(std::move(probe)) {}

  LarkConfigTestResult Test(const RuntimeConfig& cfg) override {
    LarkConfigTestResult result;
    // Steps that already passed stay in the result: a card that cannot be sent gives two steps,
    // the first passed and the second failed.
    auto fail = [&](std::string name, std::string message) {
      result.Steps.push_back({std::move(name), false, std::move(message)});
      result.OK = false;
      return result;
    };
    const std::string app_id = TrimUnicodeSpace(cfg.LarkAppID);
    const std::string secret = TrimUnicodeSpace(cfg.LarkAppSecret);
    const std::string receive_id = TrimUnicodeSpace(cfg.LarkNotifyReceiveID);

    // Gathers every empty field before failing, so one run names them all: without App ID and
    // receive ID the message is "缺少：App ID、通知接收 ID".
    std::string missing;
    auto need = [&](const std::string& value, const char* label) {
      if (!value.empty()) return;
      if (!missing.empty()) missing += "、";
      missing += label;
    };
    need(app_id, "App ID");
    need(secret, "App Secret");
    need(receive_id, "通知接收 ID");
    if (!missing.empty()) return fail("配置完整性", "缺少：" + missing);
    result.Steps.push_back({"配置完整性", true, "必填项已填写"});

    // An empty factory and a factory that returns null end in the same failed step.
    std::shared_ptr<session::WaitingNotifier> notifier =
        notifiers_ ? notifiers_(app_id, secret, receive_id, cfg.LarkMentionEnabled) : nullptr;
    if (!notifier) return fail("发送测试通知", "卡片通知尚不可用");
    session::WaitingNotification card;
    card.SessionID = "config-test";
    card.Name = "Kivo 测试通知";
    card.Content = "这是一条配置测试消息，用于确认飞书 App 凭证和通知接收 ID 可以正常发送。\n\n时间：" +
                   LocalTime("%Y-%m-%d %H:%M:%S");
    // This delivers a real card, which stays delivered even if the permission step then fails.
    if (auto sent = notifier->NotifyWaiting(card); !sent) return fail("发送测试通知", sent.error().message());
    result.Steps.push_back({"发送测试通知", true, "已向通知接收 ID 发送测试卡片"});

    // Without a probe the ID is empty, and the check then creates a group of its own.
    const std::string chat_id = probe_ ? probe_->LatestLarkChatID() : std::string();
    if (Error err = CheckLarkGroupAllMessagesPermission(baseURL_, app_id, secret, receive_id, chat_id)) {
      return fail("群所有消息权限", err.message());
    }
    result.Steps.push_back({"群所有消息权限", true, "im:message.group_msg 已生效"});
    result.OK = true;
    return result;
  }

 private:
  // Joined directly to paths that start with a slash, so it should not end in one.
  std::string baseURL_;
  LarkTestNotifierFactory notifiers_;
  std::shared_ptr<LarkGroupPermissionProbe> probe_;
};

}  // namespace

Error CheckLarkGroupAllMessagesPermission(const std::string& base_url, const std::string& app_id,
                                          const std::string& app_secret, const std::string& receive_id,
                                          const std::string& chat_id_in) {
  std::string chat_id = TrimUnicodeSpace(chat_id_in);
  auto token_resp = Send("POST", base_url + RequestPath("/open-apis/auth/v3/tenant_access_token/internal"), "",
                         JsonDump(Json{{"app_id", app_id}, {"app_secret", app_secret}}));
  if (!token_resp) return token_resp.error();
  auto token_reply = Decode(token_resp->body, kShortReply);
  if (!token_reply) return token_reply.error();
  std::string token;
  if (auto t = token_reply->value.find("tenant_access_token"); t != token_reply->value.end() && !t->is_null()) {
    if (!t->is_string()) return Error::New("invalid JSON: tenant_access_token is not a string");
    token = t->get<std::string>();
  }
  // An empty token must stop here, because Send would otherwise make the next calls without
  // authorization.
  if (token_reply->code != 0 || token.empty()) return Error::New("获取飞书访问令牌失败：" + token_reply->msg);

  if (chat_id.empty()) {
    auto created = CreateProbeChat(base_url, token, receive_id);
    if (!created) return created.error();
    chat_id = *created;
  }
  // One message is enough: only the reply's code and msg matter, and the listed messages are never
  // read.
  const std::string url =
      base_url + RequestPath("/open-apis/im/v1/messages?container_id={}&container_id_type=chat&page_size=1", {chat_id});
  auto probe_resp = Send("GET", url, token, "");
  if (!probe_resp) return probe_resp.error();
  auto probe = Decode(probe_resp->body, kProbeReply);
  if (!probe) return probe.error();
  // Both the code and the scope name must match. The same code with a msg that names another scope
  // falls through to the general error, which passes msg on.
  if (probe->code == 230027 && probe->msg.find("im:message.group_msg") != std::string::npos) {
    return Error::New(
        "当前飞书应用缺少 im:message.group_msg，请在飞书后台开通“获取群组中所有消息（敏感权限）”并发布/审批后重新保存配置");
  }
  if (probe->code != 0) return Error::New("检测 im:message.group_msg 失败：" + probe->msg);
  return Error();
}

std::shared_ptr<LarkConfigTester> NewLarkConfigTester(std::string base_url, LarkTestNotifierFactory notifiers,
                                                      std::shared_ptr<LarkGroupPermissionProbe> probe) {
  return std::make_shared<RealLarkConfigTester>(std::move(base_url), std::move(notifiers), std::move(probe));
}

Json LarkConfigTestResultToJson(const LarkConfigTestResult& result) {
  Json steps = Json::array();
  for (const LarkConfigTestStep& s : result.Steps) {
    steps.push_back(Json{{"name", s.Name}, {"ok", s.OK}, {"message", s.Message}});
  }
  return Json{{"ok", result.OK}, {"steps", std::move(steps)}};
}

}  // namespace kivo::httpapi
