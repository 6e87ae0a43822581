// Running the built program as a child process.
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvane::test {
namespace {

// Starts a program with fork and exec, feeds its standard input and gathers both output streams.
// spawn connects three pipes, and drain moves whatever an output pipe holds into a string that
// belongs to the ChildProcess. The read_until calls and wait add to the same two strings, so
// wait's result also holds text that earlier reads returned. run_process makes one pass over all
// of it: write, close the input, wait.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available without blocking; false at end of stream.
bool drain(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) { into.append(buf, static_cast<std::size_t>(n)); continue; }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN
  }
}

pid_t spawn(const ProcessOptions& o, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies on 0, 1 and 2 stay
  // open. A child that kept the write end of its own input pipe would never see end of input after
  // close_stdin.
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    ::setpgid(0, 0);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    for (const auto& [name, value] : o.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
    std::vector<char*> argv;
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  // drain reads until the pipe is empty, so on a blocking descriptor it would hang there and the
  // timeouts would never be checked.
  set_nonblocking(out);
  set_nonblocking(err);
  ::signal(SIGPIPE, SIG_IGN);
  return pid;
}

void fill_status(int status, ProcessResult& r) {
  // Just the field that applies is set. After the timeout's SIGKILL, exit_status stays -1 and
  // signal is 9.
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  ChildProcess child(options);
  if (!options.stdin_text.empty()) child.write_stdin(options.stdin_text);
  child.close_stdin();
  return child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
}

ChildProcess::ChildProcess(const ProcessOptions& options) { pid_ = spawn(options, in_, out_, err_); }

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may be given to another process, so it must not be signalled again.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_, out_, err_}) if (fd >= 0) ::close(fd);
}

void ChildProcess::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size() && in_ >= 0) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string ChildProcess::read_until(int fd, std::string& buffer, const std::string& needle,
                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The buffer is searched before any read and nothing is removed from it, so a needle that
  // arrived during an earlier call matches at once.
  while (buffer.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!drain(fd, buffer)) break;
  }
  return buffer;
}

std::string ChildProcess::read_stdout_until(const std::string& needle, std::chrono::milliseconds timeout) {
  return read_until(out_, out_buf_, needle, timeout);
}

std::string ChildProcess::read_stderr_until(const std::string& needle, std::chrono::milliseconds timeout) {
  return read_until(err_, err_buf_, needle, timeout);
}

void ChildProcess::send_signal(int sig) { ::kill(pid_, sig); }

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  int status = 0;
  while (true) {
    // Emptying both pipes on each round keeps a child with much output from blocking on a full
    // pipe and never exiting.
    if (out_open) out_open = drain(out_, out_buf_);
    if (err_open) err_open = drain(err_, err_buf_);
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      reaped_ = true;
      // The child may have written between the drain above and its exit, so the pipes are read
      // once more.
      drain(out_, out_buf_);
      drain(err_, err_buf_);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      break;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, 20);
  }
  fill_status(status, r);
  r.out = out_buf_;
  r.err = err_buf_;
  return r;
}

}  // namespace korvane::test
