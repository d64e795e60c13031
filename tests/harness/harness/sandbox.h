// The private world each test process runs the daemon in: its own mount
// namespace (inside a user namespace when not root) where a fresh tmpfs
// covers the socket's directory and /dev/log is a receiver the test reads,
// with nothing added to the machine's own /dev or /run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace harness {

// The daemon's socket path, which it is run with unchanged. A copy of the
// daemon's on purpose, not its header's: a daemon that changed the path by
// mistake fails the tests.
inline constexpr char DAEMON_SOCKET_PATH[] = "/var/run/brindlecaster.sock";
// What a daemon prints when it finds that path taken.
inline constexpr char BIND_IN_USE[] =
    "Unable to bind socket: the path `/var/run/brindlecaster.sock' already "
    "exists\n";

enum class isolation {
  NONE,             // no namespace could be made: tests must skip
  MOUNT_NAMESPACE,  // root: a mount namespace, any uid can be used
  USER_NAMESPACE,   // not root: user and mount namespace, one uid mapped
};

struct sandbox {
  isolation kind = isolation::NONE;
  // Why no namespace could be made: one line, for GTEST_SKIP.
  std::string failure;
  // Whether processes may be given other uids (only as real root).
  bool can_switch_uid() const { return kind == isolation::MOUNT_NAMESPACE; }
};

// Enters the sandbox on the first call and returns the same result after.
// Must first be called while the process has one thread (a user namespace
// cannot be entered otherwise). Also makes this process a child subreaper,
// so that what a daemon leaves behind comes back to it, and ignores SIGPIPE
// here (the daemons it starts get default dispositions).
const sandbox& enter_sandbox();

// Covers the socket directory with a new, empty tmpfs (one per test) and
// makes the scratch directory in it. Returns false with `error` set when it
// cannot.
bool renew_socket_directory(std::string* error);
// Drops the tmpfs of renew_socket_directory.
void release_socket_directory();

// The socket path's directory with symbolic links resolved ("/run" where
// /var/run links there).
const std::string& socket_directory();
// lstat of the socket path, none when nothing is there.
std::optional<struct stat> socket_file();

// Hands the socket directory to `uid`, so that a daemon running as that
// user can bind in it.
bool give_socket_directory_to(uid_t uid, gid_t gid);

// The gid that add_command_group() gives the commands' group.
inline constexpr gid_t COMMAND_GROUP_GID = 81919;

// Makes the commands' group "brindlecaster-streams" (gid
// COMMAND_GROUP_GID) known in this test's mount namespace, as the package
// does on the machine: a copy of /etc/group with the group added, bound
// over /etc/group. Only with can_switch_uid(). False with `error` set when
// it cannot.
bool add_command_group(std::string* error);

// A path in a scratch directory that every uid may use, on the per-test
// tmpfs.
std::string scratch_path(std::string_view name);

// A copy of the program at `path` that every uid can run, in the scratch
// directory (made once per test): a checkout in a folder that others
// cannot enter (a root login's home) would make exec fail with EACCES.
// Empty, with errno set, when it cannot be made.
std::string reachable_copy(const std::string& path);

// A point a command waits at until the test lets it go on: a FIFO in the
// scratch directory. `wait_command()` is the shell text that waits;
// `release()` lets one waiter through.
class gate {
 public:
  explicit gate(std::string_view name);
  const std::string& wait_command() const { return wait_command_; }
  // Waits (bounded) until a command waits at the gate, then lets it on.
  bool release();

 private:
  std::string path_;
  std::string wait_command_;
};

}  // namespace harness
