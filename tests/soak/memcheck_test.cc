// The daemon under valgrind's memcheck through a short session of several
// streams, joiners, departures and bad requests, ended by SIGTERM: no
// error, no leak of any kind, and no descriptor open at exit but the
// standard ones and the listener.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "harness/harness.h"

namespace {

using namespace std::string_literals;
using harness::client;
using harness::deadline;
using harness::milliseconds;
using harness::request;

constexpr bool SANITIZED = SOAK_SANITIZED != 0;
constexpr char VALGRIND[] = SOAK_VALGRIND;
// The status valgrind exits with when it found an error or a leak.
constexpr int ERROR_STATUS = 99;
// valgrind starts slowly; the daemon under it runs some ten times slower.
constexpr milliseconds VALGRIND_WAIT{30000};

class Memcheck : public harness::daemon_test {};

// Since 3.24, --track-fds=yes counts each descriptor open at exit as an
// error. The listener is one by design, and is checked apart below; this
// suppresses it where valgrind knows the kind (older ones reject the file).
std::string listener_suppressions() {
  std::string version;
  if (FILE* out = popen((std::string(VALGRIND) + " --version").c_str(), "r")) {
    char line[64] = "";
    if (std::fgets(line, sizeof line, out) != nullptr) version = line;
    (void)pclose(out);
  }
  int major = 0;
  int minor = 0;
  if (std::sscanf(version.c_str(), "valgrind-%d.%d", &major, &minor) != 2 ||
      major * 100 + minor < 324) {
    return "";
  }
  const std::string path = harness::scratch_path("listener.supp");
  std::ofstream(path)
      << "{\n"
         "   the listener, which the end of the process closes\n"
         "   CoreError:FdNotClosed\n"
         "   fun:socket\n"
         "   fun:*listener_bind*\n"
         "}\n";
  return path;
}

// The descriptors valgrind lists as open at exit, by number, each with
// valgrind's lines about it: "Open AF_UNIX socket 5: /var/run/..." or
// "Open file descriptor 4:", then where it was opened.
std::map<int, std::string> open_at_exit(const std::string& report) {
  std::map<int, std::string> fds;
  static const std::regex open_line(R"(^Open [^0-9]*(\d+):)");
  std::istringstream lines(report);
  std::string* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    // Every line starts with "==PID== ".
    auto text_at = line.find("== ");
    line = text_at == std::string::npos ? "" : line.substr(text_at + 3);
    std::smatch match;
    if (std::regex_search(line, match, open_line)) {
      current = &fds[std::stoi(match[1])];
    } else if (line.find_first_not_of(' ') == std::string::npos) {
      current = nullptr;
      continue;
    } else if (current == nullptr) {
      continue;
    }
    *current += (current->empty() ? "" : "\n    ") + line;
  }
  return fds;
}

std::string describe(const std::map<int, std::string>& fds) {
  std::string text = "open at exit besides the standard descriptors:";
  for (const auto& [fd, what] : fds) {
    text += "\n  " + what;
  }
  return text;
}

TEST_F(Memcheck, ScriptedSessionEndsWithoutErrorLeakOrStrayDescriptor) {
  if (SANITIZED) {
    GTEST_SKIP() << "memcheck skipped: valgrind cannot run a sanitizer build";
  }
  if (VALGRIND[0] == '\0') {
    GTEST_SKIP() << "valgrind is not installed (Debian package valgrind); "
                    "no memcheck session was run";
  }

  const std::string log_path = harness::scratch_path("memcheck.log");
  harness::daemon_options options;
  options.binary = VALGRIND;
  options.arguments = {"--leak-check=full",
                       "--show-leak-kinds=all",
                       "--errors-for-leak-kinds=all",
                       "--error-exitcode=" + std::to_string(ERROR_STATUS),
                       "--track-fds=yes",
                       "--child-silent-after-fork=yes",
                       "--log-file=" + log_path,
                       harness::daemon_binary()};
  const std::string suppressions = listener_suppressions();
  if (!suppressions.empty()) {
    options.arguments.insert(options.arguments.begin(),
                             {"--suppressions=" + suppressions, "-s"});
  }
  auto& daemon = launch_daemon(options);
  ASSERT_TRUE(daemon.wait_listening(deadline(VALGRIND_WAIT)))
      << daemon.describe();
  const deadline slow(VALGRIND_WAIT);

  // Two clients of one stream, the second joining while it waits.
  harness::gate joined("joined");
  const std::string shared =
      "printf 'pre\\n\\n'; " + joined.wait_command() + "; seq 1 300 | sed G";
  client first = request(shared);
  EXPECT_EQ(first.read_until("\n\n", slow), "pre\n\n");
  client second = request(shared);
  EXPECT_EQ(second.read_until("\n\n", slow), "pre\n\n");
  ASSERT_TRUE(joined.release());
  std::string events = first.read_to_eof(slow);
  EXPECT_EQ(second.read_to_eof(slow), events);

  // A client that leaves: the next write to it fails and its stream ends.
  harness::gate left("left");
  client leaving =
      request("printf 'pre\\n\\n'; " + left.wait_command() + "; exec yes");
  EXPECT_EQ(leaving.read_until("\n\n", slow), "pre\n\n");
  leaving.close();
  ASSERT_TRUE(left.release());
  ASSERT_TRUE(
      harness::wait_until([&] { return daemon.children().empty(); }, slow));

  // Requests at the protocol's edges, and one whose command cannot run.
  EXPECT_EQ(request("echo cut\0echo not"s).read_to_eof(slow), "cut\n");
  EXPECT_EQ(request(std::string(2000, ' ') + "echo not").read_to_eof(slow), "");
  EXPECT_EQ(request("").read_to_eof(slow), "");
  EXPECT_EQ(request("/nonexistent/command").read_to_eof(slow), "");

  // Still there at SIGTERM: a stream whose preamble is incomplete, its
  // client, and a request that has not ended.
  harness::gate never("never");
  client collecting =
      request("printf 'no boundary yet'; " + never.wait_command());
  client pending = client::connect();
  pending.send("echo pend");
  ASSERT_TRUE(
      harness::wait_until([&] { return !daemon.children().empty(); }, slow));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(slow), harness::exit_status::code(0));
  EXPECT_EQ(collecting.read_to_eof(), "");
  EXPECT_EQ(pending.read_to_eof(), "");

  std::ifstream in(log_path);
  std::string report(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(report.empty()) << "no report from valgrind";
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos)
      << report;
  EXPECT_NE(report.find("All heap blocks were freed"), std::string::npos)
      << report;
  // The listener is never closed (the end of the process does it); the
  // standard descriptors are the harness's.
  // valgrind's own log shows up as a descriptor the daemon inherited.
  auto open = open_at_exit(report);
  std::erase_if(open, [&](const auto& entry) {
    return entry.first <= 2 || entry.second.find(log_path) != std::string::npos;
  });
  auto is_listener = [](const std::string& what) {
    return what.rfind("Open AF_UNIX socket ", 0) == 0 &&
           what.find(std::string(": ") + harness::DAEMON_SOCKET_PATH + "\n") !=
               std::string::npos;
  };
  if (suppressions.empty()) {
    EXPECT_TRUE(open.size() == 1 && is_listener(open.begin()->second))
        << describe(open);
  } else {
    // A suppressed descriptor is not listed; the list of used suppressions
    // (-s) shows that the listener was there, once.
    EXPECT_TRUE(open.empty()) << describe(open);
    EXPECT_TRUE(std::regex_search(
        report, std::regex("used_suppression: +1 the listener")))
        << report;
  }
}

}  // namespace
