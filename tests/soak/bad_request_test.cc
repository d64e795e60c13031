// Requests at and past the edges of the protocol: bytes a shell would not
// expect, NUL bytes, the 1023-byte limit, requests that arrive piece by
// piece, and clients that reset their connection. Each gets what the
// protocol says and leaves a daemon that serves the next client.
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <string>

#include "daemon/intake.h"
#include "harness/harness.h"
#include "soak_support.h"

namespace {

using namespace std::string_literals;
using harness::client;
using harness::milliseconds;
using harness::request;
using harness::request_end;

class BadRequest : public harness::daemon_test {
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
    {"far_past_the_limit", FULL_COMMAND + std::string(64 * 1024, 'y'), 0,
     request_end::HALF_CLOSE, FULL_OUTPUT},
    {"past_the_limit_in_pieces_never_ended", FULL_COMMAND + "zzzzz", 100,
     request_end::KEEP_OPEN, FULL_OUTPUT},
    {"a_byte_at_a_time", "echo slow", 1, request_end::HALF_CLOSE, "slow\n"},
};

class RequestShape : public BadRequest,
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

INSTANTIATE_TEST_SUITE_P(Soak, RequestShape, ::testing::ValuesIn(shape_cases),
                         soak::case_name());

// Closing with a zero linger time: the harshest way a client can leave.
void reset(client& c) {
  linger abortive{1, 0};
  ASSERT_EQ(
      setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  c.close();
}

struct reset_case {
  const char* name;
  bool sends_request;
};
void PrintTo(const reset_case& c, std::ostream* out) { *out << c.name; }

const reset_case reset_cases[] = {
    {"before_any_byte", false},
    {"after_the_request", true},
};

class ResetBeforeReply : public BadRequest,
                         public ::testing::WithParamInterface<reset_case> {};

// A client that resets instead of half-closing has still made its request:
// the command runs, and the client is dropped when the daemon writes to it.
TEST_P(ResetBeforeReply, RequestSentSoFarIsRunAndTheDaemonServesOn) {
  start_daemon();
  const std::string marker = harness::scratch_path("ran");
  client c = client::connect();
  if (GetParam().sends_request) c.send("echo ran >" + marker + "; echo out");
  reset(c);

  if (GetParam().sends_request) {
    ASSERT_TRUE(harness::wait_until([&] {
      std::ifstream in(marker);
      return std::string(std::istreambuf_iterator<char>(in), {}) == "ran\n";
    }));
  }
  expect_serving();
}

INSTANTIATE_TEST_SUITE_P(Soak, ResetBeforeReply,
                         ::testing::ValuesIn(reset_cases), soak::case_name());

// The reset comes while output streams: the daemon's next write fails, it
// drops the client, and the stream, which had no other, ends with its
// command.
TEST_F(BadRequest, ResetWhileOutputStreamsEndsTheCommand) {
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

// Requests are read as they arrive, so one that is slow to end holds up
// no other client.
TEST_F(BadRequest, SlowRequestDelaysNobody) {
  start_daemon();
  client slow = client::connect();
  slow.send("echo sl");
  EXPECT_EQ(request("echo fast").read_to_eof(), "fast\n");
  slow.send("ow");
  slow.half_close();
  EXPECT_EQ(slow.read_to_eof(), "slow\n");
}

}  // namespace
