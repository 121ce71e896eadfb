// A chat attachment streamed from the fake platform on loopback into a new
// file of the session's upload folder (median of 7 runs per size), beside the
// same body fetched into memory by the service's plain HTTP client as a
// baseline: the streaming write should cost little over the transfer itself.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_loopback.h"
#include "common/http_client.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/attachment_download.h"
#include "lark/open_platform_client.h"

using namespace kivo;

int main() {
  bench::BypassProxyForLoopback();
  fakes::FakeLarkPlatform fake;
  const std::string root = (std::filesystem::temp_directory_path() / "kivo-bench-attachments").string();
  std::filesystem::remove_all(root);
  auto token = lark::FetchTenantAccessToken(Context::Background(), fake.BaseURL(), "cli_bench", "s", {});
  if (!token) {
    std::fprintf(stderr, "token: %s\n", token.error().message().c_str());
    return 1;
  }
  std::printf("%-10s %14s %14s %12s\n", "size", "download ms", "baseline ms", "MiB/s");
  for (size_t mib : {1, 8, 32, 99}) {
    const std::string body(mib << 20, 'z');
    std::vector<double> stream, plain;
    for (int i = 0; i < 7; ++i) {
      fake.Script("GET /open-apis/im/v1/messages/:message_id/resources/:file_key",
                  {{200, body, {{"Content-Type", "application/octet-stream"}}},
                   {200, body, {{"Content-Type", "application/octet-stream"}}}});
      lark::LarkResourceDownload d;
      d.BaseURL = fake.BaseURL();
      d.AccessToken = *token;
      d.MessageID = "om_bench";
      d.Ref = {"file", "file_bench", "bench.bin", "", false};
      d.UploadsDir = root;
      d.SessionID = "sess-1";
      auto t0 = bench::Clock::now();
      auto got = lark::DownloadLarkResource(Context::Background(), d);
      auto t1 = bench::Clock::now();
      if (!got) {
        std::fprintf(stderr, "download: %s\n", got.error().message().c_str());
        return 1;
      }
      HttpRequest req;
      req.method = "GET";
      req.url = fake.BaseURL() + "/open-apis/im/v1/messages/om_bench/resources/file_bench?type=file";
      req.headers = {{"Authorization", "Bearer " + *token}};
      req.timeout = std::chrono::minutes(5);
      auto t2 = bench::Clock::now();
      auto resp = HttpDo(req);
      auto t3 = bench::Clock::now();
      if (!resp || resp->body.size() != body.size()) {
        std::fprintf(stderr, "baseline failed\n");
        return 1;
      }
      stream.push_back(bench::Ms(t1 - t0));
      plain.push_back(bench::Ms(t3 - t2));
      std::filesystem::remove(got->Path);
    }
    const double ms = bench::Median(stream);
    std::printf("%-10s %14.2f %14.2f %12.1f\n", (std::to_string(mib) + " MiB").c_str(), ms, bench::Median(plain),
                static_cast<double>(mib) / (ms / 1000.0));
  }
  std::filesystem::remove_all(root);
  return 0;
}
