// Running the built program as a child process: arguments, environment, standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct ProcessResult {
  int exit_status = -1;   // exit code, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;                       // args[0] is the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string stdin_text;                              // written, then standard input is closed
  std::string cwd;                                     // empty: the current directory
  std::chrono::seconds timeout{120};                   // then SIGKILL
};

// Runs to completion (or the timeout) and collects both output streams.
ProcessResult run_process(const ProcessOptions& options);

// A child that keeps running while the test talks to it.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's standard input.
  void write_stdin(const std::string& text);
  void close_stdin();
  // Reads standard output until it contains `needle` or the timeout passes; returns all read.
  std::string read_stdout_until(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads standard error until it contains `needle` or the timeout passes; returns all read.
  std::string read_stderr_until(const std::string& needle, std::chrono::milliseconds timeout);
  void send_signal(int sig);
  // Waits for the end (SIGKILL after the timeout) and returns what remained of the output.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  std::string read_until(int fd, std::string& buffer, const std::string& needle, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool reaped_ = false;
};

}  // namespace korvane::test
