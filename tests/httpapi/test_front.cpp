/*
 * Runs the real HTTP server on a free port over a settings store held in memory, and makes session
 * cookies that fit the store. The front fills the store first, then creates and configures the
 * server, and listens last, so no request meets a half-prepared one. Cookies are signed from the
 * record stored at that moment, so one taken earlier does not follow a later change. Tests reach
 * into the store to change records, inject errors or step into an initialization.
 */
#include "test_front.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "httpapi/settings_password.h"
#include "httpapi/settings_session.h"

namespace kivo::httpapi::testing {

SettingsSecurity MemorySettings::GetSettingsSecurity() {
  std::lock_guard lk(mu_);
  return record_;
}

Error MemorySettings::UpdateSettingsSecurity(const SettingsSecurity& record) {
  std::lock_guard lk(mu_);
  // The exchange clears the injected error, so one write fails, the record stays as it was, and
  // the next write works. Initialization uses the same error, so whichever call comes first
  // consumes it.
  if (fail_next_) return std::exchange(fail_next_, Error());
  record_ = record;
  return Error();
}

// Stores the record only if no password hash is present; false means that one was there already.
// The hook runs before that check, which lets a test play a second client that gets in first: if
// the hook puts a record with a hash, this call returns false and keeps it.
Result<bool> MemorySettings::InitializeSettingsSecurity(const SettingsSecurity& record) {
  std::function<void(MemorySettings&)> before;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but called without it, because the hook calls back into this store
    // and would deadlock on the mutex. Clearing it first makes it run once, even if it initializes
    // the store itself.
    before = std::exchange(before_initialize_, nullptr);
  }
  if (before) before(*this);
  std::lock_guard lk(mu_);
  if (fail_next_) return std::exchange(fail_next_, Error());
  // A hash of nothing but white space counts as no password.
  if (!TrimUnicodeSpace(record_.PasswordHash).empty()) return false;
  record_ = record;
  return true;
}

bool MemorySettings::OnboardingCompleted() {
  std::lock_guard lk(mu_);
  return onboarding_completed_;
}

void MemorySettings::Put(const SettingsSecurity& record) {
  std::lock_guard lk(mu_);
  record_ = record;
}

SettingsSecurity MemorySettings::Stored() { return GetSettingsSecurity(); }

void MemorySettings::SetOnboardingCompleted(bool done) {
  std::lock_guard lk(mu_);
  onboarding_completed_ = done;
}

void MemorySettings::FailNextStore(Error err) {
  std::lock_guard lk(mu_);
  fail_next_ = std::move(err);
}

void MemorySettings::BeforeInitialize(std::function<void(MemorySettings&)> fn) {
  std::lock_guard lk(mu_);
  before_initialize_ = std::move(fn);
}

RuntimeConfig MemorySettings::GetRuntimeConfig() {
  std::lock_guard lk(mu_);
  return config_;
}

Result<RuntimeConfig> MemorySettings::UpdateRuntimeConfig(const RuntimeConfig& cfg) {
  std::lock_guard lk(mu_);
  // Separate from the error for security records, so a test can fail one kind of write without
  // touching the other.
  if (fail_next_update_) return std::exchange(fail_next_update_, Error());
  config_ = cfg;
  return config_;
}

void MemorySettings::PutConfig(const RuntimeConfig& cfg) {
  std::lock_guard lk(mu_);
  config_ = cfg;
}

void MemorySettings::FailNextUpdate(Error err) {
  std::lock_guard lk(mu_);
  fail_next_update_ = std::move(err);
}

// Hashes the test password on first use and shares the result for the rest of the process. If
// hashing fails the result is an empty string.
const std::string& TestPasswordHash() {
  static const std::string hash = [] {
    auto h = HashSettingsPassword(kTestPassword);
    return h ? *h : std::string();
  }();
  return hash;
}

std::string SessionCookieFor(const SettingsSecurity& record) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // A record without a positive version is signed as version 1, so 0 gives 1 while 3 stays 3.
  int64_t version = record.AuthVersion <= 0 ? 1 : record.AuthVersion;
  // Gives name=value as a browser would send it, valid for an hour from now.
  return std::string(kSettingsSessionCookie) + "=" +
         SignSettingsSession(record.PasswordHash, record.Skipped, version, now + 3600,
                             "testnonce-testnonce-testnonce-00");
}

// Cuts the attributes off: "a=b; Path=/" gives "a=b". A header without a semicolon is returned
// whole.
std::string CookiePair(const ClientResponse& res) {
  std::string header = res.Header("Set-Cookie");
  return header.substr(0, header.find(';'));
}

// Lists this machine's addresses apart from loopback, IPv4 before IPv6. The result is empty if
// there are none or the system call fails, so callers need to handle that.
std::vector<std::string> OwnInterfaceAddresses() {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface may come without an address, so the pointer is checked before its family is
    // read.
    if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) v4.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // Link-local addresses work only together with an interface scope, which the plain text form
      // lacks.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) v6.emplace_back(text);
    }
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

TestFront::TestFront(FrontOptions options) {
  settings_ = std::make_shared<MemorySettings>();
  if (options.with_password) settings_->Put({TestPasswordHash(), false, 3});
  auto server = NewServer(nullptr, "/tmp/kivo-test-uploads",
                          options.with_settings ? settings_ : nullptr);
  if (!server.ok()) {
    // A constructor cannot return the failure, and the methods below rely on a running server, so
    // the process ends here.
    ADD_FAILURE() << server.error().message();
    std::abort();
  }
  server_ = *server;
  if (!options.peers_are_local) {
    // Tests connect from this machine, so the rule is replaced by one that calls no peer local.
    server_->SetLoopbackRule([](std::string_view) { return false; });
  }
  server_->SetRuntimeControl(std::move(options.runtime));
  host_ = options.host;
  auto http = HttpServer::Listen(host_, 0, server_->GetHandler());
  if (!http.ok()) {
    ADD_FAILURE() << http.error().message();
    std::abort();
  }
  http_ = std::move(*http);
  http_->Start();
}

// Gives the server until ten seconds from now to shut down.
TestFront::~TestFront() {
  (void)http_->Shutdown(HttpServer::Clock::now() + std::chrono::seconds(10));
}

std::string TestFront::Cookie() { return SessionCookieFor(settings_->Stored()); }

ClientResponse TestFront::Get(const std::string& target, const std::string& cookie) {
  ClientRequest r;
  r.target = target;
  return Send(std::move(r), cookie);
}

ClientResponse TestFront::Post(const std::string& target, const std::string& body,
                               const std::string& cookie) {
  ClientRequest r;
  r.method = "POST";
  r.target = target;
  r.body = body;
  r.headers.emplace_back("Content-Type", "application/json");
  return Send(std::move(r), cookie);
}

ClientResponse TestFront::Send(ClientRequest req, const std::string& cookie) {
  // An empty cookie means no Cookie header at all, which is how tests send a signed-out request.
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  return Fetch(Port(), req, host_);
}

}  // namespace kivo::httpapi::testing
