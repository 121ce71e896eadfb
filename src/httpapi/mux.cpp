/*
 * Routes a request to the handler of the pattern that fits its path. Serve works on the cleaned
 * path and settles both kinds of redirect before it calls Match, so a handler sees only paths
 * already in clean form.
 */
#include "httpapi/mux.h"

#include "common/lexical_path.h"
#include "httpapi/replies.h"
#include "httpapi/url_path.h"

namespace kivo::httpapi {
namespace {

std::string WithQuery(std::string location, const Request& r) {
  if (!r.raw_query.empty()) {
    location += '?';
    location += r.raw_query;
  }
  return location;
}

}  // namespace

Error ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return Error::New("http: invalid pattern " + pattern);
  }
  if (!handler) return Error::New("http: nil handler for " + pattern);
  if (patterns_.count(pattern) != 0) {
    return Error::New("http: multiple registrations for " + pattern);
  }
  patterns_.emplace(std::move(pattern), std::move(handler));
  return Error();
}

std::string ServeMux::CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string cleaned = PathClean(p);
  // PathClean drops a final slash, so "/a/../b/" comes back as "/b" and gets its slash again here.
  // The root is left out, or it would become "//".
  if (p.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

const Handler* ServeMux::Match(std::string_view path) const {
  auto exact = patterns_.find(path);
  if (exact != patterns_.end()) return &exact->second;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : patterns_) {
    // For "/bots/7" with "/" and "/bots/" registered, "/" matches with length 1 and "/bots/" then
    // replaces it with length 6.
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.substr(0, pattern.size()) == pattern) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

bool ServeMux::RedirectsToSubtree(std::string_view path) const {
  if (patterns_.count(path) != 0) return false;
  if (!path.empty() && path.back() == '/') return false;
  std::string with_slash(path);
  with_slash += '/';
  return patterns_.count(with_slash) != 0;
}

void ServeMux::Serve(const Request& r, ResponseWriter& w) const {
  std::string path = CleanPath(r.path);
  // Tested before the clean form, so "//bots" reaches "/bots/" in one redirect instead of two.
  if (RedirectsToSubtree(path)) {
    Redirect(w, r, WithQuery(EscapePath(path + "/"), r), 301);
    return;
  }
  if (path != r.path) {
    Redirect(w, r, WithQuery(EscapePath(path), r), 301);
    return;
  }
  const Handler* handler = Match(path);
  if (handler == nullptr) {
    NotFound(w);
    return;
  }
  (*handler)(r, w);
}

}  // namespace kivo::httpapi
