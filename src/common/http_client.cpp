/*
 * Runs one blocking HTTP exchange per call through libcurl, on a handle made for that call. HttpDo
 * checks the request, sets the options and performs it; meanwhile libcurl calls OnHeader and
 * OnBody, which fill the response directly, and OnProgress, which watches the caller's Context. A
 * response with any status, 404 or 500 included, is a value; a refused request, an ended context
 * or a failed transfer is an Error. Redirects are not followed, so a 3xx answer reaches the
 * caller.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/request_free_lock.h"
#include "common/strings.h"

namespace kivo {
namespace {

void GlobalInit() {
  // The global setup has to precede other libcurl use; call_once makes threads that arrive
  // together wait until it is finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning any other count than was handed over makes libcurl fail the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new response (after a 100 Continue, for one): keep the last only.
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits, so a URL in a value keeps its own. The blank line that ends the
    // headers has no colon and is skipped.
    headers->emplace_back(TrimASCIISpace(line.substr(0, colon)), TrimASCIISpace(line.substr(colon + 1)));
  }
  return size * n;
}

// A non-zero answer makes libcurl abort the exchange.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this about once a second even when no data moves, so a cancel also ends a
  // stalled exchange.
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// A line break inside a name or value would end the header line early and turn the rest into
// another one.
bool HasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Loopback hosts bypass any proxy, whatever the environment says. Setting CURLOPT_NOPROXY replaces
// libcurl's own reading of the variable, so its value is appended here; the first non-empty one
// wins, lower case before upper.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  GlobalInit();
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string what = method + " " + req.url;
  CheckNoRequestFreeLockHeld(what);
  if (HasCrLf(method)) return Error::New(what + ": invalid method");
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Error::New(what + ": cannot create HTTP handle");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& line) {
    // The text is copied, and a null list starts a new one. On failure the old list is untouched
    // and still owned by list.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();  // next owns the list now
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.headers) {
    if (HasCrLf(name) || HasCrLf(value) || name.empty()) {
      return Error::New(what + ": invalid header " + name);
    }
    if (!add_header(name + ": " + value)) return Error::New(what + ": out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  add_header("Expect:");

  HttpResponse resp{};
  // libcurl works through pointers to errbuf, resp and list, so these locals must live until
  // curl_easy_perform returns.
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string no_proxy = NoProxyList();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: other threads run
  // Covers the whole exchange, connecting included; libcurl takes zero as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
  std::optional<Context> watched = req.ctx;  // a copy shares the caller's state
  if (watched) {
    // A context that has already ended returns here, before any connection is made.
    if (Error err = watched->Err()) return Error::Wrap(what, err);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &*watched);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl to expect no body even if Content-Length is given; req.body is ignored for
    // HEAD.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl does not copy the body, so req must stay unchanged during the call. The explicit
    // size lets it hold zero bytes, and CUSTOMREQUEST replaces the POST that these options imply,
    // also for a GET with a body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // Wrapping the context's own error keeps ErrCanceled and ErrDeadlineExceeded matchable with Is,
  // which libcurl's text would not.
  if (rc == CURLE_ABORTED_BY_CALLBACK && watched && watched->Done()) return Error::Wrap(what, watched->Err());
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::New(what + ": " + TrimASCIISpace(detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

// Names match in any case and the first match wins. An absent header and an empty one both give
// "".
std::string HeaderValue(const HttpResponse& resp, std::string_view name) {
  const std::string want = ToLowerASCII(name);
  for (const auto& [k, v] : resp.headers) {
    if (ToLowerASCII(k) == want) return v;
  }
  return std::string();
}

}  // namespace kivo
