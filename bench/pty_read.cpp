// Output throughput of a shell's terminal: `cat` of a 64 MiB file read through
// the launcher's Terminal, beside a bare forkpty read loop of the same cat.

#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/launcher.h"
#include "session/shell_launcher.h"
#include "session/sys_error.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::session::ErrEOF;
using kivo::session::ShellLauncher;

// 64u << 20 is 67108864 bytes; this is both the size to reach when writing and the amount the
// rates are based on.
constexpr size_t kFileSize = 64u << 20;
constexpr size_t kBufSize = 64u << 10;
constexpr int kRounds = 5;

struct Run {
  double seconds = 0;
  size_t bytes = 0;  // read from the terminal (line ends come back as CR LF)
};

// Writes whole 80-byte lines until the size is reached, so the file can pass kFileSize by part of
// a line: 838861 lines make 67108880 bytes, 16 over. With a CR added to each line, the terminal
// delivers 67947741 bytes.
bool WriteFile(const std::string& path) {
  std::string line(79, 'k');
  line += '\n';
  std::ofstream out(path, std::ios::binary);
  for (size_t n = 0; n < kFileSize; n += line.size()) out.write(line.data(), static_cast<std::streamsize>(line.size()));
  return static_cast<bool>(out);
}

bool ThroughLauncher(const std::string& file, Run& run) {
  ShellLauncher l;
  l.Command = "cat";
  l.Args = {file};
  std::vector<char> buf(kBufSize);
  // The clock starts before the launch and stops after the wait, so starting and ending cat count
  // too, just as in the bare loop.
  auto start = Clock::now();
  auto handle = l.Launch(kivo::Context::Background(), {});
  if (!handle) {
    std::fprintf(stderr, "launch: %s\n", handle.error().message().c_str());
    return false;
  }
  auto term = (*handle)->GetTerminal();
  for (;;) {
    auto n = term->Read(buf.data(), buf.size());
    // A failed read ends the loop in either case. End of file and the EIO text are the normal end;
    // any other error fails the run.
    if (!n) {
      // Linux answers EIO on the master once cat and its terminal have gone.
      if (!n.error().Is(ErrEOF()) && n.error().message() != "read /dev/ptmx: " + kivo::session::ErrnoText(EIO)) {
        std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
        return false;
      }
      break;
    }
    run.bytes += *n;
  }
  // The wait comes after the output is drained. A terminal buffers only a little, so cat would
  // block on its writes and not exit if nobody read.
  kivo::Error waited = (*handle)->Process()->Wait();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)term->Close();  // the shell has ended; its terminal has nothing left to report
  if (waited) std::fprintf(stderr, "cat: %s\n", waited.message().c_str());
  // A failed cat fails the round even when its output was read to the end.
  return waited.ok();
}

bool BareForkpty(const std::string& file, Run& run) {
  // The window size is handed to forkpty so that it is in place before cat starts.
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 36;
  std::vector<char> buf(kBufSize);
  auto start = Clock::now();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return false;
  // The child gets here with the terminal as its standard streams. execlp returns only on failure,
  // and _exit then leaves without flushing the stdio buffers copied from the parent.
  if (pid == 0) {
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      run.bytes += static_cast<size_t>(n);
      continue;
    }
    // A signal can interrupt the read without the output being over, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: cat and every holder of the terminal are gone
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(master);
  // A cat that was killed, or an exec that failed with 127, does not count as a run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Uses the file size and not the bytes read, so the added CRs do not raise the rate: 2 seconds
// give 32 MiB/s.
double MiBps(const Run& r) { return static_cast<double>(kFileSize) / (1 << 20) / r.seconds; }

// Sorts its own copy by time, so the front is the fastest run and, with five rounds, index 2 is
// the median.
void Report(const char* name, std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  std::printf("%-22s best %7.1f MiB/s  median %7.1f MiB/s  (%zu bytes read per run)\n", name, MiBps(runs.front()),
              MiBps(runs[runs.size() / 2]), runs.front().bytes);
}

}  // namespace

int main() {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/kivo-bench-pty-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/data.txt";
  int rc = 0;
  if (!WriteFile(file)) {
    rc = 1;
  } else {
    std::vector<Run> launcher, bare;
    // The two readers take turns within each round, so a slow spell of the machine tends to touch
    // both.
    for (int i = 0; i < kRounds && rc == 0; ++i) {
      Run a, b;
      // A failed launcher run skips the bare one. The unfinished figures are still stored, but rc
      // keeps them from being reported.
      if (!ThroughLauncher(file, a) || !BareForkpty(file, b)) rc = 1;
      launcher.push_back(a);
      bare.push_back(b);
    }
    if (rc == 0) {
      std::printf("cat of a %zu MiB file through a pseudo-terminal, %zu KiB reads, %d rounds\n", kFileSize >> 20,
                  kBufSize >> 10, kRounds);
      Report("launcher Terminal", launcher);
      Report("bare forkpty loop", bare);
    }
  }
  std::error_code ec;
  // Runs after failures as well; the error_code form reports a failed removal without throwing, so
  // rc still decides the exit.
  std::filesystem::remove_all(dir, ec);
  return rc;
}
