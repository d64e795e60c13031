// Start-up and what it leaves in place: the socket file, who may connect,
// failed starts and their messages, and what commands inherit from the
// daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::daemon_options;
using harness::exit_status;
using harness::request;
using harness::request_end;

// Starts real daemons and judges them by what outsiders can see: the socket file's metadata, exit
// status, output streams and replies to shell requests. Tests that expect success use
// start_daemon, while expected failures use launch_daemon and then wait for the exit. The socket
// path is shared state, so tests that start several daemons in turn must free it between rounds.
class Startup : public harness::daemon_test {};

using harness::BIND_IN_USE;

// Four digits match what the shell's umask prints, so 022 becomes "0022" and can be compared with
// a command's output directly.
std::string octal(mode_t mask) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mask));
  return text;
}

// The umask shapes the socket file only through the daemon's own 077, and
// commands get the umask the daemon was started with back.
TEST_F(Startup, TheSocketIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0027, 0077}) {
    SCOPED_TRACE("umask " + octal(mask));
    auto& daemon = start_daemon({.umask = mask});
    auto file = harness::socket_file();
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(S_ISSOCK(file->st_mode));
    // A umask of 077 turns 0777 into 0700. Had the inherited 0022 applied, this would be 0755.
    EXPECT_EQ(file->st_mode & 07777, 0700u);
    EXPECT_EQ(file->st_uid, geteuid());
    EXPECT_EQ(request("umask").read_to_eof(), octal(mask) + "\n");
    // Stopping here frees the path for the next mask's daemon.
    EXPECT_EQ(daemon.stop(), exit_status::code(0));
  }
}

TEST_F(Startup, CommandsRunWithTheDaemonsEnvironmentAndDirectory) {
  // The space in PROBE shows that a value arrives whole, not split into words.
  start_daemon({.environment = {{"PATH=/usr/bin:/bin", "PROBE=one two"}},
                .working_directory = harness::socket_directory()});
  EXPECT_EQ(request("printf '%s|%s' \"$PROBE\" \"$(pwd)\"").read_to_eof(),
            "one two|" + harness::socket_directory());
}

TEST_F(Startup, ASecondDaemonFailsToBindAndLeavesTheFirstOnesSocket) {
  auto& first = start_daemon();
  auto before = harness::socket_file();
  ASSERT_TRUE(before.has_value());

  auto& second = launch_daemon();
  EXPECT_EQ(second.wait_exit(), exit_status::code(1));
  EXPECT_EQ(second.stderr_to_eof(), BIND_IN_USE);
  EXPECT_EQ(second.stdout_to_eof(), "");

  auto after = harness::socket_file();
  ASSERT_TRUE(after.has_value());
  // The same inode number shows that the file was left in place, not removed and bound anew.
  EXPECT_EQ(after->st_ino, before->st_ino);
  EXPECT_EQ(request("echo first").read_to_eof(), "first\n");
  EXPECT_EQ(first.status(), exit_status{});
}

struct failed_start {
  const char* name;
  std::function<void()> prepare;
  daemon_options options;
  std::string message;
  bool file_left;  // whether something is at the path afterwards
};

TEST_F(Startup, AFailedBindPrintsWhyAndRemovesNothing) {
  std::vector<failed_start> cases = {
      {"a file is at the path",
       [] { std::ofstream(harness::DAEMON_SOCKET_PATH) << "not a socket"; },
       {},
       BIND_IN_USE,
       true},
  };
  if (harness::enter_sandbox().can_switch_uid()) {
    // Root bypasses directory permissions, so this failure needs a daemon running under another
    // uid that does not own the directory.
    cases.push_back({"the directory is not writable",
                     [] {},
                     {.uid = 61010, .own_socket_directory = false},
                     "Unable to bind socket: Permission denied\n",
                     false});
  }
  // Each round ends by clearing the path, since a leftover file would make the next bind fail for
  // the wrong reason.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto& daemon = launch_daemon(c.options);
    EXPECT_EQ(daemon.wait_exit(), exit_status::code(1));
    EXPECT_EQ(daemon.stderr_to_eof(), c.message);
    EXPECT_EQ(harness::socket_file().has_value(), c.file_left);
    (void)unlink(harness::DAEMON_SOCKET_PATH);
  }
}

TEST_F(Startup, OnlyTheDaemonsUserAndRootCanConnect) {
  if (!harness::enter_sandbox().can_switch_uid()) {
    GTEST_SKIP() << "needs root to run processes under other uids";
  }
  constexpr uid_t OWNER = 61001;
  constexpr uid_t OTHER = 61002;
  start_daemon({.uid = OWNER});
  EXPECT_EQ(harness::socket_file()->st_uid, OWNER);

  EXPECT_EQ(harness::run_as(OWNER, OWNER,
                            [] { return request("id -u").read_to_eof(); }),
            std::to_string(OWNER) + "\n");
  // Connecting needs write permission on the socket file, which mode 0700 denies to other users.
  // The error travels back as text because the callback returns a string.
  EXPECT_EQ(
      harness::run_as(
          OTHER, OTHER,
          [] { return std::string(std::strerror(client::connect_error())); }),
      std::strerror(EACCES));
  // Root is not the owner here and gets in by bypassing the mode bits.
  EXPECT_EQ(request("echo root").read_to_eof(), "root\n");
}

TEST_F(Startup, NothingIsWrittenToStandardOutput) {
  auto& daemon = start_daemon();
  EXPECT_EQ(request("echo to the client").read_to_eof(), "to the client\n");
  EXPECT_EQ(request("exit 7").read_to_eof(), "");
  // This client closes without reading, so the check also covers output that has no reader.
  request("echo gone", request_end::CLOSE);
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  EXPECT_EQ(daemon.stdout_to_eof(), "");
}

}  // namespace
