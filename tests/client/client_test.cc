// brindlecaster-client against a stand-in daemon: what it sends, what it
// refuses before connecting, its exit statuses, byte-exact copying, and how
// it leaves when its own reader goes away.
//
// The stand-in listens on a socket in a temporary directory (the client's
// -s option), so these tests need neither root nor the real daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/spawn.h"
#include "harness/timing.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
using harness::exit_status;
using harness::scaled;

// Runs the client binary as a child process against a small socket server living in a thread of
// the test, then compares the child's exit status and output with what the server read. A test
// builds the server, which listens from its constructor on, calls `serve` to start the thread,
// runs the client, and calls `finish` to join the thread and get its record. Tests that expect no
// connection leave out `serve` and ask the idle listening socket whether a connection is pending.
// The fixture supplies the directory that the socket lives in.
const std::string CLIENT = BRINDLECASTER_CLIENT_PATH;

// One listening socket that serves at most one connection, in a thread.
class stand_in_daemon {
 public:
  // What the server does once the reply is written: close at once, hold the connection silently
  // until the client hangs up, or send filler until a write fails. The last two also end at the
  // deadline or when the destructor asks.
  enum class after_reply { close, wait_for_client, keep_writing };

  // Filled in by the serving thread without a lock. It may be read only after that thread is
  // joined, which is why `finish` hands out a copy and nothing else exposes it.
  struct seen {
    bool connected = false;
    std::string request;
    bool request_ended = false;  // the client half-closed
    // Set only in the `wait_for_client` and `keep_writing` modes; after a plain `close` it stays
    // false whatever the client did.
    bool client_left = false;    // a read saw end of file or a write failed
  };

  // Binding and listening happen here, before any thread exists, so a client started right
  // afterwards can connect: the kernel queues the connection until `run` accepts it. A failure is
  // recorded against the test but does not stop it.
  explicit stand_in_daemon(std::string path) : path_(std::move(path)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address),
             sizeof address) != 0 ||
        listen(listen_fd_, 4) != 0) {
      ADD_FAILURE() << "stand-in daemon: " << std::strerror(errno);
    }
  }

  ~stand_in_daemon() {
    // Must come before the join: the thread's polling loops check this flag at least every 20 ms,
    // and without it the join could last until their deadline.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since the thread may still be polling or accepting on this
    // descriptor.
    close(listen_fd_);
    unlink(path_.c_str());
  }

  // Accepts one connection, reads its request to the half-close, writes
  // `reply`, then does what `then` says.
  void serve(std::string reply, after_reply then) {
    // The thread's closure owns the reply, so the caller's string need not outlive the call. Do
    // not call `serve` again before `finish`: assigning to a std::thread that is still joinable
    // terminates the program.
    thread_ = std::thread(
        [this, reply = std::move(reply), then] { run(reply, then); });
  }

  // Waits for the serving thread and returns what it saw.
  seen finish() {
    // The check allows a call without `serve`, which returns the defaults, and leaves the
    // destructor nothing to join afterwards. The join is also what makes reading `seen_` free of a
    // race.
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

  // Whether anything connected within a short grace period; for tests in
  // which the client must not connect at all.
  bool anyone_connected() {
    // A listening socket polls readable while a connection waits to be accepted, so no accept is
    // needed. This works only if `serve` was not called, because its thread would take the
    // connection off the queue first.
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(scaled(100ms).count())) > 0;
  }

 private:
  // Polls in slices of 20 ms so that `stop_` is noticed soon. False means stopped or out of time;
  // an interrupted poll just leads to another slice. A hang-up also counts as readable, and the
  // read that follows then reports it.
  bool wait_readable(int fd, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Each wait gets the full deadline anew: the accept, every read and the final phase. If the
  // request never ends, the loop gives up with `request_ended` false and the reply is still sent,
  // so the test fails on its checks instead of hanging here.
  void run(const std::string& reply, after_reply then) {
    const auto deadline = scaled(10s);
    // Returning here or after a failed accept leaves `seen_` at its defaults, with `connected`
    // false.
    if (!wait_readable(listen_fd_, deadline)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    seen_.connected = true;
    char buffer[4096];
    // A stream may deliver the request in several pieces, so reading goes on until end of file.
    // Only a read of 0 counts as the half-close; an error ends the loop without setting
    // `request_ended`.
    while (wait_readable(fd, deadline)) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        seen_.request_ended = n == 0;
        break;
      }
      seen_.request.append(buffer, static_cast<std::size_t>(n));
    }
    bool ok = write_all(fd, reply);
    if (then == after_reply::wait_for_client && ok) {
      // Quiet from here on. The half-close already made the socket read
      // end of file; the client's full close shows as a hang-up.
      const auto end = std::chrono::steady_clock::now() + deadline;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        // No events are requested because poll reports POLLHUP regardless. Asking for POLLIN would
        // make every poll return at once, as the half-closed socket stays readable, and the loop
        // would spin.
        pollfd p{fd, 0, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLHUP) != 0) {
          seen_.client_left = true;
          break;
        }
      }
    } else if (then == after_reply::keep_writing) {
      const std::string filler(4096, 'f');
      const auto end = std::chrono::steady_clock::now() + deadline;
      while (ok && !stop_ && std::chrono::steady_clock::now() < end) {
        // Sends block once the socket buffer is full, so this runs at the pace of the client's
        // reading. When the client closes its socket the send fails, and that failure is what ends
        // the loop early.
        ok = write_all(fd, filler);
      }
      // Also true when the reply itself could not be written; false when the deadline or `stop_`
      // ended the loop.
      seen_.client_left = !ok;
    }
    close(fd);
  }

  // Sends the whole string, continuing after partial sends and interruptions; an empty string
  // succeeds without a send. MSG_NOSIGNAL turns a departed client into an EPIPE error, where a
  // SIGPIPE would by default kill the whole test program.
  static bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  // Atomic because the destructor sets it while the serving thread is reading it.
  std::atomic<bool> stop_{false};
  seen seen_;
};

// GoogleTest builds a new fixture for each test, so every test gets its own `dir_` and socket path
// and none sees another's socket file.
class ClientTest : public ::testing::Test {
 protected:
  std::string socket_path() const { return dir_.path() + "/daemon.sock"; }

  // Adds only the program name. The socket option is left to the caller, since several tests are
  // about that option being absent or malformed.
  harness::run_result run_client(std::vector<std::string> args,
                                 const std::string& input = "") {
    harness::spawn_options options;
    options.argv = {CLIENT};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return harness::run(options, input, harness::deadline(10s));
  }

  harness::temp_dir dir_;
};

// --- What reaches the daemon -------------------------------------------

struct request_case {
  // Also becomes the test's name, with punctuation replaced, so names must stay distinct after
  // that replacement.
  const char* name;
  std::vector<std::string> args;  // "SOCK" stands for the socket path
  std::string input;              // standard input
  std::string expected_request;
};

// The table is built before any fixture exists, so it cannot hold the real socket path; the test
// body puts it in place of "SOCK". Words are joined by one space but not altered inside: "echo",
// "a  b" and "c" give "echo a  b c", with the inner double space kept.
std::vector<request_case> request_cases() {
  // The longest command the client accepts; the refusal test covers the other side of the limit
  // with 1024 bytes.
  const std::string longest(1023, 'x');
  return {
      {"words joined by single spaces",
       {"-s", "SOCK", "echo", "a  b", "c"},
       "",
       "echo a  b c"},
      {"options stop at the first word",
       {"-s", "SOCK", "ls", "-l", "--"},
       "",
       "ls -l --"},
      {"double dash lets a command begin with a hyphen",
       {"-s", "SOCK", "--", "-x", "y"},
       "",
       "-x y"},
      {"long socket option", {"--socket", "SOCK", "date"}, "", "date"},
      {"socket option with equals sign", {"--socket=SOCK", "date"}, "", "date"},
      {"socket option glued to -s", {"-sSOCK", "date"}, "", "date"},
      {"one empty word is the empty command", {"-s", "SOCK", ""}, "", ""},
      {"exactly 1023 bytes of words", {"-s", "SOCK", longest}, "", longest},
      {"stdin is sent byte for byte, trailing line feed included",
       {"-s", "SOCK", "-"},
       "date\n",
       "date\n"},
      {"exactly 1023 bytes from stdin", {"-s", "SOCK", "-"}, longest, longest},
      {"empty stdin is the empty command", {"-s", "SOCK", "-"}, "", ""},
  };
}

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; otherwise
// it would dump the struct's bytes.
void PrintTo(const request_case& c, std::ostream* os) { *os << c.name; }

class ClientRequestTest : public ClientTest,
                          public ::testing::WithParamInterface<request_case> {};

TEST_P(ClientRequestTest, SendsTheCommandHalfClosesAndCopiesTheReply) {
  const request_case& c = GetParam();
  stand_in_daemon daemon(socket_path());
  const std::string reply = "Content-Type: text/plain\n\nevent one\n\n";
  daemon.serve(reply, stand_in_daemon::after_reply::close);

  std::vector<std::string> args = c.args;
  for (auto& arg : args) {
    // The placeholder may be only part of a word: in "--socket=SOCK" it is found at offset 9, and
    // the 4 characters from there are replaced. The search is case-sensitive, so "socket" itself
    // does not match.
    const auto at = arg.find("SOCK");
    if (at != std::string::npos) arg.replace(at, 4, socket_path());
  }
  const auto result = run_client(args, c.input);
  const auto seen = daemon.finish();

  EXPECT_EQ(result.status, exit_status::code(0)) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, reply);
  EXPECT_TRUE(seen.request_ended) << "no half-close after the request";
  EXPECT_EQ(seen.request, c.expected_request);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ClientRequestTest, ::testing::ValuesIn(request_cases()),
    [](const auto& param_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "long socket
      // option" becomes "long_socket_option". The cast matters because isalnum is undefined for
      // negative char values.
      std::string name;
      for (const char ch : std::string(param_info.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

TEST_F(ClientTest, ConnectionClosedWithoutDataIsSuccessWithNoOutput) {
  // How the daemon answers an empty command or one that failed to start.
  stand_in_daemon daemon(socket_path());
  daemon.serve("", stand_in_daemon::after_reply::close);
  const auto result = run_client({"-s", socket_path(), "no-such-command"});
  EXPECT_TRUE(daemon.finish().request_ended);
  EXPECT_EQ(result.status, exit_status::code(0)) << result.err;
  EXPECT_EQ(result.out, "");
}

// --- What is refused before connecting ---------------------------------

struct refusal_case {
  const char* name;
  std::vector<std::string> args;  // after "-s SOCK"
  std::string input;
  // In this table 65 goes with a command whose content is unacceptable (too long, or holding a
  // NUL) and 64 with a malformed command line.
  int status;
  const char* message;  // part of the one line on standard error
};

TEST_F(ClientTest, RefusesWhatTheDaemonWouldNotRunAsWritten) {
  // The joined case is 1000 + 1 + 23 = 1024 bytes: each word is short enough alone, and the space
  // between them counts. The NUL case passes its length, 8, because a std::string built from the
  // bare literal would stop at the NUL.
  const refusal_case cases[] = {
      {"1024 bytes in one word",
       {std::string(1024, 'x')},
       "",
       65,
       "longer than 1023 bytes"},
      {"1024 bytes once the words are joined",
       {std::string(1000, 'x'), std::string(23, 'y')},
       "",
       65,
       "longer than 1023 bytes"},
      {"1024 bytes from stdin",
       {"-"},
       std::string(1024, 'x'),
       65,
       "longer than 1023 bytes"},
      {"a NUL byte from stdin",
       {"-"},
       std::string("echo a\0b", 8),
       65,
       "NUL byte"},
      {"no command", {}, "", 64, "no command given"},
      {"unknown option", {"-x", "ls"}, "", 64, "unknown option '-x'"},
      {"words after '-'", {"-", "ls"}, "", 64, "standard input only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Listens although `serve` is never called, so a client that did try to connect would succeed
    // and be seen by `anyone_connected`.
    stand_in_daemon daemon(socket_path());
    std::vector<std::string> args = {"-s", socket_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_client(args, c.input);
    EXPECT_EQ(result.status, exit_status::code(c.status));
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(daemon.anyone_connected());
  }
}

TEST_F(ClientTest, RefusesUnusableSocketPaths) {
  // Exactly as many characters as sun_path has bytes, which leaves no room for the terminating
  // NUL: the shortest path that is too long by that measure.
  const std::string too_long(sizeof(sockaddr_un::sun_path), 'p');
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-s"}, {"-s", "", "date"}, {"-s", too_long, "date"}}) {
    // The first case has no second argument to show. The path is cut to 8 characters to keep the
    // trace short.
    SCOPED_TRACE(args.size() > 1 ? "path '" + args[1].substr(0, 8) + "'"
                                 : "no path");
    const auto result = run_client(args);
    EXPECT_EQ(result.status, exit_status::code(64)) << result.err;
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
  }
}

TEST_F(ClientTest, HelpAndVersionNeedNoDaemon) {
  const auto version = run_client({"--version"});
  EXPECT_EQ(version.status, exit_status::code(0));
  // The version and the revision the build was configured from, as the
  // daemon's start-up entry gives them.
  EXPECT_EQ(version.out, "brindlecaster-client " BRINDLECASTER_VERSION
                         " (revision " BRINDLECASTER_REVISION ")\n");
  const auto help = run_client({"--help"});
  EXPECT_EQ(help.status, exit_status::code(0));
  // A search backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(help.out.rfind("usage: brindlecaster-client", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(ClientTest, SocketVariableIsThePathWhenNoOptionGivesOne) {
  // A per-user daemon's socket, named by BRINDLECASTER_SOCKET.
  const std::string absent = dir_.path() + "/absent.sock";
  const std::string too_long(sizeof(sockaddr_un::sun_path), 'p');
  const struct {
    const char* name;
    std::string variable;
    std::vector<std::string> options;
    bool served;
    int status;
    const char* message;
  } cases[] = {
      {"the variable alone", socket_path(), {}, true, 0, ""},
      {"an option wins over the variable",
       absent,
       {"-s", socket_path()},
       true,
       0,
       ""},
      {"the variable's path is used, not the default",
       absent,
       {},
       false,
       69,
       "absent.sock"},
      {"a path too long says where it came from",
       too_long,
       {},
       false,
       64,
       "socket path (from BRINDLECASTER_SOCKET) is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_daemon daemon(socket_path());
    if (c.served) daemon.serve("out\n", stand_in_daemon::after_reply::close);
    harness::spawn_options options;
    options.argv = {CLIENT};
    options.argv.insert(options.argv.end(), c.options.begin(), c.options.end());
    // Comes after the options, because the client stops looking for options at the first word of
    // the command.
    options.argv.push_back("date");
    options.extra_environment = {"BRINDLECASTER_SOCKET=" + c.variable};
    const auto result = harness::run(options, "", harness::deadline(10s));
    EXPECT_EQ(result.status, exit_status::code(c.status)) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (c.served) {
      EXPECT_EQ(result.out, "out\n");
      EXPECT_EQ(daemon.finish().request, "date");
    } else {
      EXPECT_FALSE(daemon.anyone_connected());
    }
  }
}

// --- Connection failures -------------------------------------------------

TEST_F(ClientTest, ConnectionFailuresNameThePathTheReasonAndAHint) {
  // A socket file that nobody listens on any more, as a killed daemon
  // leaves it.
  const std::string stale = dir_.path() + "/stale.sock";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0);
    // Closing the descriptor does not remove the file that bind created, so the path still exists
    // but connecting to it is refused.
    close(fd);
  }
  const struct {
    std::string path;
    const char* reason;
    const char* hint;
  } cases[] = {
      {dir_.path() + "/absent.sock", "No such file or directory",
       "daemon is not running"},
      {stale, "Connection refused", "must be removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto result = run_client({"-s", c.path, "date"});
    EXPECT_EQ(result.status, exit_status::code(69));
    EXPECT_NE(result.err.find("cannot connect to " + c.path + ": " + c.reason),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.hint), std::string::npos) << result.err;
    // Exactly one line feed: path, reason and hint must share a single line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  }
}

TEST_F(ClientTest, SocketOfAnotherUserIsAPermissionError) {
  // Only root can start the child under another uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as nobody";
  // The socket is root's, so nobody is refused. Joining the group helps
  // only when the group may write to the socket: a daemon started by hand
  // makes it owner-only, and then the way in is root's.
  struct case_ {
    mode_t mode;
    const char* hint;
  };
  const case_ cases[] = {
      {0700,
       "(the socket is root's alone: run this as root, with sudo in "
       "front)"},
      {0770, "join its group"},
  };
  stand_in_daemon daemon(socket_path());
  // Other users must be able to pass through the directory. Otherwise the client could not be
  // executed from it, and the socket's own mode would never be what refuses the connection.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // A copy that nobody can reach, wherever the build tree lies.
  const std::string client = dir_.path() + "/brindlecaster-client";
  std::filesystem::copy_file(CLIENT, client);
  ASSERT_EQ(chmod(client.c_str(), 0755), 0);
  for (const case_& c : cases) {
    // The trace shows the mode in decimal: 448 for 0700 and 504 for 0770.
    SCOPED_TRACE(c.mode);
    // Connecting needs write permission on the socket file, and neither mode gives any to other
    // users. The modes differ only in the group's bits, which is what the hint must reflect.
    ASSERT_EQ(chmod(socket_path().c_str(), c.mode), 0);
    harness::spawn_options options;
    options.argv = {client, "-s", socket_path(), "date"};
    options.uid = 65534;
    const auto result = harness::run(options, "", harness::deadline(10s));
    EXPECT_EQ(result.status, exit_status::code(77)) << result.err;
    EXPECT_NE(result.err.find("Permission denied"), std::string::npos);
    EXPECT_NE(result.err.find(c.hint), std::string::npos) << result.err;
  }
  EXPECT_FALSE(daemon.anyone_connected());
}

// --- Copying -------------------------------------------------------------

TEST_F(ClientTest, CopiesLargeBinaryOutputByteForByte) {
  // Every byte value, NULs and runs of line feeds included, in far more
  // than one buffer's worth.
  std::string reply(48u << 20, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 random(20261218);
  // 48 MiB is a multiple of 8, so whole words fill the string to its end with no tail left over.
  for (std::size_t i = 0; i + 8 <= reply.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&reply[i], &word, 8);
  }
  // Guarantees a run of line feeds whatever the generator produced. Four bytes replace four, so
  // the size does not change.
  reply.replace(1000, 4, "\n\n\n\n");
  stand_in_daemon daemon(socket_path());
  daemon.serve(reply, stand_in_daemon::after_reply::close);

  harness::spawn_options options;
  options.argv = {CLIENT, "-s", socket_path(), "cat /some/device"};
  options.pipe_stdout = true;
  const auto c = harness::spawn(options);
  bool complete = false;
  // The output must be drained before the child is reaped: a pipe holds far less than this reply,
  // so a client nobody reads from would block and never exit.
  const std::string out =
      harness::read_fd_to_eof(c.stdout_fd, harness::deadline(60s), &complete);
  close(c.stdout_fd);
  const auto status = harness::reap_child(c.pid, harness::deadline(10s));
  // Must precede `finish`. If the client hangs, the serving thread may be blocked in a send to it,
  // and only the client's death makes that send fail so that the join can return.
  if (status.kind == exit_status::RUNNING) harness::kill_and_reap(c.pid);
  daemon.finish();

  EXPECT_TRUE(complete);
  EXPECT_EQ(status, exit_status::code(0));
  ASSERT_EQ(out.size(), reply.size());
  // Compared as a bool so that a mismatch does not print both strings of 48 MiB.
  EXPECT_TRUE(out == reply) << "same length, different bytes";
}

// --- A reader that goes away ---------------------------------------------

TEST_F(ClientTest, DepartingReaderEndsTheClientQuietlyAndPromptly) {
  const struct {
    const char* name;
    stand_in_daemon::after_reply then;
  } cases[] = {
      // Nothing more will be written: only watching the output notices.
      {"quiet stream", stand_in_daemon::after_reply::wait_for_client},
      // The next write to standard output fails with EPIPE.
      {"busy stream", stand_in_daemon::after_reply::keep_writing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string preamble = "Content-Type: text/event-stream\n\n";
    stand_in_daemon daemon(socket_path());
    daemon.serve(preamble, c.then);

    harness::spawn_options options;
    options.argv = {CLIENT, "-s", socket_path(), "tail -f /var/log/x"};
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    const auto child = harness::spawn(options);
    // Waiting for the preamble ensures that the client has connected and begun copying before its
    // reader disappears.
    EXPECT_EQ(harness::read_fd_some(child.stdout_fd, preamble.size(),
                                    harness::deadline(10s)),
              preamble);
    close(child.stdout_fd);  // the consumer goes away

    const auto status = harness::reap_child(child.pid, harness::deadline(5s));
    if (status.kind == exit_status::RUNNING) harness::kill_and_reap(child.pid);
    const std::string err =
        harness::read_fd_to_eof(child.stderr_fd, harness::deadline(5s));
    close(child.stderr_fd);
    EXPECT_EQ(status, exit_status::code(141));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(daemon.finish().client_left)
        << "the daemon's side never saw the client go";
  }
}

}  // namespace
