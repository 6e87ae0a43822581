// PATH search and child processes through posix_spawn.
#include "install/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Finds a program on the PATH, starts it with posix_spawn and collects its exit code. The process
// id from spawn_process should go to wait_process once, or the ended child stays behind as a
// zombie. The child gets this process's environment through `environ`. A program that runs and
// fails is reported by its code, not as an Error.
extern char** environ;

namespace korvane::install {

Result<std::filesystem::path> find_in_path(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (true) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    // Empty parts are passed over instead of standing for the current directory: "/a::/b" tries
    // only /a and /b.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      // Directories usually carry execute bits too, so access alone would accept one with the
      // right name.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error("cannot find binary path");
}

Result<int> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          bool quiet) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  // posix_spawn wants writable char pointers. The copies are complete before their addresses are
  // taken and live until the call returns.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (quiet) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Error(std::strerror(rc));
  return static_cast<int>(pid);
}

Result<int> wait_process(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child that exits with 3 gives 3; one killed by signal 9 gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace korvane::install
