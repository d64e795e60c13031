// What a request is, at and past the edges of the protocol: bytes a shell
// would not expect, NUL bytes, the 1023-byte limit, requests that arrive
// piece by piece or stall, and clients that leave before the reply. Each
// gets what the protocol says and leaves a daemon that serves the next
// client.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "daemon/intake.h"
#include "harness/harness.h"

namespace {

using namespace std::string_literals;
using harness::client;
using harness::deadline;
using harness::milliseconds;
using harness::request;
using harness::request_end;

// The protocol's request limit, copied on purpose rather than taken from
// the daemon's headers: a daemon that changed it by mistake fails here.
constexpr std::size_t REQUEST_MAX = 1023;

class Requests : public harness::daemon_test {
 protected:
  void expect_serving() {
    EXPECT_EQ(request("echo serving on").read_to_eof(), "serving on\n");
  }
};

// A command of exactly REQUEST_MAX bytes whose output shows how much of it
// the shell was given: any byte past it would be printed too.
const std::string FULL_COMMAND =
    "printf %s " + std::string(REQUEST_MAX - 10, 'x');
const std::string FULL_OUTPUT(REQUEST_MAX - 10, 'x');

// Every byte value but NUL and the single quote.
std::string every_byte() {
  std::string bytes;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '\'') bytes += static_cast<char>(byte);
  }
  return bytes;
}

struct shape_case {
  const char* name;
  std::string bytes;
  std::size_t piece;  // bytes per send, 0 for one send of everything
  request_end end;
  std::string output;
};
void PrintTo(const shape_case& c, std::ostream* out) { *out << c.name; }

const shape_case shape_cases[] = {
    {"binary_bytes", "printf '%s' '\x01\x1b\x7f\x80\xc3\x28\xfe\xff'", 0,
     request_end::HALF_CLOSE, "\x01\x1b\x7f\x80\xc3\x28\xfe\xff"},
    {"every_byte_value", "printf '%s' '" + every_byte() + "'", 0,
     request_end::HALF_CLOSE, every_byte()},
    {"nul_ends_the_command", "echo before\0echo after"s, 0,
     request_end::HALF_CLOSE, "before\n"},
    {"nul_first_leaves_the_empty_command", "\0echo after"s, 0,
     request_end::HALF_CLOSE, ""},
    {"empty", "", 0, request_end::HALF_CLOSE, ""},
    {"exactly_the_limit", FULL_COMMAND, 0, request_end::HALF_CLOSE,
     FULL_OUTPUT},
    {"exactly_the_limit_never_ended", FULL_COMMAND, 0, request_end::KEEP_OPEN,
     FULL_OUTPUT},
    {"one_byte_past_the_limit", FULL_COMMAND + "z", 0, request_end::HALF_CLOSE,
     FULL_OUTPUT},
    {"977_bytes_past_the_limit", FULL_COMMAND + std::string(977, 'y'), 0,
     request_end::HALF_CLOSE, FULL_OUTPUT},
    {"far_past_the_limit", FULL_COMMAND + std::string(64 * 1024, 'y'), 0,
     request_end::HALF_CLOSE, FULL_OUTPUT},
    {"past_the_limit_never_ended", FULL_COMMAND + std::string(977, 'y'), 0,
     request_end::KEEP_OPEN, FULL_OUTPUT},
    {"past_the_limit_in_pieces_never_ended", FULL_COMMAND + "zzzzz", 100,
     request_end::KEEP_OPEN, FULL_OUTPUT},
    {"a_byte_at_a_time", "echo slow", 1, request_end::HALF_CLOSE, "slow\n"},
};

class RequestShape : public Requests,
                     public ::testing::WithParamInterface<shape_case> {};

TEST_P(RequestShape, GetsTheProtocolsOutcomeAndTheDaemonServesOn) {
  const shape_case& shape = GetParam();
  start_daemon();
  client c = client::connect();
  if (shape.piece == 0) {
    c.send(shape.bytes);
  } else {
    c.send_slowly(shape.bytes, shape.piece, milliseconds(5));
  }
  c.end(shape.end);
  // A request cut at the limit leaves bytes unread, and closing a socket
  // with unread bytes resets the connection: an end all the same.
  EXPECT_EQ(c.read_to_eof(), shape.output);
  expect_serving();
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestShape,
                         ::testing::ValuesIn(shape_cases),
                         harness::case_name());

// Requests are read as they arrive, so one that is slow to end, or never
// ends, holds up no other client; one that has not ended when its time is
// up is dropped without running anything.
struct stall_case {
  const char* name;
  std::optional<std::string> first;  // none: connect and send nothing
  std::optional<std::string> rest;   // none: never ends
  std::string output;
};
void PrintTo(const stall_case& c, std::ostream* out) { *out << c.name; }

const stall_case stall_cases[] = {
    {"slow_request_is_served_when_it_ends", "echo sl", "ow", "slow\n"},
    {"silent_client_is_dropped_after_the_timeout", std::nullopt, std::nullopt,
     ""},
    {"partial_request_is_dropped_after_the_timeout", "echo never ran >&2",
     std::nullopt, ""},
};

class StalledRequest : public Requests,
                       public ::testing::WithParamInterface<stall_case> {};

TEST_P(StalledRequest, DelaysNobodyAndEndsAsTheProtocolSays) {
  const stall_case& stall = GetParam();
  auto& daemon = start_daemon();
  auto connected = std::chrono::steady_clock::now();
  client stalled = client::connect();
  if (stall.first) stalled.send(*stall.first);

  EXPECT_EQ(request("echo fast").read_to_eof(), "fast\n");
  EXPECT_FALSE(stalled.closed_now());

  if (stall.rest) {
    stalled.send(*stall.rest);
    stalled.half_close();
    EXPECT_EQ(stalled.read_to_eof(), stall.output);
    return;
  }
  deadline timeout(milliseconds(REQUEST_TIMEOUT_MS) + harness::WAIT_DEFAULT);
  EXPECT_EQ(stalled.read_to_eof(timeout), stall.output);
  // Not before its time: the daemon's clock starts after the connect.
  EXPECT_GE(std::chrono::steady_clock::now() - connected,
            milliseconds(REQUEST_TIMEOUT_MS));
  EXPECT_EQ(daemon.stderr_text(), "");
  EXPECT_TRUE(daemon.children().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, StalledRequest,
                         ::testing::ValuesIn(stall_cases),
                         harness::case_name());

// Closing with a zero linger time: the harshest way a client can leave.
void reset(client& c) {
  linger abortive{1, 0};
  ASSERT_EQ(
      setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  c.close();
}

enum class departure { CLOSE, RESET };

struct departure_case {
  const char* name;
  bool sends_request;
  departure how;
};
void PrintTo(const departure_case& c, std::ostream* out) { *out << c.name; }

const departure_case departure_cases[] = {
    {"closed_instead_of_half_closed", true, departure::CLOSE},
    {"reset_before_any_byte", false, departure::RESET},
    {"reset_after_the_request", true, departure::RESET},
};

class DepartureBeforeReply
    : public Requests,
      public ::testing::WithParamInterface<departure_case> {};

// A client that closes or resets instead of half-closing has still made
// its request: the command runs, and the client is dropped when the
// daemon writes to it.
TEST_P(DepartureBeforeReply, RequestSentSoFarIsRunAndTheDaemonServesOn) {
  const departure_case& c = GetParam();
  auto& daemon = start_daemon();
  client leaving = client::connect();
  if (c.sends_request) leaving.send("echo ran >&2; echo out");
  if (c.how == departure::RESET) {
    reset(leaving);
  } else {
    leaving.close();
  }
  if (c.sends_request) {
    EXPECT_TRUE(daemon.wait_stderr("ran\n")) << daemon.stderr_text();
  }
  expect_serving();
  EXPECT_EQ(daemon.stderr_text(), c.sends_request ? "ran\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Requests, DepartureBeforeReply,
                         ::testing::ValuesIn(departure_cases),
                         harness::case_name());

// The reset comes while output streams: the daemon's next write fails, it
// drops the client, and the stream, which had no other, ends with its
// command.
TEST_F(Requests, ResetWhileOutputStreamsEndsTheCommand) {
  auto& daemon = start_daemon();
  const std::size_t idle_fds = daemon.fd_count();
  client c = request("printf 'pre\\n\\n'; exec yes");
  EXPECT_EQ(c.read_until("\n\n"), "pre\n\n");
  EXPECT_EQ(c.read_exactly(4096).size(), 4096u);
  reset(c);

  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.descendants().empty() && daemon.fd_count() == idle_fds;
  })) << daemon.descendants().size()
      << " processes left under the daemon, " << daemon.fd_count()
      << " descriptors";
  expect_serving();
}

}  // namespace
