// The unit tests' stream without a process.
#include "stream_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "harness/test_stream.h"
#include "stream/fanout.h"

namespace {

// Drives a stream by hand: bytes go into a pipe and the read handler is called directly, so the
// test decides when each read happens. Subscribers are socketpairs, and one index selects the same
// subscriber in all four vectors. The stream may end during any of these calls, so its pointer is
// looked up in the global list before use. Failed system calls become exceptions carrying the
// errno text.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

}  // namespace

stream_fixture::stream_fixture() {
  check(harness::prepare_stream_process(), "epoll_create1");
  harness::pipe_stream made;
  check(harness::open_pipe_stream("test command", &made), "open_stream");
  stream_ = made.stream;
  write_fd_ = made.write_fd;
}

stream_fixture::~stream_fixture() {
  if (stream() != nullptr) stream_destroy(stream_);
  if (write_fd_ >= 0) close(write_fd_);
  // Peers that departed are -1 and already closed.
  for (int fd : peers_) {
    if (fd >= 0) close(fd);
  }
  // A test may hold several streams; the last one out closes the instance.
  if (streams == nullptr) {
    close(epoll_fd);
    epoll_fd = -1;
  }
}

command_stream* stream_fixture::stream() const {
  // Compares addresses without reading through stream_, which may dangle once the stream has
  // ended.
  for (command_stream* s = streams; s != nullptr; s = s->next) {
    if (s == stream_) return s;
  }
  return nullptr;
}

std::size_t stream_fixture::subscriber_count() const {
  std::size_t count = 0;
  if (stream() == nullptr) return 0;
  for (subscriber* s = stream_->subscribers; s != nullptr; s = s->next) ++count;
  return count;
}

void stream_fixture::feed(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = std::min(bytes.size() - done, READ_CHUNK);
    check(write(write_fd_, bytes.data() + done, piece) ==
              static_cast<ssize_t>(piece),
          "write");
    done += piece;
    // Reached only with bytes still to deliver; a stream that ends on the last piece lets feed
    // return normally.
    if (stream() == nullptr) throw std::runtime_error("stream is gone");
    stream_on_readable(stream_);
    // As the loop does when nothing else is ready.
    while (turns_waiting()) take_turn();
  }
}

void stream_fixture::feed_one_turn(const std::string& bytes) {
  check(write(write_fd_, bytes.data(), bytes.size()) ==
            static_cast<ssize_t>(bytes.size()),
        "write");
  stream_on_readable(stream_);
}

void stream_fixture::end_output() {
  close(write_fd_);
  // Keeps the destructor from closing the descriptor again.
  write_fd_ = -1;
  if (stream() != nullptr) stream_on_readable(stream_);
}

std::size_t stream_fixture::attach(int send_buffer) {
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0,
        "socketpair");
  check(fcntl(pair[0], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  // Lets received() stop when the socket is empty instead of blocking the test.
  check(fcntl(pair[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  if (send_buffer > 0) {
    check(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &send_buffer,
                     sizeof send_buffer) == 0,
          "setsockopt");
  }
  daemon_ends_.push_back(pair[0]);
  peers_.push_back(pair[1]);
  got_.emplace_back();
  eof_.push_back(false);
  harness::attach_subscriber(stream_, pair[0]);
  return peers_.size() - 1;
}

void stream_fixture::depart(std::size_t index) {
  close(peers_[index]);
  // Stops further reads of this peer; what it received earlier stays in got_.
  peers_[index] = -1;
}

void stream_fixture::half_close(std::size_t index) {
  check(shutdown(peers_[index], SHUT_WR) == 0, "shutdown");
}

void stream_fixture::hangups() { stream_on_hangup(); }

bool stream_fixture::held(std::size_t index) const {
  // Nothing else opens a descriptor meanwhile, so an open number is the
  // daemon's end still.
  return fcntl(daemon_ends_[index], F_GETFD) != -1;
}

std::string stream_fixture::received(std::size_t index) {
  char buffer[65536];
  while (peers_[index] >= 0 && !eof_[index]) {
    ssize_t n = read(peers_[index], buffer, sizeof buffer);
    if (n > 0) {
      got_[index].append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof_[index] = true;
    } else {
      // Nothing more to read for now; a later call resumes and returns the whole text again.
      break;
    }
  }
  return got_[index];
}

bool stream_fixture::closed(std::size_t index) {
  // The end of the connection shows only by reading up to it, so pending bytes are drained first.
  received(index);
  return eof_[index];
}
