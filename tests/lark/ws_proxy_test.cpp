// The event connection's proxy: chosen from the environment as the platform's
// own clients choose it, and dialled through with a CONNECT tunnel.

#include "lark/ws_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/lark/fake_lark_platform.h"
#include "lark/ws_conn.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;

ProxyEnv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(WsProxy, TheEnvironmentChoosesTheProxy) {
  struct Case {
    const char* name;
    bool secure;
    std::string host;
    std::map<std::string, std::string> env;
    std::string want;  // "host:port|authorization", "" for none, "error: …" for a refusal
  };
  const std::vector<Case> cases = {
      {"no setting", true, "open.feishu.cn", {}, ""},
      {"wss takes HTTPS_PROXY", true, "open.feishu.cn", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "proxy.lan:3128|"},
      {"lower case too", true, "open.feishu.cn", {{"https_proxy", "proxy.lan:8080"}}, "proxy.lan:8080|"},
      {"upper case wins", true, "open.feishu.cn",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "up:1|"},
      {"ws takes HTTP_PROXY", false, "open.feishu.cn",
       {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p"}}, "p:80|"},
      {"a user signs in", true, "open.feishu.cn", {{"HTTPS_PROXY", "http://me:secret@proxy.lan:3128"}},
       "proxy.lan:3128|Basic bWU6c2VjcmV0"},
      {"loopback is never proxied", true, "127.0.0.1", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, ""},
      {"nor localhost", true, "LocalHost", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, ""},
      {"nor IPv6 loopback", true, "::1", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, ""},
      {"NO_PROXY domain", true, "msg.feishu.cn",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"NO_PROXY", "example.com, .feishu.cn"}}, ""},
      {"NO_PROXY exact name", true, "feishu.cn", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "feishu.cn"}}, ""},
      {"NO_PROXY is no substring match", true, "notfeishu.cn",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "feishu.cn"}}, "p:1|"},
      {"NO_PROXY with another port", true, "feishu.cn", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "feishu.cn:80"}},
       "p:1|"},
      {"NO_PROXY star", true, "feishu.cn", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"a socks proxy", true, "feishu.cn", {{"HTTPS_PROXY", "socks5://p:1"}},
       "error: proxy scheme socks5 is not supported for the event connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyForWebSocket(c.secure, c.host, "443", EnvOf(c.env));
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want.substr(7));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    const std::string text = *got ? (*got)->Host + ":" + (*got)->Port + "|" + (*got)->Authorization : "";
    EXPECT_EQ(text, c.want);
  }
}

// A CONNECT proxy on loopback that sends every tunnel to one port of this
// machine and keeps the request heads it was sent.
class TunnelProxy {
 public:
  explicit TunnelProxy(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
  }

 private:
  void serve() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &ch, 1) == 1) head += ch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      heads_.push_back(head);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    fds_ = {client, upstream};
    pumps_.emplace_back([client, upstream] { pump(client, upstream); });
    pumps_.emplace_back([client, upstream] { pump(upstream, client); });
  }
  static void pump(int from, int to) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    // Either side's end ends the tunnel: the other pump wakes up too.
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  uint16_t target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(WsProxy, TheConnectionIsTunnelledThroughTheProxy) {
  fakes::FakeLarkPlatform fake;
  TunnelProxy proxy(fake.Port());
  WsDialOptions opts;
  opts.HandshakeTimeout = 5000ms;
  opts.Env = EnvOf({{"HTTP_PROXY", "http://kivo:pw@127.0.0.1:" + std::to_string(proxy.Port())}});
  // A name only the proxy can reach: the client never resolves it itself.
  const std::string authority = "lark-ws.invalid:" + std::to_string(fake.Port());
  auto conn = DialWebSocket("ws://" + authority + "/ws?service_id=7", opts);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  ASSERT_TRUE(fake.SendBinary("through the tunnel"));
  auto got = (*conn)->Read();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Data, "through the tunnel");
  EXPECT_FALSE((*conn)->Close());

  const auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic a2l2bzpwdw==\r\n"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace kivo::lark
