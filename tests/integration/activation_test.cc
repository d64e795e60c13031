// Socket activation: a listening socket handed over as descriptor 3 with
// LISTEN_PID and LISTEN_FDS, what the daemon refuses to adopt, and what it
// leaves to the service manager.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::daemon_options;
using harness::exit_status;
using harness::request;

class Activation : public harness::daemon_test {};

// A socket of `type` at the daemon's socket path, listening when asked,
// as a service manager would make it; -1 on failure.
int make_socket(int type, bool listening) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, harness::DAEMON_SOCKET_PATH);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct owned_fd {
  int fd;
  ~owned_fd() {
    if (fd != -1) close(fd);
  }
};

// The handed-over socket is served, no command sees the hand-over, and at
// the end the socket file stays for the next daemon, which serves a client
// that connected while no daemon ran.
TEST_F(Activation, AHandedOverSocketIsServedAndOutlivesTheDaemon) {
  owned_fd listener{make_socket(SOCK_STREAM, true)};
  ASSERT_NE(listener.fd, -1);
  auto& first = start_daemon({.handed_fd = listener.fd});
  EXPECT_EQ(request("echo served").read_to_eof(), "served\n");
  EXPECT_EQ(request("env | grep '^LISTEN_' || echo none").read_to_eof(),
            "none\n");
  // Close-on-exec: the command's shell holds no descriptor 3.
  EXPECT_EQ(request("test -e /proc/$$/fd/3 && echo leaked || echo closed")
                .read_to_eof(),
            "closed\n");
  auto before = harness::socket_file();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(first.stop(), exit_status::code(0));
  EXPECT_EQ(first.stderr_to_eof(), "");

  auto after = harness::socket_file();
  ASSERT_TRUE(after.has_value()) << "the daemon removed the socket file";
  EXPECT_EQ(after->st_ino, before->st_ino);
  client waited = request("echo waited in the backlog");
  auto& second = start_daemon({.handed_fd = listener.fd});
  EXPECT_EQ(waited.read_to_eof(), "waited in the backlog\n");
  EXPECT_EQ(second.stop(), exit_status::code(0));
}

// A client that connects once the signal has been sent belongs to the next
// daemon: the stopping one, however busy, must leave it in the backlog
// instead of accepting it only to close it with nothing. Each command names
// the daemon that ran it ($PPID).
TEST_F(Activation, AClientConnectingAfterTheSignalIsServedByTheNextDaemon) {
  owned_fd listener{make_socket(SOCK_STREAM, true)};
  ASSERT_NE(listener.fd, -1);
  auto& first = start_daemon({.handed_fd = listener.fd});
  harness::busy_readers readers(16);

  first.signal(SIGTERM);
  // Fewer than the backlog holds.
  std::vector<client> late;
  for (int i = 0; i < 12; ++i) {
    late.push_back(request("echo late " + std::to_string(i) + " $PPID"));
  }
  EXPECT_EQ(first.wait_exit(harness::deadline(harness::milliseconds(1000))),
            exit_status::code(0));
  EXPECT_TRUE(readers.wait_ended());

  auto& second = start_daemon({.handed_fd = listener.fd});
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(late[i].read_to_eof(), "late " + std::to_string(i) + " " +
                                         std::to_string(second.pid()) + "\n")
        << "client " << i << "; the first daemon was " << first.pid();
  }
  EXPECT_EQ(second.stop(), exit_status::code(0));
}

// Another process that accepts on the same handed-over socket, as it
// would were two daemons given one socket: it takes connections as they
// come, and closes them.
struct rival_acceptor {
  pid_t pid = -1;
  explicit rival_acceptor(int listener) {
    pid = fork();
    if (pid != 0) return;
    for (;;) {
      pollfd readable{listener, POLLIN, 0};
      if (poll(&readable, 1, -1) != 1) continue;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd != -1) close(fd);
    }
  }
  ~rival_acceptor() {
    if (pid > 0) harness::kill_and_reap(pid);
  }
};

// Connects, sends a request and leaves. The rival may have taken and
// closed the connection first, so that the send fails: that is no fault.
void connect_and_leave() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, harness::DAEMON_SOCKET_PATH);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)send(fd, "true", 4, MSG_NOSIGNAL);
  }
  close(fd);
}

// Throws away what has arrived on `c` (of a stream at full speed, up to
// more than its socket buffers hold), then waits for new bytes: whether the
// daemon still relays the stream.
bool relays_more(const client& c) {
  char buffer[65536];
  for (int i = 0; i < 128; ++i) {
    if (recv(c.fd(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
  }
  pollfd readable{c.fd(), POLLIN, 0};
  return poll(&readable, 1, harness::deadline().poll_timeout(10'000)) == 1;
}

// When the other process takes a connection between the listener's report
// and the daemon's accept, there is nothing left to accept: the daemon must
// go back to its loop, not wait in accept for the next connection while its
// streams stall and a signal waits.
TEST_F(Activation, AnotherProcessAcceptingOnTheSocketNeverHoldsTheLoop) {
  owned_fd listener{make_socket(SOCK_STREAM, true)};
  ASSERT_NE(listener.fd, -1);
  auto& daemon = start_daemon({.handed_fd = listener.fd});
  client busy = request("printf 'P\\n\\n'; exec yes");
  busy.read_until("P\n\n");
  rival_acceptor rival(listener.fd);
  ASSERT_GT(rival.pid, 0);

  // Each connection is a race between the two; the daemon loses some.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round));
    connect_and_leave();
    ASSERT_TRUE(relays_more(busy)) << "the stream stalled";
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(harness::deadline(harness::milliseconds(1000))),
            exit_status::code(0));
  // Nothing but the streams' record at info: no warning, no error.
  for (const auto& entry : harness::log_entries()) {
    EXPECT_EQ(entry.priority, LOG_USER | LOG_INFO) << entry.message;
  }
}

// The service manager's own tool hands the socket over the same way.
TEST_F(Activation, SystemdSocketActivateHandsItsSocketOver) {
  const std::string tool = "/usr/bin/systemd-socket-activate";
  if (access(tool.c_str(), X_OK) != 0) {
    GTEST_SKIP() << tool << " is missing (Debian package systemd)";
  }
  auto& daemon = start_daemon({.binary = tool,
                               .arguments = {"-l", harness::DAEMON_SOCKET_PATH,
                                             harness::daemon_binary()}});
  EXPECT_EQ(request("echo activated; env | grep -c '^LISTEN_'").read_to_eof(),
            "activated\n0\n");
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  EXPECT_TRUE(harness::socket_file().has_value());
}

struct refused_handover {
  const char* name;
  std::function<int()> make;  // the descriptor handed over
  std::string listen_fds;
  std::string message;
};

// What cannot be adopted ends the start-up with one line saying what was
// handed over, and status 1.
TEST_F(Activation, WhatIsNotOneListeningStreamSocketIsRefused) {
  const refused_handover cases[] = {
      {"a pipe",
       [] {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) return -1;
         close(ends[1]);
         return ends[0];
       },
       "1",
       "descriptor 3 handed over is a pipe: expected a listening AF_UNIX "
       "stream socket\n"},
      {"a datagram socket", [] { return make_socket(SOCK_DGRAM, false); }, "1",
       "descriptor 3 handed over is an AF_UNIX socket that is not a stream "
       "socket: expected a listening AF_UNIX stream socket\n"},
      {"a socket that does not listen",
       [] { return make_socket(SOCK_STREAM, false); }, "1",
       "descriptor 3 handed over is an AF_UNIX stream socket that does not "
       "listen: expected a listening AF_UNIX stream socket\n"},
      {"two sockets", [] { return make_socket(SOCK_STREAM, true); }, "2",
       "LISTEN_FDS is `2': expected \"1\", one listening AF_UNIX stream "
       "socket as descriptor 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink(harness::DAEMON_SOCKET_PATH);
    owned_fd handed{c.make()};
    ASSERT_NE(handed.fd, -1);
    auto& daemon =
        launch_daemon({.handed_fd = handed.fd, .listen_fds = c.listen_fds});
    EXPECT_EQ(daemon.wait_exit(), exit_status::code(1));
    EXPECT_EQ(daemon.stderr_to_eof(), c.message);
  }
}

// With nothing at descriptor 3, the daemon must say so, and not mistake a
// descriptor of its own for what was handed over.
TEST_F(Activation, NothingAtDescriptor3IsNotOpen) {
  auto& daemon = launch_daemon(
      {.binary = "/bin/sh",
       .arguments = {"-c", "exec 3<&-; LISTEN_FDS=1 LISTEN_PID=$$ exec " +
                               harness::daemon_binary()}});
  EXPECT_EQ(daemon.wait_exit(), exit_status::code(1));
  EXPECT_EQ(daemon.stderr_to_eof(),
            "descriptor 3 handed over is not open: expected a listening "
            "AF_UNIX stream socket\n");
  EXPECT_FALSE(harness::socket_file().has_value());
}

// Variables meant for another process change nothing: the daemon binds its
// own owner-only socket, removes it at exit, and no command sees them.
TEST_F(Activation, AHandOverToAnotherProcessIsIgnored) {
  auto& daemon =
      start_daemon({.environment = {{"PATH=/usr/bin:/bin", "LISTEN_PID=1",
                                     "LISTEN_FDS=1", "LISTEN_FDNAMES=other"}}});
  auto file = harness::socket_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->st_mode & 07777, 0700u);
  EXPECT_EQ(request("env | grep -c '^LISTEN_'").read_to_eof(), "0\n");
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  EXPECT_FALSE(harness::socket_file().has_value());
}

}  // namespace
