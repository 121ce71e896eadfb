/*
 * Keeps the dashboard's base address and builds the link handed out from it. The setter trims and
 * checks an address before taking the exclusive lock, so a refused one changes neither the stored
 * address nor the detector. The getter copies its settings under a shared lock and works on the
 * copies. A configured address wins over a detected one, and the hook address's path is appended
 * to either.
 */
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "common/strings.h"
#include "session/manager.h"

namespace kivo::session {

namespace {

const char kDashboardURLInvalid[] = "控制面板访问地址须为 http 或 https 地址，不能包含账号、查询参数或片段";

struct ParsedURL {
  std::string scheme;
  std::string authority;  // empty without "//"
  std::string path;       // as written (already escaped)
  bool hasAuthority = false;
};

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A lenient split of an absolute or relative address into its parts; false
// for text no browser would take as an address (control characters, a bad port).
bool ParseURL(std::string_view text, ParsedURL& out) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = text;
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  // A colon ends a scheme only before the first slash. "box:80" therefore parses as scheme "box"
  // and path "80" without an authority, which SetDashboardURL refuses.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && rest.find('/') > colon) {
    if (ValidScheme(rest.substr(0, colon))) {
      out.scheme = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    out.authority = std::string(rest.substr(0, slash));
    out.hasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = out.authority;
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // A bracketed IPv6 host has colons of its own, so its port starts after "]:". An empty port
    // passes the digit check.
    size_t portColon = host.starts_with("[") ? host.find("]:") : host.rfind(':');
    if (portColon != std::string_view::npos) {
      std::string_view port = host.substr(portColon + (host.starts_with("[") ? 2 : 1));
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
    }
  }
  out.path = std::string(rest);
  return true;
}

std::string HostName(std::string_view authority) {
  std::string_view host = authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    // Drops both brackets: in "[ab]:80" the closing one is at index 3, so 2 characters from index
    // 1 give "ab".
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return std::string(host);
}

}  // namespace

// An empty address skips the checks and clears the setting; a null detector keeps the earlier one.
Error Manager::SetDashboardURL(const std::string& address, DashboardDetector detector) {
  std::string addr = TrimTrailingSlashes(TrimUnicodeSpace(address));
  if (!addr.empty()) {
    ParsedURL u;
    std::string scheme;
    // ParseURL drops a query or fragment without failing, so both are looked for in the text
    // first.
    bool ok = addr.find_first_of("?#") == std::string::npos && ParseURL(addr, u);
    if (ok) {
      scheme = ToLowerASCII(u.scheme);
      ok = (scheme == "http" || scheme == "https") && u.hasAuthority &&
           u.authority.find('@') == std::string::npos && !HostName(u.authority).empty();
    }
    if (!ok) return Error::New(kDashboardURLInvalid);
  }
  std::unique_lock<WriterPreferringMutex> lk(mu_);
  dashboardURL_ = addr;
  if (detector) detectDashboardURL_ = std::move(detector);
  return Error();
}

std::string Manager::DashboardURL() const {
  std::string addr;
  std::string hook;
  DashboardDetector detect;
  {
    std::shared_lock<WriterPreferringMutex> lk(mu_);
    addr = dashboardURL_;
    hook = agentTurnHookURL_;
    detect = detectDashboardURL_;
  }
  // The detector inspects network interfaces; it runs without the lock.
  if (addr.empty() && detect) addr = TrimTrailingSlashes(detect());
  // A detector that finds nothing gives an empty result; the whole hook address stands in only
  // when there is no detector.
  if (addr.empty()) return detect ? "" : hook;
  ParsedURL u;
  if (ParseURL(hook, u)) return addr + TrimTrailingSlashes(u.path);
  return addr;
}

}  // namespace kivo::session
