// brindlecaster-client: sends one command to the daemon and copies the
// shared output to standard output until the daemon closes the connection.
//
// The request protocol has no framing and no error reply: the request is
// whatever arrives before the half-close, cut at REQUEST_MAX bytes and at
// the first NUL. So this program refuses, before connecting, any command
// that the daemon would silently run as a different one.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol.h"
#include "version.h"

namespace {

constexpr const char* PROGRAM = "brindlecaster-client";

// Exit statuses; --help and the manual page list the same table.
constexpr int STATUS_DONE = 0;
constexpr int STATUS_USAGE = EX_USAGE;              // 64
constexpr int STATUS_REFUSED = EX_DATAERR;          // 65
constexpr int STATUS_UNAVAILABLE = EX_UNAVAILABLE;  // 69
constexpr int STATUS_OS = EX_OSERR;                 // 71
constexpr int STATUS_IO = EX_IOERR;                 // 74
constexpr int STATUS_PERMISSION = EX_NOPERM;        // 77
// What a shell reports for a program ended by SIGPIPE, which is what this
// program would have been without its own handling of a closed output.
constexpr int STATUS_CONSUMER_GONE = 128 + SIGPIPE;  // 141

// Large copies: one read per socket buffer's worth, not per pipe page.
constexpr std::size_t COPY_BUFFER = 256 * 1024;

// Where the socket is when no -s option says: a per-user daemon's socket,
// for example. Set but empty counts as unset.
constexpr const char* SOCKET_VARIABLE = "BRINDLECASTER_SOCKET";

constexpr const char* USAGE =
    "usage: brindlecaster-client [-s PATH] [--] COMMAND [ARGUMENT...]\n"
    "       brindlecaster-client [-s PATH] -\n";

constexpr const char* HELP =
    "\n"
    "Sends COMMAND (its words joined by single spaces) to the brindlecaster\n"
    "daemon and copies the command's shared output to standard output until\n"
    "the daemon closes the connection. With '-' the command is read from\n"
    "standard input, byte for byte: a trailing line feed is part of it.\n"
    "\n"
    "Options (only before the command):\n"
    "  -s, --socket PATH  connect to PATH instead of "
    "/var/run/brindlecaster.sock\n"
    "  --                 end of options: the next word begins the command\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Environment:\n"
    "  BRINDLECASTER_SOCKET  the socket's path when no -s option is given\n"
    "                        (a per-user daemon's:\n"
    "                        $XDG_RUNTIME_DIR/brindlecaster.sock)\n"
    "\n"
    "Exit status:\n"
    "  0    the daemon closed the connection (the command's output ended,\n"
    "       the daemon dropped this client, or the daemon stopped)\n"
    "  64   usage error\n"
    "  65   command refused: longer than 1023 bytes, or contains a NUL byte\n"
    "  69   daemon unavailable: no socket at the path, or nothing listens\n"
    "  71   a system call failed (no socket could be made, out of memory)\n"
    "  74   I/O error: reading the command, talking to the daemon, or\n"
    "       writing standard output\n"
    "  77   permission denied on the socket (this user may not connect)\n"
    "  141  standard output was closed by its reader (ends quietly)\n";

// One line on standard error, prefixed with the program's name.
[[gnu::format(printf, 1, 0)]] void vcomplain(const char* format, va_list args) {
  char line[2048];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "%s: %s\n", PROGRAM, line);
}

[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vcomplain(format, args);
  va_end(args);
}

[[gnu::format(printf, 1, 2)]] int usage_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vcomplain(format, args);
  va_end(args);
  std::fputs(USAGE, stderr);
  std::fprintf(stderr, "Try '%s --help' for more.\n", PROGRAM);
  return STATUS_USAGE;
}

struct options {
  std::string socket_path;  // empty until an option or the default sets it
  bool from_stdin = false;
  int first_word = 0;  // index in argv of the command's first word
};

// Result of parsing: a status to exit with at once, or -1 to go on.
int parse_options(int argc, char** argv, options& out) {
  bool path_given = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-") {
      out.from_stdin = true;
      ++i;
      break;
    }
    if (arg == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      return std::fflush(stdout) == 0 ? STATUS_DONE : STATUS_IO;
    }
    if (arg == "--version") {
      // The same version and revision as the daemon's start-up entry.
      std::printf("%s %s (revision %s)\n", PROGRAM, BRINDLECASTER_VERSION,
                  BRINDLECASTER_REVISION);
      return std::fflush(stdout) == 0 ? STATUS_DONE : STATUS_IO;
    }
    if (arg == "-s" || arg == "--socket") {
      if (i + 1 == argc) return usage_error("option '-s' needs a PATH");
      out.socket_path = argv[++i];
      path_given = true;
    } else if (arg.starts_with("--socket=")) {
      out.socket_path = arg.substr(std::strlen("--socket="));
      path_given = true;
    } else if (arg.starts_with("-s")) {
      out.socket_path = arg.substr(2);
      path_given = true;
    } else if (arg.starts_with("-")) {
      return usage_error(
          "unknown option '%s' (to send a command that begins with '-', "
          "put '--' before it)",
          argv[i]);
    } else {
      break;
    }
  }
  out.first_word = i;
  // Without an option, the environment names the path, or the default does;
  // a message about the path says where it came from.
  const char* from = "";
  if (!path_given) {
    const char* variable = std::getenv(SOCKET_VARIABLE);
    if (variable != nullptr && *variable != '\0') {
      out.socket_path = variable;
      from = " (from BRINDLECASTER_SOCKET)";
    } else {
      out.socket_path = SOCKET_PATH;
    }
  }
  if (out.socket_path.empty()) return usage_error("the socket path is empty");
  if (out.socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return usage_error("the socket path%s is %zu bytes; at most %zu fit", from,
                       out.socket_path.size(),
                       sizeof(sockaddr_un::sun_path) - 1);
  }
  if (out.from_stdin && i < argc) {
    return usage_error("with '-' the command comes from standard input only");
  }
  if (!out.from_stdin && i == argc) return usage_error("no command given");
  return -1;
}

// Reads at most REQUEST_MAX + 1 bytes: one more than fits is enough to know
// that the command is too long. Returns false on a read error.
bool read_command(int fd, std::string& command) {
  char buffer[REQUEST_MAX + 1];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    const ssize_t n = read(fd, buffer + have, sizeof buffer - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  command.assign(buffer, have);
  return true;
}

// Refuses what the daemon would not run as written. Returns -1 to go on.
int check_command(const std::string& command) {
  if (command.size() > REQUEST_MAX) {
    complain(
        "refused: the command is longer than %zu bytes; the daemon "
        "would run only its first %zu bytes",
        REQUEST_MAX, REQUEST_MAX);
    return STATUS_REFUSED;
  }
  if (command.find('\0') != std::string::npos) {
    complain(
        "refused: the command contains a NUL byte; the daemon would "
        "run only the part before it");
    return STATUS_REFUSED;
  }
  return -1;
}

// What to do about a socket this user may not connect to. Connecting takes
// write permission on the socket file: when its group has none (a daemon
// started by hand makes its socket owner-only), joining the group cannot
// help, and only the owner, or root, may connect.
const char* permission_hint(const std::string& path, char* buffer,
                            std::size_t size) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || (status.st_mode & S_IWGRP) != 0) {
    return " (only the socket's owner and group may connect: join its group, "
           "brindlecaster for the service, or run this as its owner)";
  }
  if (status.st_uid == 0) {
    return " (the socket is root's alone: run this as root, with sudo in "
           "front)";
  }
  const passwd* owner = getpwuid(status.st_uid);
  if (owner != nullptr) {
    std::snprintf(buffer, size,
                  " (the socket is %s's alone: run this as %s, or as root)",
                  owner->pw_name, owner->pw_name);
  } else {
    std::snprintf(buffer, size,
                  " (the socket is user %u's alone: run this as that user, "
                  "or as root)",
                  static_cast<unsigned>(status.st_uid));
  }
  return buffer;
}

// Connects to the daemon; on failure prints why and returns -1, with the
// status to exit with in `status`.
int connect_daemon(const std::string& path, int& status) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    complain("socket: %s", std::strerror(errno));
    status = STATUS_OS;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return fd;
  }
  const int error = errno;
  close(fd);
  const char* hint = "";
  char owner_hint[256];
  status = STATUS_UNAVAILABLE;
  switch (error) {
    case ENOENT:
      hint =
          " (the daemon is not running; start it, for example with "
          "'systemctl start brindlecaster.socket')";
      break;
    case ECONNREFUSED:
      hint =
          " (nothing listens there: the daemon is not running, and a "
          "socket file left by a killed daemon must be removed before it "
          "can start again)";
      break;
    case EACCES:
    case EPERM:
      hint = permission_hint(path, owner_hint, sizeof owner_hint);
      status = STATUS_PERMISSION;
      break;
    default:
      break;
  }
  complain("cannot connect to %s: %s%s", path.c_str(), std::strerror(error),
           hint);
  return -1;
}

// Writes the whole request and ends it with a half-close.
bool send_request(int fd, const std::string& command) {
  std::size_t done = 0;
  while (done < command.size()) {
    const ssize_t n =
        send(fd, command.data() + done, command.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return shutdown(fd, SHUT_WR) == 0;
}

bool consumer_gone(int error) { return error == EPIPE || error == ECONNRESET; }

// Writes all of `bytes` to standard output; -1 when done, else the status.
int write_output(const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An inherited non-blocking output: wait until it takes more, or
      // until its reader has gone.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR) {
        complain("poll: %s", std::strerror(errno));
        return STATUS_IO;
      }
      continue;
    }
    if (n < 0 && consumer_gone(errno)) return STATUS_CONSUMER_GONE;
    complain("cannot write to standard output: %s",
             n == 0 ? "nothing written" : std::strerror(errno));
    return STATUS_IO;
  }
  return -1;
}

// Copies the daemon's reply to standard output until end of file. While the
// stream is quiet it also watches standard output, so that a reader that
// goes away ends this program at once rather than at the next event; the
// daemon then notices the departure at its next write.
int copy_reply(int fd, const std::string& path) {
  static char buffer[COPY_BUFFER];
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    complain("fcntl: %s", std::strerror(errno));
    return STATUS_OS;
  }
  bool watch_output = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const int status = write_output(buffer, static_cast<std::size_t>(n));
      if (status >= 0) return status;
      continue;
    }
    if (n == 0) return STATUS_DONE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      complain("lost the connection to %s: %s", path.c_str(),
               std::strerror(errno));
      return STATUS_IO;
    }
    // Events 0 on the output: only its error and hang-up conditions count.
    pollfd fds[2] = {{fd, POLLIN, 0},
                     {watch_output ? STDOUT_FILENO : -1, 0, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      complain("poll: %s", std::strerror(errno));
      return STATUS_IO;
    }
    if ((fds[1].revents & POLLNVAL) != 0) {
      // No output descriptor at all: the next write reports it.
      watch_output = false;
    } else if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
      return STATUS_CONSUMER_GONE;
    }
  }
}

int run(int argc, char** argv) {
  options opts;
  if (const int status = parse_options(argc, argv, opts); status >= 0) {
    return status;
  }

  std::string command;
  if (opts.from_stdin) {
    if (!read_command(STDIN_FILENO, command)) {
      complain("cannot read the command from standard input: %s",
               std::strerror(errno));
      return STATUS_IO;
    }
  } else {
    for (int i = opts.first_word; i < argc; ++i) {
      if (i > opts.first_word) command += ' ';
      command += argv[i];
      if (command.size() > REQUEST_MAX) break;  // refused below either way
    }
  }
  if (const int status = check_command(command); status >= 0) return status;

  // A closed output or socket shows up as EPIPE, handled where it happens.
  signal(SIGPIPE, SIG_IGN);

  int status = STATUS_DONE;
  const int fd = connect_daemon(opts.socket_path, status);
  if (fd < 0) return status;
  if (!send_request(fd, command)) {
    complain("cannot send the command to %s: %s", opts.socket_path.c_str(),
             std::strerror(errno));
    close(fd);
    return STATUS_IO;
  }
  status = copy_reply(fd, opts.socket_path);
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Only allocation can throw here.
    complain("out of memory");
    return STATUS_OS;
  }
}
