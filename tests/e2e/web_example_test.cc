// The web example end to end: the real daemon at its real socket path,
// lighttpd started by the example's own run.sh on loopback, its CGI program
// relaying the shared clock stream through brindlecaster-client, and HTTP
// clients (a small one here, and headless Chromium when it is installed).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using brindle_test::scaled;
using clock_type = std::chrono::steady_clock;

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

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a Unix socket listens at `path` in this network namespace.
bool unix_socket_listening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path; flag 00010000 is
    // __SO_ACCEPTCON, a listening socket.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, socket_path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >>
        socket_path;
    if (socket_path == path && flags == "00010000") return true;
  }
  return false;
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

bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds deadline) {
  const auto end = clock_type::now() + deadline;
  while (!condition()) {
    if (clock_type::now() >= end) return false;
    usleep(10000);
  }
  return true;
}

// Processes of the example's clock script: /bin/sh running clock-events
// (not the "sh -c" that started it).
std::vector<pid_t> clock_processes() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    const std::string stat = file_text(base + "/stat");
    const auto state_at = stat.rfind(')');
    if (state_at == std::string::npos || stat.substr(state_at + 2, 1) == "Z") {
      continue;  // gone, or a zombie: ended all the same
    }
    const std::string cmdline = file_text(base + "/cmdline");
    std::vector<std::string> argv;
    std::istringstream words(cmdline);
    for (std::string word; std::getline(words, word, '\0');) {
      argv.push_back(word);
    }
    if (argv.size() >= 2 && argv[1].ends_with("/clock-events")) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

bool process_alive(pid_t pid) {
  const auto alive = clock_processes();
  return std::find(alive.begin(), alive.end(), pid) != alive.end();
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
    const auto end = read_until("\r\n\r\n", scaled(10s));
    if (end == std::string::npos) return "";
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    return head;
  }

  // The next whole event without its closing empty line, or nothing.
  std::optional<std::string> next_event() {
    const auto end = read_until("\n\n", scaled(10s));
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
  std::size_t read_until(const char* marker,
                         std::chrono::milliseconds deadline) {
    const auto end = clock_type::now() + deadline;
    for (;;) {
      const auto at = buffer_.find(marker);
      if (at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - clock_type::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 ||
          poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::string::npos;
      }
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::string::npos;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

class WebExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brindle_e2e::sandbox_unavailable().empty()) {
      GTEST_SKIP() << brindle_e2e::sandbox_unavailable();
    }
    const std::string lighttpd = find_program("lighttpd");
    if (lighttpd.empty()) {
      GTEST_SKIP() << "lighttpd is not installed (Debian package lighttpd); "
                      "the web example was not run";
    }

    daemon_log_ = dir_.path() + "/daemon.log";
    server_log_ = dir_.path() + "/lighttpd.log";
    brindle_test::spawn_options daemon;
    daemon.argv = {BRINDLECASTER_DAEMON_PATH};
    daemon.stderr_fd = open(daemon_log_.c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    daemon_ = brindle_test::spawn(daemon).pid;
    close(daemon.stderr_fd);
    ASSERT_TRUE(wait_for(
        [] { return unix_socket_listening("/var/run/brindlecaster.sock"); },
        scaled(5s)))
        << "the daemon did not listen: " << file_text(daemon_log_);
    // run.sh runs lighttpd as www-data. Let it connect as the service's
    // socket unit lets the members of the socket's group.
    const group* web = getgrnam("www-data");
    ASSERT_NE(web, nullptr) << "no group www-data";
    ASSERT_EQ(chown("/var/run/brindlecaster.sock", 0, web->gr_gid), 0);
    ASSERT_EQ(chmod("/var/run/brindlecaster.sock", 0660), 0);

    brindle_test::spawn_options server;
    server.argv = {EXAMPLE_DIR + "/run.sh"};
    server.environment = {"PORT=" + std::to_string(PORT),
                          std::string("TICK_SECONDS=") + TICK_SECONDS,
                          "BRINDLECASTER_CLIENT=" BRINDLECASTER_CLIENT_PATH,
                          "LIGHTTPD=" + lighttpd};
    server.stderr_fd = open(server_log_.c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    server_ = brindle_test::spawn(server).pid;
    close(server.stderr_fd);
    ASSERT_TRUE(wait_for(
        [] {
          const int fd = connect_loopback(PORT);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        scaled(10s)))
        << "lighttpd did not listen: " << file_text(server_log_);
  }

  void TearDown() override {
    for (const pid_t pid : {server_, daemon_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      if (!brindle_test::wait_exit(pid, scaled(5s))) {
        brindle_test::kill_and_reap(pid);
      }
    }
    if (HasFailure()) {
      std::cerr << "--- daemon's standard error\n"
                << file_text(daemon_log_) << "--- lighttpd's log\n"
                << file_text(server_log_);
    }
  }

  brindle_test::temp_dir dir_;
  std::string daemon_log_, server_log_;
  pid_t daemon_ = -1;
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
  EXPECT_EQ(clock_processes(), std::vector<pid_t>{pid});
  read_ticks(first, 1, pid);

  // While any client is left, the clock goes on.
  first.leave();
  late[0]->leave();
  late[1]->leave();
  EXPECT_EQ(read_ticks(*late[2], 4, pid).size(), 4u);
  EXPECT_TRUE(process_alive(pid));

  // The last one leaves: lighttpd ends its CGI program, the daemon's next
  // write to it fails, and the clock dies at its next write.
  late[2]->leave();
  EXPECT_TRUE(wait_for([pid] { return !process_alive(pid); }, scaled(5s)))
      << "the clock outlived its last client";
  EXPECT_TRUE(clock_processes().empty());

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
    brindle_test::spawn_options options;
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
    options.environment = {"HOME=" + dir_.path()};
    return brindle_test::run(options, "", scaled(90s));
  };

  const auto dom = browser("--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("<span id=\"count\">5</span>"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("closed after 5 updates"), std::string::npos);

  const std::string picture = BRINDLECASTER_SCREENSHOT_PATH;
  std::filesystem::create_directories(
      std::filesystem::path(picture).parent_path());
  std::filesystem::remove(picture);
  const auto shot = browser("--screenshot=" + picture);
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(file_text(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::cout << "screenshot of the web example: " << picture << "\n";
}

}  // namespace
