// `korvane` with no command, run as a new user would: it serves the page and logs its URL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The program as a child with piped stdin and stderr; killed if still running at the end.
class Child {
 public:
  // Both pipes are made close-on-exec, so the child keeps just the copies that dup2 puts on
  // descriptors 0 and 2. Otherwise it would also inherit the write end of its own standard input
  // and never see end of input. The parent closes its copies of the child's ends after the spawn,
  // so reading stderr reports end of file once the child is gone.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes arrays of mutable char pointers, so the strings are copied into locals
    // that outlive the call.
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    for (auto& s : e) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a usable path. The child sees just the
    // variables in `env` and inherits nothing from the test's environment. On failure pid_ is set
    // to -1, which started() reports and the destructor skips.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    stdin_ = in[1];
    stderr_ = err[0];
  }
  ~Child() {
    // finish() leaves -1 here, so the descriptor is not closed a second time.
    if (stdin_ >= 0) ::close(stdin_);
    // After a successful waitpid the system may give the pid to another process, so a child
    // already reaped must not be signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  bool started() const { return pid_ > 0; }

  // Reads standard error until `pattern` (with three groups) matches a line or `seconds` pass;
  // returns the groups.
  std::optional<std::array<std::string, 3>> wait_for_line(const RE2& pattern, int seconds, std::string& seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string pending;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stderr_, POLLIN, 0};
      // The short timeout brings control back to the deadline check while the child is silent. An
      // interrupted poll is retried the same way.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      // Zero means the child's stderr is closed, so waiting out the deadline would be pointless.
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      // One read may bring several lines or part of one. Complete lines are taken off the front,
      // and an unfinished tail stays in `pending` for the next read.
      while ((newline = pending.find('\n')) != std::string::npos) {
        line_ = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        seen += line_ + "\n";
        std::array<std::string, 3> m;
        // The match is unanchored, so a log prefix before the text does no harm. RE2 fails the
        // match if the pattern has fewer groups than the three outputs.
        if (RE2::PartialMatch(line_, pattern, &m[0], &m[1], &m[2])) return m;
      }
    }
    return std::nullopt;
  }

  // Closes standard input (end of console input) and waits up to `seconds` for the exit code.
  std::optional<int> finish(int seconds) {
    ::close(std::exchange(stdin_, -1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, and the pid once it has been
      // reaped.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal gives -1, which stays distinct from the empty result for a child still
        // running at the deadline.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(50000);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stderr_ = -1;
  // Set once finish() has reaped the child; from then on pid_ must not be used for signals or
  // waits.
  bool exited_ = false;
  std::string line_;
};

bool port_taken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

TEST(WebServe, NoCommandServesThePageOnTheFirstFreeAddress) {
  korvane::test::TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "empty-path");  // no browser to start
  Child child({KORVANE_BINARY},
              {"HOME=" + (dir.path() / "home").string(), "PATH=" + (dir.path() / "empty-path").string(),
               "KOR_DB_PATH=" + (dir.path() / "db").string(), "KOR_LOG=info"});
  ASSERT_TRUE(child.started());

  std::string log;
  RE2 serving(R"(serving on (http://(127\.0\.0\.1|\[::1\]):(\d+)))");
  auto url = child.wait_for_line(serving, 120, log);
  ASSERT_TRUE(url.has_value()) << log;
  std::string host = (*url)[1];
  int port = std::stoi((*url)[2]);
  EXPECT_NE(port, 0) << "the browser must be sent to the port actually bound";
  // The order matters. If the program bound 29806, then 29804 and 29805 must accept connections;
  // if it bound a port not listed here, the loop checks the whole list.
  const std::vector<int> fixed = {29804, 29805, 29806, 29807, 8000};
  bool first_free = true;
  for (int candidate : fixed) {
    if (candidate == port) break;
    // Every fixed port before the chosen one must be taken by someone else.
    if (!port_taken(candidate)) first_free = false;
  }
  EXPECT_TRUE(first_free) << "bound " << port << " although an earlier fixed port is free";

  // The URL needs brackets around an IPv6 address, but the client takes the bare address.
  httplib::Client client(host == "[::1]" ? "::1" : host, port);
  client.set_read_timeout(30, 0);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  auto status = client.Get("/status");
  ASSERT_TRUE(status);
  // The literal includes the space after the colon, so it pins the layout of the JSON as well as
  // the version and must change with either.
  EXPECT_NE(status->body.find("\"version\": \"0.17.0\""), std::string::npos);

  auto code = child.finish(30);
  ASSERT_TRUE(code.has_value()) << "end of console input must end the program";
  EXPECT_EQ(*code, 0);
}

}  // namespace
