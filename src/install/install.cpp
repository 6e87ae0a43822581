// Desktop installation: copy the executable, write the icon and the desktop entry.
#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/log.h"
#include "common/quote.h"
#include "install/process.h"
#include "install/xdg.h"
#include "web/static_files.h"
#include "web/text.h"

namespace korvane::install {
namespace {

// Installs the running program for the desktop. install() settles the directories, copies its own
// executable, writes the icon, then writes a desktop entry that names both resulting paths, and
// last has the desktop database refreshed. Files are put in place through replace_file, and the
// helpers below it report 0 or an errno value, which install() turns into an Error with context. A
// missing data directory or a missing refresh tool cuts the work short but still counts as
// success.
constexpr const char* kTarget = "korvane::install";

// A path may hold bytes that are not UTF-8. This form is for the log and the desktop entry; file
// operations use the path itself.
std::string display(const std::filesystem::path& path) { return web::utf8_lossy(path.native()); }

void log_copied(std::string_view label, const std::filesystem::path& target) {
  std::string padded(label);
  // Dots fill the label to 14 characters so the arrows line up: "icon " gets 9 dots, "executable "
  // gets 3. A longer label is not cut.
  if (padded.size() < 14) padded.append(14 - padded.size(), '.');
  KOR_INFO(kTarget, "copied {}-> {}", padded, display(target));
}

// Takes the saved errno value as an argument, because cleanup calls may have changed errno by the
// time the error is built.
Error system_error(std::string context, int err) {
  Error e(std::move(context));
  e.caused_by(std::strerror(err));
  return e;
}

// Writes a fresh file beside `target` with `fill` and renames it over `target`: replacing the
// file in one step also works while the old program is running ("text file busy" otherwise).
// With `exact_mode` the file gets `mode` regardless of the umask. On failure returns the errno
// and leaves `target` as it was.
int replace_file(const std::filesystem::path& target, mode_t mode, bool exact_mode,
                 const std::function<int(int fd)>& fill) {
  // The temporary file sits in the target's directory because rename works only within one file
  // system. The process id keeps two installers running at once from sharing it.
  std::string tmp = target.native() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = fill(fd);
  // The umask has already reduced the mode given to open: 0775 under umask 022 becomes 0755.
  // fchmod sets the full bits before the file appears under its final name.
  if (err == 0 && exact_mode && ::fchmod(fd, mode) != 0) err = errno;
  // close can report a write error that came late, so it is checked before the rename. An earlier
  // error takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  // The error is already stored in `err`, so a change of errno by unlink does no harm.
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int replace_with_text(const std::filesystem::path& target, std::string_view data) {
  // The umask decides the final permissions here: 0666 under umask 022 gives 0644.
  return replace_file(target, 0666, false, [&](int fd) { return write_all(fd, data); });
}

// Copies the file `source` over `target`, keeping its permission bits; the kernel moves the
// bytes.
int replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(in);
    return err;
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
  // becomes 0755.
  int err = replace_file(target, st.st_mode & 07777, true, [&](int out) {
    while (true) {
      // With null offsets the call advances both descriptors' own positions. It may copy less than
      // asked, so it is repeated until it returns 0 at the end of the source.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) return 0;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // These four codes lead to the plain copy, which continues from the current positions, so
      // bytes already copied are not written twice. Other errors end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      // No kernel copy between these file systems: plain reads and writes.
      char buffer[1 << 16];
      while (true) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (got == 0) return 0;
        if (int e = write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)))) return e;
      }
    }
  });
  ::close(in);
  return err;
}

}  // namespace

Result<InstallDirs> install_dirs(const std::optional<std::filesystem::path>& prefix) {
  if (prefix) {
    KOR_INFO(kTarget, "installing to {}", korvane::quoted(*prefix));
    return InstallDirs{*prefix / "bin/", *prefix / "share/icons/", *prefix / "share/applications/"};
  }
  auto data = data_dir();
  // Only the executable directory is essential; without a data directory the program is still
  // installed, just without icon and desktop entry.
  if (!data) KOR_WARN(kTarget, "no standard data dir available. skipping icon & .desktop");
  auto bin = executable_dir();
  if (!bin) {
    KOR_ERROR(kTarget, "could not determine satisfying folders to install into.");
    KOR_ERROR(kTarget, "you might want to use --prefix <path> to specify one.");
    KOR_ERROR(kTarget, "(no standard bin dir available)");
    return Error("no standard bin dir available");
  }
  InstallDirs dirs{*bin, std::nullopt, std::nullopt};
  // Both directories are set together or not at all, so a desktop entry always has an icon path to
  // name.
  if (data) {
    dirs.icons_dir = *data / "icons";
    dirs.applications_dir = *data / "applications";
  }
  return dirs;
}

std::string desktop_entry(const std::filesystem::path& exec, const std::filesystem::path& icon) {
  return "\n[Desktop Entry]\nType=Application\nVersion=1.0\nName=korvane\n"
         "Comment=Search your own Mastodon and Twitter posts on this computer\n"
         "Exec=" + display(exec) + "\nIcon=" + display(icon) + "\nTerminal=true\n";
}

Result<void> install(const std::optional<std::filesystem::path>& prefix) {
  auto dirs = install_dirs(prefix);
  if (!dirs) return std::move(dirs).error();

  std::error_code ec;
  // The kernel's link to the running executable, which does not depend on how the program was
  // called or on the current directory.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("current_exe()").caused_by(ec.message());

  auto exe_target = dirs->bin_dir / "korvane";
  int err = replace_with_copy(self, exe_target);
  if (err != 0) return system_error("copy executable to " + korvane::quoted(exe_target), err);
  log_copied("executable ", exe_target);

  std::filesystem::path icon_target;
  if (dirs->icons_dir) {
    icon_target = *dirs->icons_dir / "korvane.png";
    auto icon = web::StaticFiles::get("favicon.png");
    if (!icon) return Error("copy icon to " + korvane::quoted(icon_target)).caused_by("no embedded favicon.png");
    err = replace_with_text(icon_target, icon->view());
    if (err != 0) return system_error("copy icon to " + korvane::quoted(icon_target), err);
    log_copied("icon ", icon_target);
  }

  // The executable is in place by now, so stopping here is a success.
  if (!dirs->applications_dir) return ok();
  auto desktop_target = *dirs->applications_dir / "korvane.desktop";
  err = replace_with_text(desktop_target, desktop_entry(exe_target, icon_target));
  if (err != 0) return system_error("writing desktop file", err);
  log_copied("desktop file ", desktop_target);

  auto tool = find_in_path("update-desktop-database");
  // The refresh is optional when the tool is absent, but failing to start it or to wait for it is
  // returned as an error, with the installed files left in place.
  if (!tool) {
    KOR_WARN(kTarget, "update-desktop-database not found: {}", tool.error().message());
    return ok();
  }
  auto pid = spawn_process(*tool, {dirs->applications_dir->string()});
  if (!pid) return Error("call update-desktop-database").caused_by(pid.error().message());
  auto waited = wait_process(*pid);
  if (!waited) return Error("update-desktop-database").caused_by(waited.error().message());
  KOR_DEBUG(kTarget, "called update-desktop-database");
  return ok();
}

}  // namespace korvane::install
