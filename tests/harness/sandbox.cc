// Entering the private namespaces and building their /dev and socket
// directory.
#include "harness/sandbox.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/spawn.h"
#include "harness/timing.h"
#include "internal.h"

namespace harness {

namespace internal {

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace internal

namespace {

using internal::errno_text;

bool write_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Maps this process's uid and gid to root in the new user namespace.
bool map_identity(uid_t uid, gid_t gid, std::string* error) {
  if (!write_file("/proc/self/setgroups", "deny")) {
    // Kernels before 3.19 have no such file; nothing to deny there.
    if (errno != ENOENT) {
      *error = errno_text("/proc/self/setgroups");
      return false;
    }
  }
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) {
    *error = errno_text("/proc/self/uid_map");
    return false;
  }
  if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *error = errno_text("/proc/self/gid_map");
    return false;
  }
  return true;
}

// A /dev of its own: a tmpfs with the character devices that the daemon,
// the shell and common commands open bound back from the real /dev, the
// usual links, and room for /dev/log. The real /dev gains nothing.
bool build_dev(std::string* error) {
  static const char* const nodes[] = {"null",   "zero",    "full",
                                      "random", "urandom", "tty"};
  int held[std::size(nodes)];
  for (std::size_t i = 0; i < std::size(nodes); ++i) {
    std::string path = std::string("/dev/") + nodes[i];
    held[i] = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (held[i] == -1) {
      *error = errno_text(path);
      return false;
    }
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") !=
      0) {
    *error = errno_text("mount tmpfs on /dev");
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; i < std::size(nodes); ++i) {
    std::string path = std::string("/dev/") + nodes[i];
    std::string source = "/proc/self/fd/" + std::to_string(held[i]);
    int placeholder = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (placeholder != -1) close(placeholder);
    if (ok &&
        mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *error = errno_text("bind " + path);
      ok = false;
    }
    close(held[i]);
  }
  if (!ok) return false;
  // The tmpfs is new and empty, so a link that cannot be made is an error.
  static const char* const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                         {"/proc/self/fd/0", "/dev/stdin"},
                                         {"/proc/self/fd/1", "/dev/stdout"},
                                         {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& link : links) {
    if (symlink(link[0], link[1]) != 0) {
      *error = errno_text(std::string("symlink ") + link[1]);
      return false;
    }
  }
  (void)mkdir("/dev/shm", 01777);
  (void)chmod("/dev/shm", 01777);
  return true;
}

// The network namespace starts with its loopback interface down; bring it
// up for tests that use loopback addresses.
void raise_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    (void)ioctl(fd, SIOCSIFFLAGS, &request);
  }
  close(fd);
}

// Whether the newest mount at `point` has shared propagation (a
// "shared:N" field in /proc/self/mountinfo).
bool newest_mount_is_shared(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  bool shared = false;
  for (std::string line; std::getline(table, line);) {
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, options;
    if (!(fields >> id >> parent >> device >> root >> mount_point >> options) ||
        mount_point != point) {
      continue;
    }
    shared = false;
    for (std::string field; fields >> field && field != "-";) {
      if (field.rfind("shared:", 0) == 0) shared = true;
    }
  }
  return shared;
}

// Stops mounts made here from propagating to the machine. In a chroot, /
// is no mount point, so it cannot be made private (EINVAL), nor bound onto
// itself; bound onto a folder it is one, and the sandbox enters that.
//
// A bind onto a folder of a shared mount would itself propagate to the
// machine, so it is made in two layers: first / alone, which shows whether
// the chroot's mount is shared (then it is taken down again, which
// propagates too, and the sandbox fails), and once that layer is private,
// / with everything under it on top, where nothing propagates.
bool make_root_private(std::string* error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return true;
  }
  if (errno != EINVAL) {
    *error = errno_text("make / private");
    return false;
  }
  const std::string folder = "/mnt";
  (void)mkdir(folder.c_str(), 0755);
  if (mount("/", folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *error = errno_text("bind / onto " + folder);
    return false;
  }
  if (newest_mount_is_shared(folder)) {
    (void)umount2(folder.c_str(), 0);
    *error =
        "the chroot's mount is shared with the machine's, so no mount made "
        "here would stay here; run the tests under unshare -m "
        "--propagation private";
    return false;
  }
  if (mount(nullptr, folder.c_str(), nullptr, MS_PRIVATE, nullptr) != 0 ||
      mount("/", folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      mount(nullptr, folder.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) !=
          0) {
    *error = errno_text("bind / privately onto " + folder);
    return false;
  }
  // The working directory is kept by path, so that relative paths from
  // the command line still mean the same.
  char cwd[PATH_MAX];
  bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  if (chroot(folder.c_str()) != 0) {
    *error = errno_text("chroot " + folder);
    return false;
  }
  if (chdir(have_cwd ? cwd : "/") != 0 && chdir("/") != 0) {
    *error = errno_text("chdir /");
    return false;
  }
  return true;
}

sandbox build_sandbox() {
  sandbox result;
  // A network namespace of its own as well: its datagram queue length can
  // be raised for the log receiver (the system default lets ten unread log
  // lines block the daemon), and its /proc/net/unix lists this test's
  // sockets only.
  constexpr int namespaces = CLONE_NEWNS | CLONE_NEWNET;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  std::string error;
  if (uid == 0 && unshare(namespaces) == 0) {
    result.kind = isolation::MOUNT_NAMESPACE;
  } else if (unshare(CLONE_NEWUSER | namespaces) == 0) {
    if (!map_identity(uid, gid, &error)) {
      result.failure = "cannot map the user namespace: " + error;
      return result;
    }
    result.kind = isolation::USER_NAMESPACE;
  } else {
    result.failure = errno_text(
        "no sandbox for the daemon: no private mount namespace (unshare)");
    return result;
  }

  auto fail = [&result](const std::string& why) {
    result.kind = isolation::NONE;
    result.failure = "no sandbox for the daemon: " + why;
    return result;
  };
  if (!make_root_private(&error)) return fail(error);
  if (socket_directory().empty()) {
    return fail(errno_text("resolve the socket directory"));
  }
  // A base layer, so that even between tests nothing reaches the real one.
  if (mount("tmpfs", socket_directory().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755") != 0) {
    return fail(errno_text("mount tmpfs on " + socket_directory()));
  }
  if (!build_dev(&error)) return fail(error);
  raise_loopback();
  (void)write_file("/proc/sys/net/unix/max_dgram_qlen", "4096");
  if (!internal::open_log_receiver(&error)) return fail(error);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return fail(errno_text("PR_SET_CHILD_SUBREAPER"));
  }
  // Writes to a peer the daemon closed must fail, not end the test.
  (void)signal(SIGPIPE, SIG_IGN);
  return result;
}

std::string scratch_directory() { return socket_directory() + "/harness"; }

}  // namespace

const sandbox& enter_sandbox() {
  static const sandbox state = build_sandbox();
  return state;
}

bool renew_socket_directory(std::string* error) {
  const std::string& dir = socket_directory();
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") !=
      0) {
    *error = errno_text("mount tmpfs on " + dir);
    return false;
  }
  if (mkdir(scratch_directory().c_str(), 0777) != 0 ||
      chmod(scratch_directory().c_str(), 01777) != 0) {
    *error = errno_text("mkdir " + scratch_directory());
    return false;
  }
  return true;
}

void release_socket_directory() {
  (void)umount2(socket_directory().c_str(), MNT_DETACH);
}

const std::string& socket_directory() {
  static const std::string dir = [] {
    std::string path = DAEMON_SOCKET_PATH;
    std::string parent = path.substr(0, path.rfind('/'));
    char resolved[PATH_MAX];
    return realpath(parent.c_str(), resolved) != nullptr ? std::string(resolved)
                                                         : std::string();
  }();
  return dir;
}

std::optional<struct stat> socket_file() {
  struct stat info;
  if (lstat(DAEMON_SOCKET_PATH, &info) != 0) return std::nullopt;
  return info;
}

bool give_socket_directory_to(uid_t uid, gid_t gid) {
  return chown(socket_directory().c_str(), uid, gid) == 0;
}

bool add_command_group(std::string* error) {
  std::string copy = scratch_path("group");
  std::string text = file_text("/etc/group");
  if (!text.empty() && text.back() != '\n') text += '\n';
  text +=
      "brindlecaster-streams:x:" + std::to_string(COMMAND_GROUP_GID) + ":\n";
  int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd != -1 && write(fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
  if (fd != -1) (void)close(fd);
  if (!written ||
      mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    *error = errno_text("bind a group file over /etc/group");
    return false;
  }
  return true;
}

std::string scratch_path(std::string_view name) {
  return scratch_directory() + "/" + std::string(name);
}

std::string reachable_copy(const std::string& path) {
  const std::string dir = scratch_path("bin");
  const std::string copy = dir + "/" + path.substr(path.rfind('/') + 1);
  if (access(copy.c_str(), X_OK) == 0) return copy;
  (void)mkdir(dir.c_str(), 0755);
  std::error_code failed;
  std::filesystem::copy_file(path, copy, failed);
  if (failed || chmod(copy.c_str(), 0755) != 0) {
    errno = failed ? failed.value() : errno;
    return "";
  }
  return copy;
}

gate::gate(std::string_view name) : path_(scratch_path(name)) {
  (void)mkfifo(path_.c_str(), 0666);
  (void)chmod(path_.c_str(), 0666);
  wait_command_ = "read gate_line < '" + path_ + "'";
}

bool gate::release() {
  // Opening a FIFO for writing without blocking fails with ENXIO until a
  // reader has it open, which is how the waiting command is noticed.
  int fd = -1;
  bool opened = wait_until(
      [&] {
        fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd != -1;
      },
      deadline(), milliseconds(1));
  if (!opened) return false;
  bool ok = write(fd, "\n", 1) == 1;
  close(fd);
  return ok;
}

}  // namespace harness
