// The QR registration routes: begin, poll and the QR image of the
// confirmation address.

#include "httpapi/app_registration.h"
#include "httpapi/limited_json.h"
#include "httpapi/qr_png.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "common/strings.h"

namespace kivo::httpapi {

// The checks run in a fixed order: sign-in, method, body, then the registration service. A
// malformed body therefore gets 400 even when the service is absent, which alone would give 503.
void Server::HandleLarkAppRegistration(const Request& r, ResponseWriter& w) {
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "POST") return ReplyStatus(w, 405);
  std::string brand;
  auto body = DecodeJSONBody(r, kNoBodyCap);
  if (!body) {
    // An empty body is allowed here. It leaves brand empty, which Begin reads as "feishu".
    if (!body.error().Is(ErrEmptyBody())) return WriteError(w, 400, body.error());
  } else if (Error err = ReadJsonString(*body, "brand", brand)) {
    return WriteError(w, 400, err);
  }
  if (!registration_) return WriteError(w, 503, "应用注册暂不可用");
  auto begun = registration_->Begin(r.ctx, brand);
  if (!begun) return WriteError(w, 400, begun.error());
  WriteJSON(w, 200, LarkAppRegistrationBeginToJson(*begun));
}

void Server::HandleLarkAppRegistrationPoll(const Request& r, ResponseWriter& w) {
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "POST") return ReplyStatus(w, 405);
  auto body = DecodeJSONBody(r, kNoBodyCap);
  // Unlike begin, a poll refuses an empty body, because it needs a device_code; a blank one is
  // turned down by Poll itself and also becomes 400.
  if (!body) return WriteError(w, 400, body.error());
  std::string brand, deviceCode;
  if (Error err = ReadJsonString(*body, "brand", brand)) return WriteError(w, 400, err);
  if (Error err = ReadJsonString(*body, "device_code", deviceCode)) return WriteError(w, 400, err);
  if (!registration_) return WriteError(w, 503, "应用注册暂不可用");
  auto polled = registration_->Poll(r.ctx, brand, deviceCode);
  if (!polled) return WriteError(w, 400, polled.error());
  // A registration still waiting for the user is a 200 too; the console tells it from a finished
  // one by the "pending" key.
  WriteJSON(w, 200, LarkAppRegistrationResultToJson(*polled));
}

void Server::HandleLarkAppRegistrationQR(const Request& r, ResponseWriter& w) {
  if (!RequireSettingsAuth(r, w)) return;
  if (r.method != "GET") return ReplyStatus(w, 405);
  // Encoded as it came: blanks around the text are part of it.
  std::string text = r.QueryValue("text");
  // The trimmed copy only decides whether there is any text at all.
  if (TrimUnicodeSpace(text).empty()) return WriteError(w, 400, "text is required");
  auto png = EncodeQRPng(text);
  // The image is complete before the status is written, so a failed encoding can still be answered
  // with 400.
  if (!png) return WriteError(w, 400, png.error());
  w.header().Set("Content-Type", "image/png");
  w.WriteHeader(200);
  w.Write(*png);
}

}  // namespace kivo::httpapi
