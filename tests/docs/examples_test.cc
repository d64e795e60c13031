// The examples of README.md and the man pages, pasted into a shell against
// the real daemon. Each example is read out of its document as a reader
// sees it, run as written by /bin/sh with the built client first on PATH,
// and its output checked, every read with a deadline. An example that this
// file neither checks nor excuses fails, so that none goes unchecked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// One example: the document it is in (relative to the source tree) and its
// text as a reader would paste it.
struct example {
  std::string document;
  std::string text;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Lines without the indentation they all share (a code block in a list
// item is indented further than one at the top level).
std::string dedent(const std::vector<std::string>& lines) {
  std::size_t common = std::string::npos;
  for (const auto& line : lines) {
    if (!line.empty()) common = std::min(common, line.find_first_not_of(' '));
  }
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    kept.push_back(line.empty() ? line : line.substr(common));
  }
  return join(kept);
}

// Markdown code blocks: fenced ones, and runs of lines indented by four
// spaces or more after an empty line (blank lines inside a run belong to
// it).
std::vector<std::string> markdown_blocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::vector<std::string> block;
  bool fenced = false;
  bool indented = false;
  std::string previous;
  auto flush = [&] {
    while (!block.empty() && block.back().empty()) block.pop_back();
    if (!block.empty()) blocks.push_back(dedent(block));
    block.clear();
  };
  for (const auto& line : lines_of(markdown)) {
    if (line.rfind("```", 0) == 0) {
      if (fenced) flush();
      fenced = !fenced;
    } else if (fenced) {
      block.push_back(line);
    } else if (line.rfind("    ", 0) == 0 && (indented || previous.empty())) {
      indented = true;
      block.push_back(line);
    } else if (indented && line.empty()) {
      block.push_back(line);
    } else {
      if (indented) flush();
      indented = false;
    }
    previous = line;
  }
  flush();
  return blocks;
}

// A line of roff as it prints, or an error naming an escape this does not
// know (it would print as something else than the test assumed).
std::string unescape_roff(const std::string& line, std::string* error) {
  static const std::vector<std::pair<std::string, std::string>> ESCAPES = {
      {"\\-", "-"},  {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\(dq", "\""},
      {"\\e", "\\"}, {"\\\\", "\\"}, {"\\&", ""},
  };
  std::string text;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      text += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& [escape, character] : ESCAPES) {
      if (line.compare(i, escape.size(), escape) == 0) {
        text += character;
        i += escape.size();
        known = true;
        break;
      }
    }
    if (!known) {
      *error = "unknown roff escape in: " + line;
      return text;
    }
  }
  return text;
}

// Man page examples: the lines between .EX and .EE, unescaped, each with
// its prompt ("$ " or "# ") taken off.
std::vector<std::string> man_blocks(const std::string& roff,
                                    std::string* error) {
  std::vector<std::string> blocks;
  std::vector<std::string> block;
  bool inside = false;
  for (const auto& line : lines_of(roff)) {
    if (line == ".EX") {
      inside = true;
    } else if (line == ".EE") {
      inside = false;
      blocks.push_back(join(block));
      block.clear();
    } else if (inside) {
      std::string text = unescape_roff(line, error);
      if (text.rfind("$ ", 0) == 0 || text.rfind("# ", 0) == 0) {
        text.erase(0, 2);
      }
      block.push_back(text);
    }
  }
  return blocks;
}

const std::vector<std::string> DOCUMENTS = {"README.md", "man/brindlecaster.8",
                                            "man/brindlecaster-http.8",
                                            "man/brindlecaster-client.1"};

std::vector<example> all_examples(std::string* error) {
  std::vector<example> examples;
  for (const auto& document : DOCUMENTS) {
    std::string text = harness::file_text(
        std::string(BRINDLECASTER_SOURCE_DIR) + "/" + document);
    if (text.empty()) *error = "cannot read " + document;
    auto blocks = document.ends_with(".md") ? markdown_blocks(text)
                                            : man_blocks(text, error);
    for (auto& block : blocks) examples.push_back({document, block});
  }
  return examples;
}

// How an example is checked. Its output must begin with a match of
// `expect` (ECMAScript); one that `ends` must end with status 0 and match
// it whole. `prepare` sets up what the example reads, in the test's
// private mount namespace and the shell's working directory; `then`, when
// set, runs once `expect` has matched, and `then_expect` must match next.
struct check {
  const char* name;
  const char* document;
  const char* text;
  const char* expect;
  bool ends;
  std::function<void(const std::string& dir)> prepare = nullptr;
  std::function<void()> then = nullptr;
  const char* then_expect = nullptr;
};

// Only root (or a user namespace's root) gets here: the fixture has entered
// the sandbox, whose mounts are private, so the machine's /var/log is
// untouched.
void make_log(const std::string& path, const char* lines) {
  ASSERT_EQ(
      mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
      << "mount a tmpfs on /var/log: " << std::strerror(errno);
  std::ofstream(path) << lines;
}

void write_file(const std::string& path, const char* text) {
  std::ofstream(path) << text;
}

// The line-oriented example, the same in the README and the client's page:
// tail writes lines, which without sed's empty lines would all be
// preamble, held until tail ends; the appended line shows it follows.
check tail_check(const char* name, const char* document) {
  return {
      name,
      document,
      "brindlecaster-client 'tail -F /var/log/dpkg.log | sed -u G'",
      "first\n\nsecond\n\n",
      false,
      [](const std::string&) {
        make_log("/var/log/dpkg.log", "first\nsecond\n");
      },
      [] { std::ofstream("/var/log/dpkg.log", std::ios::app) << "third\n"; },
      "third\n\n"};
}

const std::vector<check>& checks() {
  static const std::vector<check> CHECKS = {
      {"readme_client", "README.md",
       "brindlecaster-client 'echo \"status: ok\"; echo; while sleep 1; do "
       "date; echo; done'",
       "status: ok\n\n([^\n]+\n\n){2}", false},
      {"readme_socat", "README.md",
       "printf 'echo \"status: ok\"; echo; while sleep 1; do date; echo; "
       "done' |\n  socat -t 86400 - UNIX-CONNECT:/var/run/brindlecaster.sock",
       "status: ok\n\n([^\n]+\n\n){2}", false},
      {"man8_uptime", "man/brindlecaster.8",
       "brindlecaster-client 'while :; do uptime; echo; sleep 5; done'",
       "([^\n]+load average[^\n]+\n\n){2}", false},
      // A command slower than socat's default half second, and netcat's
      // half-close: without -t and -N these print nothing.
      {"man8_socat_nc", "man/brindlecaster.8",
       "printf %s 'sleep 1; date' | socat -t 86400 - "
       "UNIX-CONNECT:/var/run/brindlecaster.sock\n"
       "printf %s 'sleep 1; date' | nc -N -U /var/run/brindlecaster.sock",
       "[^\n]*20[0-9][0-9][^\n]*\n[^\n]*20[0-9][0-9][^\n]*\n", true},
      tail_check("readme_tail", "README.md"),
      tail_check("man1_tail", "man/brindlecaster-client.1"),
      {"man1_shell_syntax", "man/brindlecaster-client.1",
       "brindlecaster-client 'while :; do grep MemAvailable /proc/meminfo; "
       "echo; sleep 2; done'",
       "(MemAvailable: +[0-9]+ kB\n\n){2}", false},
      {"man1_stdin", "man/brindlecaster-client.1",
       "brindlecaster-client - < command.txt", "from a file\n", true,
       [](const std::string& dir) {
         write_file(dir + "/command.txt", "echo from a file");
       }},
  };
  return CHECKS;
}

// Examples not run, each by the start of its text (or all of it), and why.
struct excuse {
  const char* document;
  const char* start;
  const char* reason;
  bool whole = false;
};
const std::vector<excuse> EXCUSES = {
    {"README.md", "scripts/start.sh",
     "builds the release tree and serves the machine's own socket"},
    {"README.md", "scripts/test.sh", "runs every test, this one too"},
    {"README.md", "cmake -S . -B build",
     "a build tree of its own, as a packager makes it (.ci/run builds one)"},
    {"README.md", "cmake --preset release",
     "installs onto the machine and needs a service manager"},
    {"README.md", "# /etc/systemd/system/brindlecaster.service.d/",
     "a drop-in file for the service manager"},
    {"README.md", "systemctl ", "needs a service manager"},
    {"README.md", "sudo systemctl kill ", "needs a service manager"},
    {"README.md", "sudo apt-get install lighttpd",
     "needs a browser (tests/e2e runs the web example)"},
    {"README.md", "sudo bench/run", "minutes of load; the benchmarks' own"},
    {"README.md", "start: process ",
     "journal lines, not a command; the record's integration tests check "
     "their form"},
    {"README.md", "Status: \"",
     "the line systemctl status shows, not a command; the live view's "
     "integration tests check its form"},
    {"README.md", "journalctl -u brindlecaster _UID=",
     "needs the journal; tests/e2e/systemd_test.sh runs it in the booted "
     "container"},
    {"README.md", "id=$(journalctl ",
     "needs the journal; tests/e2e/systemd_test.sh runs it in the booted "
     "container"},
    {"man/brindlecaster.8", "journalctl -u brindlecaster _UID=",
     "needs the journal; tests/e2e/systemd_test.sh runs the README's "
     "copy in the booted container"},
    {"man/brindlecaster.8", "brindlecaster",
     "the daemon itself, which the harness starts for every example", true},
    {"man/brindlecaster.8", "systemctl ", "needs a service manager"},
    {"man/brindlecaster.8", "[Service]\n",
     "a drop-in file for the service manager"},
    {"man/brindlecaster.8", "pkill -U 81920",
     "ends a stream of the service: needs a service manager (tests/e2e "
     "ends streams both ways)"},
    {"man/brindlecaster.8", "start: process ",
     "journal lines, not a command; the record's integration tests check "
     "their form"},
    {"man/brindlecaster-http.8", "cat > /etc/brindlecaster/sources/clock",
     "writes the machine's sources folder and needs the gateway and curl; "
     "the gateway's integration tests serve a source like it"},
    {"man/brindlecaster.8", "Status: \"",
     "the line systemctl status shows, not a command; the live view's "
     "integration tests check its form"},
    {"man/brindlecaster-client.1", "export BRINDLECASTER_SOCKET=",
     "the socket of a user unit: needs a service manager"},
    {"man/brindlecaster-client.1", "#!/bin/sh",
     "a CGI program: needs a web server and a browser"},
    {"README.md", "sudo install -m 0755 /usr/share/doc/brindlecaster/",
     "needs the package and the gateway's socket unit (tests/e2e/"
     "gateway_test.sh runs it)"},
    {"README.md", "location /events/ {",
     "nginx's configuration; tests/e2e/gateway_test.sh runs the site"},
    {"README.md", "handle_path /events/* {",
     "Caddy's configuration; tests/e2e/gateway_test.sh runs the Caddyfile"},
    {"README.md", "$HTTP[\"url\"] =~ \"^/events/\" {",
     "lighttpd's configuration; tests/e2e/gateway_test.sh runs it"},
    {"README.md", "# /etc/systemd/system/caddy.service.d/",
     "a drop-in file for the service manager"},
    {"README.md", "# /etc/systemd/system/brindlecaster-http.socket.d/",
     "a drop-in file for the service manager"},
};

const excuse* excuse_for(const example& found) {
  for (const auto& entry : EXCUSES) {
    if (found.document == entry.document &&
        (entry.whole ? found.text == entry.start
                     : found.text.rfind(entry.start, 0) == 0)) {
      return &entry;
    }
  }
  return nullptr;
}

TEST(Docs, EveryExampleIsCheckedOrExcused) {
  std::string error;
  auto examples = all_examples(&error);
  ASSERT_EQ(error, "");
  for (const auto& found : examples) {
    bool checked = false;
    for (const auto& known : checks()) {
      checked = checked ||
                (found.document == known.document && found.text == known.text);
    }
    EXPECT_TRUE(checked || excuse_for(found) != nullptr)
        << "an example in " << found.document
        << " has no check in tests/docs/examples_test.cc:\n"
        << found.text;
  }
  for (const auto& known : checks()) {
    bool present = false;
    for (const auto& found : examples) {
      present = present ||
                (found.document == known.document && found.text == known.text);
    }
    EXPECT_TRUE(present) << "checked example no longer in " << known.document
                         << ":\n"
                         << known.text;
  }
}

// A pasted example: /bin/sh in `dir`, in a process group of its own, the
// built client first on PATH, its standard output on a pipe that the test
// reads and its standard error in `dir`/stderr.
harness::child paste(const std::string& text, const std::string& dir,
                     int stderr_fd) {
  const char* inherited = std::getenv("PATH");
  harness::spawn_options options;
  options.argv = {"/bin/sh", "-c", text};
  options.extra_environment = {
      std::string("PATH=") + BRINDLECASTER_CLIENT_DIR + ":" +
      (inherited != nullptr ? inherited : "/usr/bin:/bin")};
  options.pipe_stdout = true;
  options.stderr_fd = stderr_fd;
  options.working_directory = dir;
  options.own_process_group = true;
  return harness::spawn(options);
}

// Reads `from` into `output` until `done` holds, end of file or the
// deadline; returns whether `done` held.
bool read_until(int from, std::string& output,
                const std::function<bool()>& done, harness::deadline limit) {
  while (!done()) {
    if (limit.passed()) return false;
    pollfd ready{from, POLLIN, 0};
    if (poll(&ready, 1, limit.poll_timeout()) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) return done();
    output.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool begins_with_match(const std::string& text, const std::regex& pattern) {
  return std::regex_search(text, pattern,
                           std::regex_constants::match_continuous);
}

// Names a case by its example in GoogleTest's messages.
void PrintTo(const check& example, std::ostream* out) { *out << example.name; }

class Examples : public harness::daemon_test,
                 public ::testing::WithParamInterface<check> {};

TEST_P(Examples, WorkAsPasted) {
  const check& example = GetParam();
  start_daemon();
  harness::temp_dir dir;
  if (example.prepare) example.prepare(dir.path());
  if (HasFatalFailure()) return;

  const std::string err_path = dir.path() + "/stderr";
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(err, 0) << err_path << ": " << std::strerror(errno);
  harness::child run = paste(example.text, dir.path(), err);
  close(err);
  ASSERT_EQ(run.error, "");
  std::string output;
  const std::regex expect(example.expect);
  harness::deadline limit(harness::milliseconds(15000));
  bool ok;
  if (example.ends) {
    bool ended = false;
    output = harness::read_fd_to_eof(run.stdout_fd, limit, &ended);
    ok = ended && std::regex_match(output, expect);
    EXPECT_TRUE(ended) << "the example did not end";
  } else {
    ok = read_until(
        run.stdout_fd, output,
        [&] { return begins_with_match(output, expect); }, limit);
    if (ok && example.then) {
      example.then();
      const std::regex next(std::string(example.expect) + example.then_expect);
      ok = read_until(
          run.stdout_fd, output,
          [&] { return begins_with_match(output, next); }, limit);
    }
  }
  close(run.stdout_fd);
  // An example that ended is reaped for its status; the others, and one
  // that overran, are ended with their process group.
  if (example.ends && ok) {
    EXPECT_EQ(harness::reap_child(run.pid), harness::exit_status::code(0));
  } else {
    killpg(run.pid, SIGKILL);
    harness::reap_child(run.pid);
  }
  EXPECT_TRUE(ok) << "the example:\n"
                  << example.text << "\nprinted:\n"
                  << harness::printable(output) << "\nand on standard error:\n"
                  << harness::printable(harness::file_text(err_path));
}

// The case's name, as GoogleTest asks for it (a named function: the
// macro's own parameter is called `info` too).
std::string check_name(const ::testing::TestParamInfo<check>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Docs, Examples, ::testing::ValuesIn(checks()),
                         check_name);

}  // namespace
