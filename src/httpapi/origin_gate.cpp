// What runs before the access gate: requests from pages of other origins are
// refused, and the first password is chosen only at this machine.

#include "common/quoted_text.h"
#include "httpapi/replies.h"
#include "httpapi/request_origin.h"
#include "httpapi/server.h"

namespace kivo::httpapi {

bool Server::MayChooseFirstPassword(const Request& r) const {
  if (!IsLoopback(r.peer) && !IsOwnInterfacePeer(r.peer)) return false;
  std::vector<std::string> hosts = r.headers.Values("Host");
  // An HTTP/1.0 request may lack Host; then no page named anything else.
  if (hosts.empty()) return true;
  return hosts.size() == 1 && IsThisMachineHost(hosts.front());
}

bool Server::RefuseForeignRequest(const Request& r, ResponseWriter& w) {
  const ForeignRequest verdict = CheckRequestOrigin(r);
  if (verdict == ForeignRequest::kNone) return false;
  // The cookie is never logged; the origin and path are the page's own words.
  refusal_log_->Report("refused a request from a page of another origin (" + r.method + " " +
                           QuoteText(r.path) + ", Origin " + QuoteText(r.headers.Get("Origin")) +
                           ", Sec-Fetch-Site " + QuoteText(r.headers.Get("Sec-Fetch-Site")) + "): ",
                       std::string(ForeignRequestReason(verdict)));
  w.header().Set("Cache-Control", "no-store");
  WriteError(w, 403, "请求来源不被允许");
  return true;
}

}  // namespace kivo::httpapi
