#pragma once
// A router of path patterns. A pattern ending in "/" names a whole subtree,
// any other pattern one path; the longest matching pattern wins. A path that is
// not in clean form is redirected (301) to its clean form before any handler
// runs, and a subtree's bare name (/bots for /bots/) to the name with the slash.

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "httpapi/http.h"

namespace kivo::httpapi {

class ServeMux {
 public:
  // Registering the same pattern twice, or an empty or relative one, is an error.
  Error Handle(std::string pattern, Handler handler);
  void Serve(const Request& r, ResponseWriter& w) const;

  // The form a request path is redirected to: rooted, dot segments resolved,
  // repeated slashes folded, a final slash kept.
  static std::string CleanPath(std::string_view path);

 private:
  const Handler* Match(std::string_view path) const;
  bool RedirectsToSubtree(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> patterns_;
};

}  // namespace kivo::httpapi
