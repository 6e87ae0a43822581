// Ctrl-C: the signal handler only wakes a thread; the thread ends the process.
#include "cli/ctrl_c.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace korvane::cli {
namespace {

int g_wake_fd = -1;  // write end of the self-pipe; set once before the handler is installed

void on_sigint(int) {
  const char byte = 1;
  // Async-signal-safe: a single write to a pipe.
  [[maybe_unused]] auto n = ::write(g_wake_fd, &byte, 1);
}

}  // namespace

bool install_ctrl_c_handler() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  g_wake_fd = fds[1];
  int read_fd = fds[0];
  try {
    std::thread([read_fd] {
      pthread_setname_np(pthread_self(), "ctrl-c");
      char byte;
      while (true) {
        ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe broke: leave the default-less process running as it is
      }
      // Nothing is committed or flushed but our own output streams; the stores rely on their
      // own durability.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }).detach();
  } catch (...) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace korvane::cli
