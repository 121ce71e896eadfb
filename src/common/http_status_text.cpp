/*
 * Joins the number with Boost.Beast's reason phrase, leaving out Beast's placeholder for a code it
 * does not know: 799 gives just "799".
 */
#include "common/http_status_text.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace kivo {

std::string HttpStatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    out += " ";
    out.append(reason.data(), reason.size());
  }
  return out;
}

}  // namespace kivo
