// The gateway, brindlecaster-http, as it ships: on its own socket, beside
// the real daemon, with a sources folder of the test's own, in the
// harness's namespaces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::http_response;
using harness::log_entry;

// One event every 50 ms, each naming the source's process.
constexpr char CLOCK[] =
    "printf 'Content-Type: text/event-stream\\n\\n'\n"
    "n=0\n"
    "while :; do n=$((n + 1)); printf 'data: %d %d\\n\\n' $n $$; "
    "sleep 0.05; done\n";

// Only serve() sets the pointer behind gateway(). Tests that need another setup, such as no
// daemon, a handed socket or their own reference to the daemon, call the start functions
// themselves and must then use the reference those return.
class Gateway : public harness::daemon_test {
 protected:
  // The daemon, the gateway and the clock source.
  void serve() {
    start_daemon();
    gateway_ = &start_gateway();
    // The source is added after the gateway has started, so these tests also rely on the folder
    // being looked at for each request and not read once at startup.
    harness::add_source("clock", CLOCK);
  }
  // Valid only after serve(): before it the pointer is null.
  harness::daemon_process& gateway() { return *gateway_; }

 private:
  harness::daemon_process* gateway_ = nullptr;
};

std::string source_path(const std::string& name) {
  return std::string(harness::SOURCES_DIR) + "/" + name;
}

// The pid in a clock event ("data: N PID").
std::string clock_pid(const std::string& event) {
  // The search is for the last space, so text that lost the start of its event still gives the
  // pid. For "data: 3 417\n\n" the space is at 7 and the newline at 11, so substr(8, 3) gives
  // "417". With no space at all the result is empty, which callers must check before they compare
  // two pids.
  std::size_t space = event.rfind(' ');
  std::size_t end = event.find('\n', space);
  return space == std::string::npos ? ""
                                    : event.substr(space + 1, end - space - 1);
}

// --- Requests: every bad input gets its answer ----------------------------

struct request_case {
  std::string name;
  // Sent as they stand, so a case can hold requests that no well-behaved client would write.
  std::string bytes;
  int status;
};
// googletest finds this overload by argument-dependent lookup, and a failure then shows the case's
// name and not a dump of its fields.
void PrintTo(const request_case& c, std::ostream* out) { *out << c.name; }

class GatewayRequests : public Gateway,
                        public ::testing::WithParamInterface<request_case> {};

// The target goes in without any escaping, so a case can place dots, percent signs or bytes above
// 127 on the request line.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A head of exactly `size` bytes: a request for /clock padded by a field.
std::string head_of(std::size_t size) {
  // The fixed parts take 45 and 4 bytes, so a head of 8192 bytes gets 8143 times 'a'. `size` must
  // be at least 49: below that the unsigned subtraction wraps round and the string's constructor
  // throws.
  std::string start = "GET /clock HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST_P(GatewayRequests, GetsItsAnswer) {
  serve();
  auto browser = harness::http_send(GetParam().bytes);
  // The clock never ends by itself, so a case with status 200 can read only the head; waiting for
  // the end is kept for the refusals.
  http_response reply = harness::read_head(browser);
  EXPECT_EQ(reply.status, GetParam().status) << reply.head;
  EXPECT_EQ(reply.field("Connection"), "close");
  // A refusal ends its connection; a stream goes on.
  if (GetParam().status != 200) (void)browser.read_to_eof();
}

// The size limit counts the whole head with its closing empty line: 8192 bytes pass and 8193 do
// not. In encoded_name, %6F is the letter o, so a gateway that decoded names would find the clock;
// the 404 holds it to the bytes as sent. The literal in non_ascii is split because a hex escape
// takes every hex digit that follows, and the c of "ck" is one.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayRequests,
    ::testing::Values(
        // Served: the edges of what is taken.
        request_case{"plain", get("/clock"), 200},
        request_case{"query_ignored", get("/clock?last=3&x=/../y"), 200},
        request_case{"bare_lf_lines",
                     "GET /clock HTTP/1.1\nHost: localhost\n\n", 200},
        request_case{"http10_without_host", "GET /clock HTTP/1.0\r\n\r\n", 200},
        request_case{"empty_line_before", "\r\n" + get("/clock"), 200},
        request_case{"head_of_8192_bytes", head_of(8192), 200},
        // 431, 405, 505.
        request_case{"head_of_8193_bytes", head_of(8193), 431},
        request_case{"post", "POST /clock HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        request_case{"lower_case_get", "get /clock HTTP/1.1\r\nHost: x\r\n\r\n",
                     405},
        request_case{"http2", "GET /clock HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        // 400: the request line and the fields.
        request_case{"no_host", "GET /clock HTTP/1.1\r\n\r\n", 400},
        request_case{"two_hosts",
                     "GET /clock HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        request_case{"two_spaces", "GET  /clock HTTP/1.1\r\nHost: x\r\n\r\n",
                     400},
        request_case{"no_version", "GET /clock\r\nHost: x\r\n\r\n", 400},
        request_case{"not_http", "GET /clock HTTQ/1.1\r\nHost: x\r\n\r\n", 400},
        request_case{"folded_field",
                     "GET /clock HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400},
        request_case{"field_without_colon",
                     "GET /clock HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
        request_case{"space_before_colon",
                     "GET /clock HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        request_case{"control_byte_in_value",
                     "GET /clock HTTP/1.1\r\nHost: x\x01"
                     "y\r\n\r\n",
                     400},
        request_case{"bare_cr", "GET /clock HTTP/1.1\rHost: x\r\n\r\n", 400},
        // 404: never a file outside the folder, nor one not served.
        request_case{"dot_dot", get("/../clock"), 404},
        request_case{"dot_dot_in_name", get("/clock..x"), 404},
        request_case{"encoded_slash", get("/%2Fetc%2Fpasswd"), 404},
        request_case{"encoded_name", get("/cl%6Fck"), 404},
        request_case{"encoded_nul", get("/clock%00"), 404},
        request_case{"non_ascii",
                     get("/cl\xc3\xb6"
                         "ck"),
                     404},
        request_case{"sub_path", get("/clock/x"), 404},
        request_case{"absolute_path", get("//etc/passwd"), 404},
        request_case{"dot_first", get("/.clock"), 404},
        request_case{"dash_first", get("/-clock"), 404},
        request_case{"root", get("/"), 404},
        request_case{"absolute_form", get("http://localhost/clock"), 404},
        request_case{"no_such_source", get("/missing"), 404}),
    harness::case_name());

// A raw NUL in the target, which a table's strings would cut.
TEST_F(Gateway, ARawNulInTheTargetIs404) {
  serve();
  const char request[] = "GET /clo\0ck HTTP/1.1\r\nHost: x\r\n\r\n";
  // The explicit length keeps the NUL inside the request and leaves out the terminator. A view
  // made from the pointer alone would stop at "GET /clo".
  auto browser =
      harness::http_send(std::string_view(request, sizeof request - 1));
  EXPECT_EQ(harness::read_response(browser).status, 404);
}

TEST_F(Gateway, AMethodRefusedNamesTheOnesServed) {
  serve();
  auto browser = harness::http_get("/clock", "DELETE");
  http_response reply = harness::read_response(browser);
  EXPECT_EQ(reply.status, 405);
  // HTTP requires this field in a 405, and HEAD is listed since the gateway serves it too.
  EXPECT_EQ(reply.field("Allow"), "GET, HEAD");
  EXPECT_EQ(reply.body, "Method Not Allowed\n");
}

TEST_F(Gateway, AHeadNotCompleteInTimeIsClosedWithoutAnAnswer) {
  serve();
  // The empty line that ends a head is left out, so the gateway goes on waiting for more fields
  // until its own limit runs out.
  auto browser = harness::http_send("GET /clock HTTP/1.1\r\nHost: x\r\n");
  // The gateway's limit is 10 s: the wait is bounded, not measured.
  EXPECT_EQ(browser.read_to_eof(harness::deadline(std::chrono::seconds(40))),
            "");
}

// --- Sources: the folder's files and their rights --------------------------

struct source_case {
  std::string name;
  // Makes the folder's state for the request of /probe.
  void (*arrange)();
  int status;
  // The log line of the refusal, empty when none.
  std::string log;
};
void PrintTo(const source_case& c, std::ostream* out) { *out << c.name; }

class GatewaySources : public Gateway,
                       public ::testing::WithParamInterface<source_case> {};

// The log is checked only where a case names a line; an empty `log` does not assert that nothing
// was logged. Only the head is read, which is enough for the status.
TEST_P(GatewaySources, AreServedOnlyWhenRootsAlone) {
  serve();
  GetParam().arrange();
  auto browser = harness::http_get("/probe");
  http_response reply = harness::read_head(browser);
  EXPECT_EQ(reply.status, GetParam().status) << reply.head;
  if (!GetParam().log.empty()) {
    EXPECT_TRUE(harness::wait_for_log(
        log_entry{LOG_USER | LOG_WARNING, GetParam().log}));
  }
}

constexpr char PROBE[] = "printf 'Content-Type: text/plain\\n\\nprobe\\n'\n";

// Two kinds of refusal are told apart. What is absent, not executable or not a regular file gets
// 404, as if it had no such name; what users other than root could change gets 503 and a warning.
// The folder and the FIFO are made with 0755, so it is their type that refuses them and not a lack
// of execute bits.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewaySources,
    ::testing::Values(
        source_case{"executable", [] { harness::add_source("probe", PROBE); },
                    200, ""},
        source_case{"missing", [] {}, 404, ""},
        source_case{"not_executable",
                    [] { harness::add_source("probe", PROBE, 0644); }, 404, ""},
        source_case{
            "a_folder",
            [] { EXPECT_EQ(mkdir(source_path("probe").c_str(), 0755), 0); },
            404, ""},
        source_case{
            "a_fifo",
            [] { EXPECT_EQ(mkfifo(source_path("probe").c_str(), 0755), 0); },
            404, ""},
        source_case{"a_link",
                    [] {
                      // The link's target is a source that would be served under its own name, in
                      // the same folder, so the refusal can only come from the link itself.
                      harness::add_source("real", PROBE);
                      EXPECT_EQ(symlink("real", source_path("probe").c_str()),
                                0);
                    },
                    404,
                    "not serving source probe: "
                    "/etc/brindlecaster/sources/probe is a symbolic link; "
                    "sources are regular files"},
        source_case{"group_writable",
                    [] { harness::add_source("probe", PROBE, 0775); }, 503,
                    "refused source probe: /etc/brindlecaster/sources/probe "
                    "is writable by users other than root (owner uid 0, mode "
                    "0775)"},
        source_case{"folder_writable_by_all",
                    [] {
                      harness::add_source("probe", PROBE);
                      // The file itself keeps good rights here, so the refusal comes from the
                      // folder alone. The sticky bit does not excuse it: it limits removing and
                      // renaming, but anyone could still add a source.
                      EXPECT_EQ(chmod(harness::SOURCES_DIR, 01777), 0);
                    },
                    503,
                    "refused source probe: /etc/brindlecaster/sources is "
                    "writable by users other than root (owner uid 0, mode "
                    "1777)"}),
    harness::case_name());

// --- Responses -------------------------------------------------------------

TEST_F(Gateway, TheHeaderBlockBecomesTheHead) {
  serve();
  // CRLF lines, a status, a field the gateway would add, and one of its own.
  harness::add_source("made",
                      "printf 'Status: 201 Made\\r\\nContent-Type: text/x\\r\\n"
                      "Cache-Control: max-age=5\\r\\nConnection: keep-alive"
                      "\\r\\n\\r\\nbody\\n'\n");
  auto browser = harness::http_get("/made");
  http_response reply = harness::read_response(browser);
  EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 201 Made\r\n")) << reply.head;
  EXPECT_EQ(reply.field("Content-Type"), "text/x");
  EXPECT_EQ(reply.field("Cache-Control"), "max-age=5");
  EXPECT_EQ(reply.field("X-Accel-Buffering"), "no");
  EXPECT_EQ(reply.field("Connection"), "close");
  // "-" stands for a field that the head does not have. Status is used up by the status line and
  // must not be passed on as a field.
  EXPECT_EQ(reply.field("Status"), "-");
  EXPECT_NE(reply.field("Date"), "-");
  // The five are Content-Type and Cache-Control from the source, and X-Accel-Buffering, Connection
  // and Date from the gateway. The source's own Connection: keep-alive must be replaced, not sent
  // beside the gateway's, or the count would be six.
  EXPECT_EQ(reply.fields().size(), 5u) << reply.head;
  // The stream ended: so did the response, close-delimited.
  EXPECT_EQ(reply.body, "body\n");
  EXPECT_EQ(reply.field("Transfer-Encoding"), "-");
  EXPECT_EQ(reply.field("Content-Length"), "-");
}

TEST_F(Gateway, TheBodyComesAsTheSourceWritesIt) {
  serve();
  // The gate has to exist before the script is put together, since the script contains its wait
  // command. It holds the source between the two events until the test releases it.
  harness::gate next("next");
  harness::add_source("paced",
                      "printf 'Content-Type: text/x\\n\\none\\n\\n'\n" +
                          next.wait_command() + "\nprintf 'two\\n\\n'\n");
  auto browser = harness::http_get("/paced");
  http_response reply = harness::read_head(browser);
  EXPECT_EQ(reply.status, 200);
  // The first event is relayed while the source still waits for the second.
  std::string first = reply.body;
  // Reading the head may already have taken in some of the body. If the first event is all there,
  // another read_until would wait for a second "one" that the held source never writes, so only a
  // missing rest is read.
  if (first.find("one\n\n") == std::string::npos) {
    first += browser.read_until("one\n\n");
  }
  EXPECT_EQ(first, "one\n\n");
  ASSERT_TRUE(next.release());
  // The script ends after its second event, so the body ends too and holds nothing beyond it.
  EXPECT_EQ(browser.read_to_eof(), "two\n\n");
}

struct block_case {
  std::string name;
  std::string script;
  // Only the part that varies: the test puts the source's name before it and "; answered 502"
  // after it.
  std::string reason;
};
void PrintTo(const block_case& c, std::ostream* out) { *out << c.name; }

class GatewayBadBlocks : public Gateway,
                         public ::testing::WithParamInterface<block_case> {};

// A 502 is still possible at this point only because the gateway sends the browser nothing before
// it has the complete header block.
TEST_P(GatewayBadBlocks, Get502AndALogLine) {
  serve();
  harness::add_source("bad", GetParam().script);
  auto browser = harness::http_get("/bad");
  EXPECT_EQ(harness::read_response(browser).status, 502);
  EXPECT_TRUE(harness::wait_for_log(log_entry{
      LOG_USER | LOG_WARNING, "source bad: not a header block: " +
                                  GetParam().reason + "; answered 502"}));
}

// Each script breaks the block at a different point. The second echo in plain_text supplies the
// empty line, so that block is complete and fails on its content, while ends_inside has a good
// field but no empty line. In too_long, printf pads the 0 to 9000 digits, so the first line alone
// passes 8192 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayBadBlocks,
    ::testing::Values(
        block_case{"plain_text", "echo hello; echo\n",
                   "line 1 is not a header field (no colon)"},
        block_case{"bad_status", "printf 'Status: 99\\n\\n'\n",
                   "line 1 is a Status field that is not NNN and a reason, "
                   "NNN from 200 to 599"},
        block_case{"no_fields", "printf '\\nbody\\n'\n", "no header fields"},
        block_case{"ends_inside", "printf 'Content-Type: x\\n'\n",
                   "the output ended inside it"},
        block_case{"no_output", "exit 0\n",
                   "no output came (the source did not start, or the daemon "
                   "dropped this connection)"},
        block_case{"too_long", "printf 'X: %09000d\\n\\n' 0\n",
                   "no empty line in its first 8192 bytes"}),
    harness::case_name());

// The clock would stream without end, so reading a whole response here also needs the gateway to
// close the connection right after the head.
TEST_F(Gateway, HeadGetsTheHeadOnly) {
  serve();
  auto browser = harness::http_get("/clock", "HEAD");
  http_response reply = harness::read_response(browser);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.field("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.body, "");
}

TEST_F(Gateway, ADaemonThatIsNotThereIs503WithALogLine) {
  // Started without serve(), which would bring up the daemon as well. With no daemon its socket
  // file does not exist, hence the "No such file or directory" in the expected line, which is
  // logged as an error and not as a warning like a source's faults.
  start_gateway();
  harness::add_source("clock", CLOCK);
  auto browser = harness::http_get("/clock");
  EXPECT_EQ(harness::read_response(browser).status, 503);
  EXPECT_TRUE(harness::wait_for_log(log_entry{
      LOG_USER | LOG_ERR,
      "source clock: cannot connect to the daemon at "
      "/var/run/brindlecaster.sock: No such file or directory; answered 503"}));
}

// A daemon whose queue of new connections is full is tried again: its
// browsers are served once it accepts, not refused at once.
TEST_F(Gateway, ADaemonWithAFullQueueIsWaitedFor) {
  auto& daemon = start_daemon();
  auto& gateway = start_gateway();
  harness::add_source("clock", CLOCK);
  // Taken before any browser connects, since the count awaited below is relative to it.
  const std::size_t idle = gateway.fd_count();
  daemon.signal(SIGSTOP);
  // The daemon's backlog is 16: a stopped daemon's queue holds 17.
  constexpr std::size_t BROWSERS = 24;
  // With 24 browsers the gateway should hold 24 + 17 = 41 descriptors above idle: a socket for
  // each browser and a daemon connection for the 17 that fit. The other 7 have only their
  // browser's socket while they wait.
  constexpr std::size_t QUEUED = 17;
  std::vector<harness::client> browsers;
  for (std::size_t i = 0; i < BROWSERS; ++i) {
    // No answer is read in this loop: the daemon is stopped, so waiting for one would block the
    // test before the queue is full.
    browsers.push_back(harness::http_get("/clock"));
  }
  // Every head is read, and the queue is full: the rest are being retried.
  bool full = harness::wait_until(
      [&] { return gateway.fd_count() == idle + BROWSERS + QUEUED; });
  // The daemon is resumed before the result is asserted, because a failed ASSERT leaves the test
  // at once and would leave the daemon stopped.
  daemon.signal(SIGCONT);
  ASSERT_TRUE(full) << gateway.fd_count() << " descriptors";
  for (auto& browser : browsers) {
    EXPECT_EQ(harness::read_head(browser).status, 200);
  }
}

// --- Sharing and departures ------------------------------------------------

TEST_F(Gateway, TwoBrowsersShareOneSourceProcess) {
  auto& daemon = start_daemon();
  start_gateway();
  harness::add_source("clock", CLOCK);
  auto first = harness::http_get("/clock");
  auto second = harness::http_get("/clock");
  (void)harness::read_head(first);
  (void)harness::read_head(second);
  std::string one = first.read_until("\n\n");
  std::string two = second.read_until("\n\n");
  // Two events without a pid would both give an empty string and compare equal, so this check has
  // to come first. The pid is the source shell's own $$, so equal pids mean one process feeds both
  // browsers.
  EXPECT_FALSE(clock_pid(one).empty()) << one;
  EXPECT_EQ(clock_pid(one), clock_pid(two));
  EXPECT_EQ(daemon.children().size(), 1u);
}

TEST_F(Gateway, ABrowserThatLeavesIsFreedAtOnce) {
  auto& daemon = start_daemon();
  auto& gateway = start_gateway();
  harness::add_source("clock", CLOCK);
  const std::size_t idle = gateway.fd_count();
  auto staying = harness::http_get("/clock");
  auto leaving = harness::http_get("/clock");
  (void)harness::read_head(staying);
  (void)harness::read_head(leaving);
  // Each browser holds its socket and its connection to the daemon.
  ASSERT_TRUE(
      harness::wait_until([&] { return gateway.fd_count() == idle + 4; }));
  // Each departure must give back two descriptors, the browser's socket and its daemon connection:
  // idle + 4 falls to idle + 2 here, and to idle when the last one leaves.
  leaving.close();
  EXPECT_TRUE(
      harness::wait_until([&] { return gateway.fd_count() == idle + 2; }));
  // The other goes on.
  EXPECT_FALSE(staying.read_until("\n\n").empty());
  // The last to leave ends the source: the daemon saw its client go.
  staying.close();
  EXPECT_TRUE(harness::wait_until([&] { return gateway.fd_count() == idle; }));
  // Descendants and not just children, because the clock's shell runs a sleep of its own that must
  // be gone as well.
  EXPECT_TRUE(
      harness::wait_until([&] { return daemon.descendants().empty(); }));
}

TEST_F(Gateway, ABrowserThatStopsReadingIsDropped) {
  auto& daemon = start_daemon();
  auto& gateway = start_gateway();
  // `yes` writes without a pause or an end, and exec puts it in the place of the shell, so the
  // source's own process is the one that writes the flood.
  harness::add_source("flood",
                      "printf 'Content-Type: text/x\\n\\n'\n"
                      "exec yes 'a line of the flood'\n");
  const std::size_t idle = gateway.fd_count();
  auto browser = harness::http_get("/flood");
  // It reads nothing: once its socket buffer and the gateway's bound for it
  // are full, it is dropped, and the flood ends with its last reader.
  EXPECT_TRUE(harness::wait_until([&] { return gateway.fd_count() == idle; },
                                  harness::deadline(std::chrono::seconds(20))));
  EXPECT_TRUE(
      harness::wait_until([&] { return daemon.descendants().empty(); }));
  EXPECT_TRUE(browser.connected());
}

// Without a service manager it binds its socket itself, 0660, and removes
// it when a signal ends it, with status 0 (in sanitizer builds, with no
// leak of the browsers it still served).
TEST_F(Gateway, BindsItsOwnSocketAndRemovesItAtTheEnd) {
  serve();
  struct stat status;
  ASSERT_EQ(lstat(harness::GATEWAY_SOCKET_PATH, &status), 0);
  // The mask drops the file type and keeps all the mode bits, set-id and sticky included, so the
  // mode must be exactly 0660.
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  auto streaming = harness::http_get("/clock");
  EXPECT_EQ(harness::read_head(streaming).status, 200);
  // This head lacks its empty line, so the stop meets browsers in two states: one being streamed
  // to and one whose request is still incomplete.
  auto waiting = harness::http_send("GET /clock HTTP/1.1\r\n");
  EXPECT_EQ(gateway().stop(), harness::exit_status::code(0));
  // Its browsers' responses end with it.
  (void)streaming.read_to_eof();
  (void)waiting.read_to_eof();
  // lstat must fail now: the gateway made this file, so it also removes it.
  EXPECT_NE(lstat(harness::GATEWAY_SOCKET_PATH, &status), 0);
}

// --- Socket activation -------------------------------------------------------

struct owned_fd {
  // Closes the descriptor when the scope ends, also when a failed ASSERT returns early. Do not
  // copy it: the copy would close the same number a second time, and by then it may belong to
  // something else.
  int fd;
  ~owned_fd() {
    if (fd != -1) close(fd);
  }
};

// A listening socket at the gateway's path, as its socket unit makes it.
int unix_listener() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strcpy checks no length, so the path must fit in sun_path with its terminator. The bind that
  // follows creates the file and fails if something already exists at that path, so the test must
  // call this before a gateway binds there itself.
  std::strcpy(address.sun_path, harness::GATEWAY_SOCKET_PATH);
  if (fd == -1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0) {
    // The failure is recorded but does not stop the caller, which still gets the descriptor,
    // possibly -1.
    ADD_FAILURE() << "no listener: " << std::strerror(errno);
  }
  return fd;
}

// A loopback TCP listener on a port the kernel picks, as a drop-in's
// ListenStream= would add; its port in `*port`.
int tcp_listener(in_port_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0, which asks the kernel to pick a free one. getsockname then
  // overwrites this structure with the address really bound, and that is where the port is read
  // from.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd == -1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no TCP listener: " << std::strerror(errno);
  }
  *port = address.sin_port;
  // The port stays in network byte order, ready to be put into another sockaddr_in without htons.
  return fd;
}

TEST_F(Gateway, ServesTheSocketItIsHandedAndLeavesItsFile) {
  start_daemon();
  harness::add_source("clock", CLOCK);
  // Here the test plays the service manager: it creates the socket and its file, and it must do so
  // before the gateway starts and is handed the descriptor.
  owned_fd listener{unix_listener()};
  harness::daemon_options options;
  options.handed_fd = listener.fd;
  auto& gateway = start_gateway(options);
  auto browser = harness::http_get("/clock");
  EXPECT_EQ(harness::read_head(browser).status, 200);
  EXPECT_EQ(gateway.stop(), harness::exit_status::code(0));
  struct stat status;
  EXPECT_EQ(lstat(harness::GATEWAY_SOCKET_PATH, &status), 0)
      << "the socket file belongs to the service manager";
}

TEST_F(Gateway, ServesAHandedTcpSocket) {
  start_daemon();
  harness::add_source("clock", CLOCK);
  in_port_t port = 0;
  owned_fd listener{tcp_listener(&port)};
  harness::daemon_options options;
  // launch_daemon is the general way to start a process, so the binary has to be named here.
  options.binary = harness::gateway_binary();
  options.handed_fd = listener.fd;
  auto& gateway = launch_daemon(options);
  // Waits for the gateway to settle before the browser connects, and shows its state if it does
  // not.
  ASSERT_TRUE(gateway.wait_idle()) << gateway.describe();
  owned_fd browser{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Copied as it is, since tcp_listener gives it in network byte order.
  address.sin_port = port;
  ASSERT_EQ(connect(browser.fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof address),
            0)
      << std::strerror(errno);
  const char request[] = "GET /clock HTTP/1.1\r\nHost: x\r\n\r\n";
  // The length leaves out the literal's terminator. MSG_NOSIGNAL turns a connection closed by the
  // gateway into a failed send, where SIGPIPE would end the whole test program.
  ASSERT_EQ(send(browser.fd, request, sizeof request - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof request - 1));
  std::string reply;
  EXPECT_TRUE(harness::wait_until([&] {
    char bytes[4096];
    // Does not block, so wait_until keeps control of the deadline. A try with no data, an error or
    // the end adds nothing, and the bytes gathered so far are searched again each time.
    ssize_t n = recv(browser.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) reply.append(bytes, static_cast<std::size_t>(n));
    // Looks across the border between head and body: the empty line with an event right behind it
    // shows that the head is complete and the stream has begun.
    return reply.find("\r\n\r\ndata: ") != std::string::npos;
  })) << reply;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

struct handover_case {
  std::string name;
  int type;  // of the AF_UNIX socket handed over as descriptor 3
  // The text of LISTEN_FDS and not a number, so that a case can give a malformed one.
  std::string listen_fds;
  std::string message;
};

void PrintTo(const handover_case& c, std::ostream* out) { *out << c.name; }

class GatewayHandover : public Gateway,
                        public ::testing::WithParamInterface<handover_case> {};

// No daemon is started: a bad handover must end the gateway at startup, with status 1. The whole
// of stderr is compared, so a second line would fail the test.
TEST_P(GatewayHandover, IsRefusedWithOneLine) {
  // Type -1: the gateway's listening socket, as its unit makes it.
  owned_fd handed{GetParam().type == -1
                      ? unix_listener()
                      : socket(AF_UNIX, GetParam().type | SOCK_CLOEXEC, 0)};
  harness::daemon_options options;
  options.binary = harness::gateway_binary();
  options.handed_fd = handed.fd;
  options.listen_fds = GetParam().listen_fds;
  auto& gateway = launch_daemon(options);
  EXPECT_EQ(gateway.wait_exit(), harness::exit_status::code(1));
  EXPECT_EQ(gateway.stderr_to_eof(), GetParam().message);
}

// In the first two cases the socket does not listen either, yet the message is about LISTEN_FDS,
// so the count is checked before the descriptors. fewer_than_said needs a proper listener as
// descriptor 3, since only then does the check get as far as 4, which was announced but not handed
// over.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayHandover,
    ::testing::Values(
        handover_case{"none", SOCK_STREAM, "0",
                      "LISTEN_FDS is `0': expected 1 to 16 listening stream "
                      "sockets from descriptor 3 on\n"},
        handover_case{"not_a_number", SOCK_STREAM, "1x",
                      "LISTEN_FDS is `1x': expected 1 to 16 listening stream "
                      "sockets from descriptor 3 on\n"},
        handover_case{"datagram", SOCK_DGRAM, "1",
                      "descriptor 3 handed over is a socket that is not a "
                      "stream socket: expected a listening stream socket "
                      "(AF_UNIX, AF_INET or AF_INET6)\n"},
        handover_case{"not_listening", SOCK_STREAM, "1",
                      "descriptor 3 handed over is a stream socket that does "
                      "not listen: expected a listening stream socket "
                      "(AF_UNIX, AF_INET or AF_INET6)\n"},
        handover_case{"fewer_than_said", -1, "2",
                      "descriptor 4 handed over is not open: expected a "
                      "listening stream socket (AF_UNIX, AF_INET or "
                      "AF_INET6)\n"}),
    harness::case_name());

}  // namespace
