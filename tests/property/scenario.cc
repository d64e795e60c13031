// Plays fan-out scenarios against the daemon's stream code and checks every
// subscriber against the model (see scenario.h).
#include "scenario.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness/process.h"
#include "harness/test_stream.h"
#include "model.h"
#include "stream/fanout.h"

namespace fanout_scenario {
namespace {

// The pipe's capacity, raised so that it can hold more than a read takes,
// and the most the test keeps unread in it, well inside that, so that a
// write into the non-blocking write end seldom falls short.
constexpr int PIPE_CAPACITY = 256 * 1024;
constexpr std::size_t PIPE_LIMIT = 192 * 1024;
static_assert(PIPE_LIMIT > 2 * READ_CHUNK);
// Socket send buffers; the kernel clamps both to its own bounds. A roomy
// buffer holds the largest preamble a scenario can make.
constexpr int ROOMY_SNDBUF = 1 << 20;
constexpr int TIGHT_SNDBUF = 1;
// The second stream, beside the scenario's own: more roomy subscribers than
// a turn's slice, so that its reads take turns too and the two streams'
// turns interleave, and an event written at every readiness report until
// its output reaches SIDE_OUTPUT, which every subscriber's buffer holds.
constexpr std::size_t SIDE_SUBSCRIBERS = TURN_SLICE + 2;
constexpr std::size_t SIDE_EVENT = 3000;
constexpr std::size_t SIDE_OUTPUT = 128 * 1024;
static_assert(SIDE_OUTPUT + SIDE_EVENT < std::size_t{ROOMY_SNDBUF});

const char* client_name(client who) {
  switch (who) {
    case client::roomy:
      return "roomy";
    case client::tight:
      return "tight";
    case client::stalled:
      return "stalled";
  }
  return "?";
}

struct tracked {
  client who = client::roomy;
  int daemon_fd = -1;  // the socket end handed to the daemon
  int peer = -1;       // the client's end; -1 once closed
  std::size_t attached_at = 0;
  std::string received;
  bool left = false;           // the client closed its end
  bool removed = false;        // no longer on the stream's list
  bool listed_at_eof = false;  // on the list when end of file was read
};

class player {
 public:
  std::string run(const std::vector<step>& steps);

 private:
  std::size_t pending() const { return written_.size() - consumed_; }
  bool fail(const std::string& what);
  bool drain(tracked& sub);
  void attach(client who, bool gone);
  void write(std::string_view bytes);
  void read_once();
  void open_side();
  void report_side();
  void finish_side();
  bool parked() const { return alive_ && pipe_.stream->turn_len != 0; }
  bool listed() const;
  void leave(std::size_t index);
  void hangup();
  void end_output();
  void observe();
  void removed(std::size_t index);
  void verify();
  void clean_up();

  harness::pipe_stream pipe_;
  harness::pipe_stream side_;
  bool side_alive_ = false;
  std::string side_written_;
  std::vector<int> side_peers_;
  bool alive_ = false;
  bool ended_ = false;  // end of file was read
  std::size_t step_ = 0;
  std::string written_;
  std::size_t consumed_ = 0;  // bytes of `written_` the stream has read
  std::vector<tracked> subs_;
  std::vector<int> daemon_fds_;  // every descriptor handed to the daemon
  std::string failure_;
};

bool player::fail(const std::string& what) {
  if (failure_.empty()) {
    failure_ = "step " + std::to_string(step_) + ": " + what;
  }
  return false;
}

// Reads what the client has been sent. Returns true at end of file.
bool player::drain(tracked& sub) {
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(sub.peer, buf, sizeof buf);
    if (r > 0) {
      sub.received.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN) fail(std::string("client read: ") + strerror(errno));
      return false;
    }
  }
}

void player::attach(client who, bool gone) {
  if (!alive_ || subs_.size() >= MAX_SUBSCRIBERS) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                 ends) != 0) {
    fail(std::string("socketpair: ") + strerror(errno));
    return;
  }
  const int sndbuf = who == client::roomy ? ROOMY_SNDBUF : TIGHT_SNDBUF;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  tracked sub;
  sub.who = who;
  sub.daemon_fd = ends[0];
  sub.peer = ends[1];
  sub.attached_at = consumed_;
  if (gone) {
    close(sub.peer);
    sub.peer = -1;
    sub.left = true;
  }
  subs_.push_back(std::move(sub));
  daemon_fds_.push_back(ends[0]);

  harness::attach_subscriber(pipe_.stream, ends[0]);
  alive_ = listed();
  if (!alive_) fail("a join ended its stream");
  observe();
}

void player::write(std::string_view bytes) {
  bytes = bytes.substr(0, MAX_OUTPUT - written_.size());
  while (alive_ && !bytes.empty() && failure_.empty()) {
    if (pending() >= PIPE_LIMIT) {
      read_once();
      continue;
    }
    const std::size_t room = PIPE_LIMIT - pending();
    const std::string_view piece = bytes.substr(0, room);
    const ssize_t r = ::write(pipe_.write_fd, piece.data(), piece.size());
    if (r > 0) {
      const auto n = static_cast<std::size_t>(r);
      written_ += piece.substr(0, n);
      bytes.remove_prefix(n);
      continue;
    }
    // The pipe keeps its bytes in pages and starts a new one for a write
    // that does not fit the last, so small writes can fill it well below
    // PIPE_LIMIT bytes: the rest goes after a read.
    if (r == -1 && errno == EAGAIN && pending() > 0) {
      read_once();
      continue;
    }
    fail(std::string("write into the pipe: ") + strerror(errno));
    return;
  }
}

// Whether the scenario's stream is listed: at the head of `streams`, as it
// is newer than the second stream, which is all that may follow it.
bool player::listed() const {
  command_stream* rest = streams;
  bool found = rest == pipe_.stream;
  if (found) rest = rest->next;
  if (rest != (side_alive_ ? side_.stream : nullptr)) {
    return false;
  }
  return found;
}

// One turn of the loop: the second stream's report, the scenario's stream's
// report (unless a read of its own waits for a turn), and one turn.
void player::read_once() {
  if (!alive_) return;
  report_side();
  // Whether a read of this stream ended at this turn, or may have.
  const bool served = parked() || pending() > 0;
  if (!parked() && pending() > 0) {
    const std::size_t before = pending();
    stream_on_readable(pipe_.stream);
    alive_ = listed();
    if (!alive_ && streams != (side_alive_ ? side_.stream : nullptr)) {
      fail("`streams` holds an unknown stream");
    }
    int left_in_pipe = 0;
    if (ioctl(pipe_.write_fd, FIONREAD, &left_in_pipe) != 0) {
      fail(std::string("FIONREAD: ") + strerror(errno));
      return;
    }
    const std::size_t now =
        written_.size() - static_cast<std::size_t>(left_in_pipe);
    const std::size_t want = std::min(before, READ_CHUNK);
    if (now - consumed_ != want) {
      fail("one readiness report read " + std::to_string(now - consumed_) +
           " bytes with " + std::to_string(before) + " in the pipe");
    }
    consumed_ = now;
  }
  take_turn();
  alive_ = listed();
  // A stream may be left without subscribers by hang-ups and failed
  // joins, but the service pass that ends a read ends it then.
  if (served && alive_ && !parked() && pipe_.stream->subscribers == nullptr) {
    fail("a stream without subscribers survived a read");
  }
  observe();
}

// Opens the second stream, before the scenario's own, with its subscribers.
void player::open_side() {
  if (!harness::open_pipe_stream("second stream", &side_)) {
    fail(std::string("cannot make the second stream: ") + strerror(errno));
    return;
  }
  side_alive_ = true;
  daemon_fds_.push_back(side_.stream->fd);
  for (std::size_t i = 0; i < SIDE_SUBSCRIBERS; ++i) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                   ends) != 0) {
      fail(std::string("socketpair: ") + strerror(errno));
      return;
    }
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &ROOMY_SNDBUF,
               sizeof ROOMY_SNDBUF);
    daemon_fds_.push_back(ends[0]);
    side_peers_.push_back(ends[1]);
    harness::attach_subscriber(side_.stream, ends[0]);
  }
}

// The second stream's command writes its next event once the last has been
// read, and its pipe is reported unless a read of its waits for a turn.
void player::report_side() {
  if (!side_alive_ || side_.stream->turn_len != 0) return;
  int unread = 0;
  if (ioctl(side_.write_fd, FIONREAD, &unread) != 0) {
    fail(std::string("FIONREAD: ") + strerror(errno));
    return;
  }
  if (unread == 0 && side_written_.size() < SIDE_OUTPUT) {
    std::string event = side_written_.empty() ? "second stream\n" : "";
    event += std::to_string(side_written_.size()) + ":";
    event.resize(SIDE_EVENT - 2, 'b');
    event += "\n\n";
    if (::write(side_.write_fd, event.data(), event.size()) !=
        static_cast<ssize_t>(event.size())) {
      fail(std::string("write into the second pipe: ") + strerror(errno));
      return;
    }
    side_written_ += event;
    unread = 1;
  }
  if (unread > 0) stream_on_readable(side_.stream);
}

// Once the scenario's stream is gone the second one's output ends: each of
// its subscribers has had every byte, whatever turns the two took.
void player::finish_side() {
  if (!side_alive_) return;
  while (side_.stream->turn_len != 0) take_turn();
  report_side();
  while (side_.stream->turn_len != 0) take_turn();
  close(side_.write_fd);
  side_.write_fd = -1;
  stream_on_readable(side_.stream);
  side_alive_ = streams == side_.stream;
  if (side_alive_) {
    fail("the second stream outlived the end of its output");
    return;
  }
  for (std::size_t i = 0; i < side_peers_.size(); ++i) {
    tracked peer;
    peer.peer = side_peers_[i];
    if (!drain(peer)) fail("a subscriber of the second stream is still open");
    if (peer.received != side_written_) {
      fail("subscriber " + std::to_string(i) + " of the second stream: " +
           harness::first_difference(peer.received, side_written_));
    }
  }
}

void player::hangup() {
  if (!alive_) return;
  stream_on_hangup();
  if (!listed()) fail("a hang-up ended its stream");
  observe();
}

void player::leave(std::size_t index) {
  if (subs_.empty()) return;
  tracked& sub = subs_[index % subs_.size()];
  if (sub.left || sub.removed) return;
  drain(sub);
  close(sub.peer);
  sub.peer = -1;
  sub.left = true;
}

void player::end_output() {
  while (alive_ && (pending() > 0 || parked()) && failure_.empty()) {
    read_once();
  }
  if (!alive_ || !failure_.empty()) return;
  for (tracked& sub : subs_) sub.listed_at_eof = !sub.removed;
  close(pipe_.write_fd);
  pipe_.write_fd = -1;
  stream_on_readable(pipe_.stream);
  // Behind the second stream's pending read the end waits its turn.
  while (listed() && pipe_.stream->output_ended && turns_waiting()) {
    take_turn();
  }
  ended_ = true;
  alive_ = listed();
  if (alive_) {
    fail("the stream outlived the end of its output");
    stream_destroy(pipe_.stream);
    alive_ = false;
  } else if (streams != (side_alive_ ? side_.stream : nullptr)) {
    fail("`streams` holds an unknown stream");
  }
  observe();
}

// After every step: the stream's list against what the test attached, and
// each client's bytes read as they arrive.
void player::observe() {
  if (!alive_) {
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      if (!subs_[i].removed) removed(i);
    }
    return;
  }
  command_stream* stream = pipe_.stream;
  if (stream->prev != nullptr ||
      stream->next != (side_alive_ ? side_.stream : nullptr)) {
    fail("the scenario's stream has unknown neighbours in `streams`");
    return;
  }
  std::vector<bool> listed(subs_.size(), false);
  std::size_t count = 0;
  std::size_t waiting = 0;
  const subscriber* newer = nullptr;
  for (const subscriber* s = stream->subscribers; s != nullptr; s = s->next) {
    if (++count > subs_.size()) {
      fail("the subscriber list is longer than the subscribers attached");
      return;
    }
    if (s->prev != newer || s->stream != stream) {
      fail("subscriber links are broken at descriptor " +
           std::to_string(s->fd));
      return;
    }
    newer = s;
    waiting += s->state == SUB_NEW || s->state == SUB_PRIMED;
    std::size_t i = 0;
    while (i < subs_.size() &&
           (subs_[i].removed || listed[i] || subs_[i].daemon_fd != s->fd)) {
      ++i;
    }
    if (i == subs_.size()) {
      fail("the subscriber list holds an unknown descriptor " +
           std::to_string(s->fd));
      return;
    }
    listed[i] = true;
  }
  if (waiting != stream->waiting) {
    fail(std::to_string(waiting) + " subscribers wait but the stream counts " +
         std::to_string(stream->waiting));
  }
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    tracked& sub = subs_[i];
    if (sub.removed) continue;
    if (!listed[i]) {
      removed(i);
    } else if (!sub.left && sub.who != client::stalled && drain(sub)) {
      fail("subscriber " + std::to_string(i) +
           " is listed but its client sees end of file");
    }
  }
}

// Subscriber `index` has left the list (or its stream is gone): its client
// reads the rest of what was sent and must then see end of file.
void player::removed(std::size_t index) {
  tracked& sub = subs_[index];
  sub.removed = true;
  if (sub.left) return;
  if (sub.who == client::roomy && !ended_) {
    fail("roomy subscriber " + std::to_string(index) + " (attached at " +
         std::to_string(sub.attached_at) + ") was dropped at output byte " +
         std::to_string(consumed_));
  }
  if (!drain(sub)) {
    fail("subscriber " + std::to_string(index) +
         " was removed but its socket is still open");
  }
  close(sub.peer);
  sub.peer = -1;
}

void player::verify() {
  const bool has_boundary =
      fanout_model::next_boundary(written_, 0) != std::string_view::npos;
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    const tracked& sub = subs_[i];
    const std::string want =
        fanout_model::expected_delivery(written_, sub.attached_at);
    const std::string label = "subscriber " + std::to_string(i) + " (" +
                              client_name(sub.who) +
                              (sub.left ? ", left" : "") + ", attached at " +
                              std::to_string(sub.attached_at) + "): ";
    // Intact until the end: a roomy client, or one that was still listed
    // when end of file came and so had taken every write; except a client
    // of a stream without a boundary, whose whole preamble is written only
    // then and may not fit.
    const bool whole =
        ended_ && !sub.left &&
        (sub.who == client::roomy || (sub.listed_at_eof && has_boundary));
    if (whole ? sub.received != want
              : !fanout_model::is_prefix(sub.received, want)) {
      fail(label + (whole ? "" : "not a prefix: ") +
           harness::first_difference(sub.received, want));
      return;
    }
  }
}

void player::clean_up() {
  if (alive_) {
    stream_destroy(pipe_.stream);
    alive_ = false;
  }
  if (side_alive_) {
    stream_destroy(side_.stream);
    side_alive_ = false;
  }
  if (pipe_.write_fd >= 0) close(pipe_.write_fd);
  pipe_.write_fd = -1;
  if (side_.write_fd >= 0) close(side_.write_fd);
  side_.write_fd = -1;
  for (int& peer : side_peers_) {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  for (tracked& sub : subs_) {
    if (sub.peer >= 0) close(sub.peer);
    sub.peer = -1;
  }
  // Nothing else opens descriptors meanwhile, so any number handed to the
  // daemon that is open now is one the daemon kept.
  for (const int fd : daemon_fds_) {
    if (fcntl(fd, F_GETFD) != -1) {
      fail("descriptor " + std::to_string(fd) +
           " handed to the daemon is still open");
      close(fd);
    }
  }
}

std::string player::run(const std::vector<step>& steps) {
  if (streams != nullptr) return "another stream is already listed";
  open_side();
  if (!failure_.empty() ||
      !harness::open_pipe_stream("fanout scenario", &pipe_)) {
    if (failure_.empty()) {
      fail(std::string("cannot make a stream: ") + strerror(errno));
    }
    clean_up();
    return failure_;
  }
  alive_ = true;
  daemon_fds_.push_back(pipe_.stream->fd);
  if (fcntl(pipe_.write_fd, F_SETPIPE_SZ, PIPE_CAPACITY) < PIPE_CAPACITY) {
    fail(std::string("F_SETPIPE_SZ: ") + strerror(errno));
    clean_up();
    return failure_;
  }

  std::size_t first = 0;
  if (!steps.empty() && steps[0].kind == step_kind::attach) {
    attach(steps[0].who, steps[0].gone);
    first = 1;
  } else {
    attach(client::roomy, false);
  }
  for (std::size_t i = first; i < steps.size() && failure_.empty(); ++i) {
    step_ = i;
    const step& s = steps[i];
    switch (s.kind) {
      case step_kind::write:
        write(s.bytes);
        break;
      case step_kind::read:
        read_once();
        break;
      case step_kind::attach:
        attach(s.who, s.gone);
        break;
      case step_kind::leave:
        leave(s.index);
        observe();
        break;
      case step_kind::hangup:
        hangup();
        break;
      case step_kind::drain:
        if (!subs_.empty()) {
          tracked& sub = subs_[s.index % subs_.size()];
          if (sub.peer >= 0 && !sub.removed) drain(sub);
        }
        break;
    }
  }
  step_ = steps.size();
  if (failure_.empty()) end_output();
  if (failure_.empty()) finish_side();
  if (failure_.empty()) verify();
  clean_up();
  return failure_;
}

}  // namespace

std::string play(const std::vector<step>& steps) {
  player p;
  return p.run(steps);
}

std::string describe(const std::vector<step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    out += "  " + std::to_string(i) + ": ";
    switch (s.kind) {
      case step_kind::write:
        out += "write " + std::to_string(s.bytes.size()) + " \"" +
               harness::printable(s.bytes, 80) + "\"";
        break;
      case step_kind::read:
        out += "read";
        break;
      case step_kind::attach:
        out += std::string("attach ") + client_name(s.who) +
               (s.gone ? " (client already gone)" : "");
        break;
      case step_kind::leave:
        out += "leave " + std::to_string(s.index);
        break;
      case step_kind::drain:
        out += "drain " + std::to_string(s.index);
        break;
      case step_kind::hangup:
        out += "hangup";
        break;
    }
    out += '\n';
  }
  return out;
}

}  // namespace fanout_scenario
