// The web example end to end: the real daemon at its real socket path in
// the harness's sandbox, lighttpd started by the example's own run.sh on
// the sandbox's loopback, its CGI program relaying the shared clock stream
// through brindlecaster-client, and HTTP clients (a small one here, and
// headless Chromium when it is installed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::deadline;
using harness::file_text;

constexpr int PORT = 8080;  // the network namespace is this test's own
constexpr const char* TICK_SECONDS = "0.2";
const std::string EXAMPLE_DIR = BRINDLECASTER_EXAMPLE_DIR;

bool executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin",
                          "/usr/local/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (executable(path)) return path;
  }
  return "";
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

// One server-sent event of the example's clock.
struct tick {
  int id = 0;
  int n = 0;
  int pid = 0;
};

std::optional<tick> parse_tick(const std::string& event) {
  static const std::regex format(
      R"(id: (\d+)\ndata: \{"n": (\d+), "time": "\d\d:\d\d:\d\d", "pid": (\d+)\})");
  std::smatch m;
  if (!std::regex_match(event, m, format)) return std::nullopt;
  return tick{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// An HTTP/1.0 client of the event stream: the body is the CGI output as it
// is, without chunked framing.
class event_client {
 public:
  event_client() {
    fd_ = connect_loopback(PORT);
    const std::string request =
        "GET /events.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "cannot reach the web server";
    }
  }
  ~event_client() { leave(); }
  event_client(const event_client&) = delete;
  event_client& operator=(const event_client&) = delete;

  // The status line and headers, or "" when they did not arrive in time.
  std::string headers() {
    const auto end = read_until("\r\n\r\n", deadline(10s));
    if (end == std::string::npos) return "";
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    return head;
  }

  // The next whole event without its closing empty line, or nothing.
  std::optional<std::string> next_event() {
    const auto end = read_until("\n\n", deadline(10s));
    if (end == std::string::npos) return std::nullopt;
    std::string event = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return event;
  }

  void leave() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::size_t read_until(const char* marker, const deadline& limit) {
    for (;;) {
      const auto at = buffer_.find(marker);
      if (at != std::string::npos) return at;
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || limit.passed()) return std::string::npos;
      if (poll(&p, 1, limit.poll_timeout()) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::string::npos;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

class WebExampleTest : public harness::daemon_test {
 protected:
  void SetUp() override {
    harness::daemon_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string lighttpd = find_program("lighttpd");
    if (lighttpd.empty()) {
      GTEST_SKIP() << "lighttpd is not installed (Debian package lighttpd); "
                      "the web example was not run";
    }
    daemon_ = &start_daemon();

    server_log_ = dir_.path() + "/lighttpd.log";
    // run.sh runs lighttpd as www-data. Let it connect as the service's
    // socket unit lets the members of the socket's group.
    const group* web = getgrnam("www-data");
    ASSERT_NE(web, nullptr) << "no group www-data";
    ASSERT_EQ(chown(harness::DAEMON_SOCKET_PATH, 0, web->gr_gid), 0);
    ASSERT_EQ(chmod(harness::DAEMON_SOCKET_PATH, 0660), 0);
    // And let it reach the client and the example wherever the checkout
    // lies: copies in the scratch directory.
    const std::string client =
        harness::reachable_copy(BRINDLECASTER_CLIENT_PATH);
    ASSERT_NE(client, "") << std::strerror(errno);
    const std::string example = harness::scratch_path("web");
    std::filesystem::copy(EXAMPLE_DIR, example,
                          std::filesystem::copy_options::recursive);

    harness::spawn_options server;
    server.argv = {example + "/run.sh"};
    server.extra_environment = {"PORT=" + std::to_string(PORT),
                                std::string("TICK_SECONDS=") + TICK_SECONDS,
                                "BRINDLECASTER_CLIENT=" + client,
                                "LIGHTTPD=" + lighttpd};
    server.stderr_fd = open(server_log_.c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    const harness::child started = harness::spawn(server);
    close(server.stderr_fd);
    ASSERT_EQ(started.error, "");
    server_ = started.pid;
    ASSERT_TRUE(harness::wait_until(
        [] {
          const int fd = connect_loopback(PORT);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        deadline(10s), 10ms))
        << "lighttpd did not listen: " << file_text(server_log_);
  }

  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      if (harness::reap_child(server_, deadline(5s)).kind ==
          harness::exit_status::RUNNING) {
        harness::kill_and_reap(server_);
      }
    }
    if (HasFailure() && !server_log_.empty()) {
      std::cerr << "--- lighttpd's log\n" << file_text(server_log_);
    }
    harness::daemon_test::TearDown();
  }

  // The clock's processes that cannot be transient: the daemon's children,
  // one per stream. Processes named after the clock script are not: its
  // `$(date ...)` subshell is a copy of it until it execs date.
  std::vector<pid_t> clock_streams() const { return daemon_->children(); }

  harness::temp_dir dir_;
  std::string server_log_;
  harness::daemon_process* daemon_ = nullptr;
  pid_t server_ = -1;
};

// Reads `count` events and checks that each is one whole tick of `pid`,
// numbered on from the one before.
std::vector<tick> read_ticks(event_client& client, int count,
                             std::optional<int> pid) {
  std::vector<tick> ticks;
  for (int i = 0; i < count; ++i) {
    const auto event = client.next_event();
    if (!event) {
      ADD_FAILURE() << "event " << i << " did not arrive";
      break;
    }
    const auto parsed = parse_tick(*event);
    if (!parsed) {
      ADD_FAILURE() << "not one whole event: \"" << *event << "\"";
      break;
    }
    EXPECT_EQ(parsed->id, parsed->n);
    if (pid) {
      EXPECT_EQ(parsed->pid, *pid) << "a second clock process";
    }
    if (!ticks.empty()) {
      EXPECT_EQ(parsed->n, ticks.back().n + 1);
    }
    ticks.push_back(*parsed);
  }
  return ticks;
}

TEST_F(WebExampleTest, ClientsShareOneClockThatEndsAfterTheLastLeaves) {
  auto expect_event_stream_headers = [](const std::string& head) {
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-cache"), std::string::npos)
        << head;
  };

  // The first client starts the clock and so receives all of its output.
  event_client first;
  expect_event_stream_headers(first.headers());
  const auto opening = read_ticks(first, 2, std::nullopt);
  ASSERT_EQ(opening.size(), 2u);
  EXPECT_EQ(opening.front().n, 1);
  const int pid = opening.front().pid;

  // Three more join the running clock at once: the preamble (the CGI
  // headers) at once, then whole events from the next boundary on.
  std::vector<std::unique_ptr<event_client>> late;
  for (int i = 0; i < 3; ++i) late.push_back(std::make_unique<event_client>());
  for (auto& client : late) {
    SCOPED_TRACE("late client");
    expect_event_stream_headers(client->headers());
    const auto ticks = read_ticks(*client, 3, pid);
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_GT(ticks.front().n, 1);
  }
  EXPECT_EQ(clock_streams().size(), 1u);
  read_ticks(first, 1, pid);

  // While any client is left, the clock goes on.
  first.leave();
  late[0]->leave();
  late[1]->leave();
  EXPECT_EQ(read_ticks(*late[2], 4, pid).size(), 4u);
  EXPECT_TRUE(harness::process_alive(pid));
  EXPECT_EQ(clock_streams().size(), 1u);

  // The last one leaves: lighttpd ends its CGI program, the daemon's next
  // write to it fails, and the clock dies at its next write.
  late[2]->leave();
  EXPECT_TRUE(harness::wait_process_ended(pid))
      << "the clock outlived its last client";
  EXPECT_TRUE(harness::wait_until([&] { return clock_streams().empty(); }));

  // The same command text now starts a new clock from its beginning.
  event_client again;
  expect_event_stream_headers(again.headers());
  const auto restarted = read_ticks(again, 1, std::nullopt);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted.front().n, 1);
  EXPECT_NE(restarted.front().pid, pid);
}

TEST_F(WebExampleTest, ChromiumShowsTheUpdatesArriving) {
  const std::string chromium = find_program("chromium");
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium); "
                    "no screenshot of the web example was taken";
  }
  // The page disconnects after five updates, which lets the headless
  // browser's virtual time run out and the page be captured.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(PORT) + "/?updates=5";
  auto browser = [&](const std::string& action) {
    harness::spawn_options options;
    options.argv = {chromium,
                    "--headless",
                    "--no-sandbox",  // root, inside the test's namespaces
                    "--disable-gpu",
                    "--hide-scrollbars",
                    "--no-first-run",
                    "--user-data-dir=" + dir_.path() + "/chromium",
                    "--window-size=900,640",
                    "--virtual-time-budget=3000",
                    action,
                    url};
    options.extra_environment = {"HOME=" + dir_.path()};
    return harness::run(options, "", deadline(90s));
  };

  const auto dom = browser("--dump-dom");
  ASSERT_EQ(dom.status, harness::exit_status::code(0)) << dom.err;
  EXPECT_NE(dom.out.find("<span id=\"count\">5</span>"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("closed after 5 updates"), std::string::npos);

  const std::string picture = BRINDLECASTER_SCREENSHOT_PATH;
  std::filesystem::create_directories(
      std::filesystem::path(picture).parent_path());
  std::filesystem::remove(picture);
  const auto shot = browser("--screenshot=" + picture);
  ASSERT_EQ(shot.status, harness::exit_status::code(0)) << shot.err;
  EXPECT_EQ(file_text(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::cout << "screenshot of the web example: " << picture << "\n";
}

}  // namespace
