// The client side of the protocol.
#include "harness/client.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/spawn.h"

namespace harness {

namespace {

// A connected socket to `path`, or -1 with errno set.
int connect_socket(const char* path = DAEMON_SOCKET_PATH) {
  // Close-on-exec keeps this connection out of programs that the tests start later. An inherited
  // copy would hold it open, and the peer would not see its end when the client closes.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The zeroed address and the copy limit of one byte less than the field leave a terminating zero
  // in every case. A path longer than that is cut short rather than written past the field.
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int result;
  do {
    result =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // The callers read errno after this returns, and close() may overwrite it, so the reason of
    // the failed connect is kept across the close.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A busy reader's process: sends `command`, tells `ready_fd` once output
// past the preamble has come, and reads on until the connection ends.
[[noreturn]] void read_busily(const std::string& command, int ready_fd) {
  // This runs in a forked copy of the test process, so every way out is _exit with a code of its
  // own: no destructors or exit handlers of the test run twice. Only 0 counts as a good end in
  // busy_readers::wait_ended().
  int fd = connect_socket();
  if (fd == -1) _exit(2);
  std::string_view rest(command);
  while (!rest.empty()) {
    ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) _exit(3);
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  (void)shutdown(fd, SHUT_WR);
  static char buffer[1 << 16];
  std::size_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // The total counts from the start of the connection, not per read. With "P\n\n" arriving
      // alone it is 3 and nothing is told; the next byte of output makes it 4 and the parent hears
      // of it.
      total += static_cast<std::size_t>(got);
      // "P\n\n" and at least one byte after it.
      if (ready_fd != -1 && total > 3) {
        (void)!write(ready_fd, "r", 1);
        ::close(ready_fd);
        // Marks the message as sent, so that one reader writes exactly one byte. The constructor
        // of busy_readers counts bytes as readers and would otherwise count this one twice.
        ready_fd = -1;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as an end like an orderly close, because the daemon may drop the connection
    // with data still under way. Any other read error gives 4.
    _exit(got == 0 || errno == ECONNRESET ? 0 : 4);
  }
}

}  // namespace

client::~client() { close(); }

// Leaves all the work to the move assignment, which first closes what this object holds. That
// relies on a new client starting without a descriptor.
client::client(client&& other) noexcept { *this = std::move(other); }

client& client::operator=(client&& other) noexcept {
  if (this != &other) {
    close();
    // The source is left with -1, so its destructor closes nothing and the descriptor has one
    // owner at a time. Bytes already received but not yet taken move along in pending_.
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    eof_ = other.eof_;
    reset_ = other.reset_;
    write_closed_ = other.write_closed_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

client client::connect() { return connect_to(DAEMON_SOCKET_PATH); }

client client::connect_to(const std::string& path) {
  int fd = connect_socket(path.c_str());
  if (fd == -1) {
    // The test is marked as failed but goes on: the caller gets a client without a descriptor, on
    // which send() does nothing and fill() returns false at once. The errno value stays readable
    // in error_.
    client failed;
    failed.error_ = errno;
    ADD_FAILURE() << "connect " << path << ": " << std::strerror(failed.error_);
    return failed;
  }
  return client(fd);
}

// Tries a connection and gives it up at once. Unlike connect_to() it records no test failure, so a
// test can expect a refusal and compare the errno value; 0 means that the connection was accepted.
int client::connect_error() {
  int fd = connect_socket();
  if (fd == -1) return errno;
  ::close(fd);
  return 0;
}

void client::send(std::string_view bytes) {
  // A client that never connected, or was closed, is skipped silently. A failed connect has been
  // reported already, and a second failure would only hide the first.
  if (fd_ == -1) return;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection closed by the daemon into the error EPIPE.
    // Without it SIGPIPE would end the whole test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno) << " with "
                    << bytes.size() << " bytes left";
      return;
    }
    // A send may take only part of the data. If 4 of 10 bytes are taken, the next round offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Cuts the data into pieces and pauses between them, not after the last: 10 bytes with a piece of
// 4 go out as 4, 4 and 2 with two pauses. The piece must be at least 1, since a piece of 0 would
// never shorten the rest.
void client::send_slowly(std::string_view bytes, std::size_t piece,
                         milliseconds pause) {
  while (!bytes.empty()) {
    std::size_t n = std::min(piece, bytes.size());
    send(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (!bytes.empty()) std::this_thread::sleep_for(pause);
  }
}

// Ends the sending direction only, so that the daemon sees the end of the request while its output
// can still be read. The flag makes a second call do nothing, and requests_as() sets it for
// sockets that were shut down elsewhere.
void client::half_close() {
  if (fd_ != -1 && !write_closed_) {
    (void)shutdown(fd_, SHUT_WR);
    write_closed_ = true;
  }
}

// Can be called repeatedly, because the descriptor is forgotten once closed; the destructor and
// the move assignment depend on that. Bytes in pending_ are kept and can still be taken.
void client::close() {
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
}

void client::end(request_end how) {
  switch (how) {
    case request_end::HALF_CLOSE:
      half_close();
      break;
    case request_end::CLOSE:
      close();
      break;
    case request_end::KEEP_OPEN:
      break;
  }
}

// Waits for input once, then moves what is there into pending_. True means that more may come, not
// that something came: a timeout or an interrupted poll gives true as well. False means that the
// connection has ended or there is none, so the callers' loops must check their deadline
// themselves.
bool client::fill(int timeout_ms, std::size_t budget) {
  if (fd_ == -1 || eof_) return false;
  pollfd ready{fd_, POLLIN, 0};
  int n = poll(&ready, 1, timeout_ms);
  if (n <= 0) return true;
  char buffer[65536];
  for (std::size_t taken = 0;;) {
    // The budget is checked before each read, not within it, so a call may take up to one buffer
    // more than asked. A budget of 1 therefore means one successful read of up to 65536 bytes.
    if (taken >= budget) return true;
    // The descriptor itself is blocking, so MSG_DONTWAIT is what lets the loop stop once the
    // socket is empty instead of hanging past the caller's deadline.
    ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
      taken += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A reset is noted separately but reported as no failure, since a test may provoke it on
    // purpose. It ends the connection for the readers just like an orderly close.
    if (got < 0 && errno == ECONNRESET) reset_ = true;
    if (got < 0 && errno != ECONNRESET) {
      ADD_FAILURE() << "recv: " << std::strerror(errno);
    }
    eof_ = true;
    return false;
  }
}

// Removes up to n bytes from the front of pending_. When fewer are there, it returns those without
// complaint; callers that need the full number check it first.
std::string client::take(std::size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string client::read_to_eof(deadline limit) {
  while (fill(limit.poll_timeout(100)) && !limit.passed()) {
  }
  // A connection that ended, or never existed, is no failure here; only one still open at the
  // deadline is. The bytes received so far are returned in both cases.
  if (!eof_ && fd_ != -1) {
    ADD_FAILURE() << "the daemon did not close the connection within "
                  << limit.budget().count() << " ms; received "
                  << pending_.size() << " bytes: \"" << printable(pending_)
                  << "\"";
  }
  return take(pending_.size());
}

std::string client::read_exactly(std::size_t n, deadline limit) {
  // Bytes left over from an earlier read count first, so no wait happens when pending_ already
  // holds enough. Anything beyond n stays there for the next read.
  while (pending_.size() < n && fill(limit.poll_timeout(100)) &&
         !limit.passed()) {
  }
  if (pending_.size() < n) {
    ADD_FAILURE() << (eof_ ? "the connection ended" : "timed out") << " after "
                  << pending_.size() << " of " << n << " bytes: \""
                  << printable(pending_) << "\"";
  }
  return take(n);
}

std::string client::read_until(std::string_view marker, deadline limit) {
  // Starts with true so that pending_ is searched before any waiting. When the marker is missing
  // at the end, everything received is handed out and removed.
  for (bool more = true;; more = fill(limit.poll_timeout(100))) {
    // Looked at once more after the last fill: the marker may have come
    // with the end of the connection.
    auto at = pending_.find(marker);
    // The marker belongs to the result and the rest stays. With "P\n\n1\n" pending and the marker
    // "\n\n", it is found at 1, so 3 bytes are returned and "1\n" remains.
    if (at != std::string::npos) return take(at + marker.size());
    if (!more || limit.passed()) break;
  }
  ADD_FAILURE() << (eof_ ? "the connection ended" : "timed out") << " before \""
                << printable(marker) << "\"; received \"" << printable(pending_)
                << "\"";
  return take(pending_.size());
}

// Looks without waiting, and may move bytes into pending_ on the way. A close still behind unread
// data is noticed too, as long as fill() gets through that data within its default budget.
bool client::closed_now() {
  (void)fill(0);
  return eof_;
}

// Reads several connections side by side, since reading them one after another could leave the
// daemon blocked on a client that nobody reads. The results stand in the order of the clients, one
// string for each, also for those that failed or timed out.
std::vector<std::string> read_all_to_eof(const std::vector<client*>& clients,
                                         deadline limit) {
  std::vector<pollfd> ready;
  for (;;) {
    // The set is built anew each round so that ended connections drop out. They would stay
    // readable for good, and poll would return at once every time.
    ready.clear();
    for (client* c : clients) {
      if (c->fd_ != -1 && !c->eof_) ready.push_back({c->fd_, POLLIN, 0});
    }
    if (ready.empty() || limit.passed()) break;
    if (poll(ready.data(), ready.size(), limit.poll_timeout(100)) <= 0) {
      continue;
    }
    // One buffer from each in turn, so that every reader keeps up.
    for (client* c : clients) (void)c->fill(0, 1);
  }
  std::vector<std::string> received;
  for (client* c : clients) {
    if (!c->eof_ && c->fd_ != -1) {
      ADD_FAILURE() << "the daemon did not close a connection within "
                    << limit.budget().count() << " ms; it received "
                    << c->pending_.size() << " bytes";
    }
    received.push_back(c->take(c->pending_.size()));
  }
  return received;
}

handed_socket::handed_socket(mode_t mode) {
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failure in this constructor is not reported as a test failure: fd stays -1 and errno tells
  // why, so the caller has to check it.
  if (fd == -1) return;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Copies the terminating zero too, as sizeof of the constant includes it.
  std::memcpy(address.sun_path, DAEMON_SOCKET_PATH, sizeof DAEMON_SOCKET_PATH);
  // The order matters: bind creates the socket file, and only then can chmod find it. A mode of 0
  // leaves the permissions that the umask gave.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0 ||
      (mode != 0 && chmod(DAEMON_SOCKET_PATH, mode) != 0)) {
    int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
  }
}

// Closes the descriptor only. The socket file stays at its path until the directory is cleaned up.
handed_socket::~handed_socket() {
  if (fd != -1) ::close(fd);
}

// Connects, sends the whole text and ends the request in the chosen way. When the connection
// fails, the later steps do nothing and the returned client holds no descriptor.
client request(std::string_view text, request_end how) {
  client c = client::connect();
  c.send(text);
  c.end(how);
  return c;
}

// Starts one process for each reader and returns when all of them have output or the deadline has
// passed. Each reports with one byte over a shared pipe, so the number of bytes read is the number
// of readers that are ready.
busy_readers::busy_readers(int count, deadline limit) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  for (int i = 1; i <= count; ++i) {
    // The doubled backslashes leave \n for the shell's printf to turn into line ends. Reader 3
    // gets "P", an empty line and then an endless run of lines with 3.
    std::string command = "printf 'P\\n\\n'; exec yes " + std::to_string(i);
    pid_t pid = fork();
    if (pid == 0) {
      ::close(ready[0]);
      // Does not return, so the child never reaches the parent's bookkeeping below.
      read_busily(command, ready[1]);
    }
    if (pid == -1) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      break;
    }
    pids_.push_back(pid);
  }
  ::close(ready[1]);
  std::size_t told = 0;
  char buffer[64];
  while (told < pids_.size() && !limit.passed()) {
    pollfd readable{ready[0], POLLIN, 0};
    if (poll(&readable, 1, limit.poll_timeout(100)) <= 0) continue;
    ssize_t got = read(ready[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The parent has closed its own writing end, so 0 arrives once every reader has either
    // reported or died. Readers that fail early thus end the wait before the deadline.
    if (got <= 0) break;
    told += static_cast<std::size_t>(got);
  }
  ::close(ready[0]);
  if (told < pids_.size()) {
    ADD_FAILURE() << "only " << told << " of " << pids_.size()
                  << " busy readers received live output";
  }
}

// Kills the readers that are still listed. wait_ended() takes those that it has reaped off the
// list, so no signal goes to a number that may belong to another process by now.
busy_readers::~busy_readers() {
  for (pid_t pid : pids_) {
    (void)kill(pid, SIGKILL);
    (void)reap_child(pid);
  }
}

// True only if every reader ended with code 0 in time. One that is still running makes the result
// false and stays in pids_, for a later call or the destructor.
bool busy_readers::wait_ended(deadline limit) {
  bool all = true;
  std::vector<pid_t> running;
  for (pid_t pid : pids_) {
    exit_status status = reap_child(pid, limit);
    if (status.kind == exit_status::RUNNING) running.push_back(pid);
    if (status != exit_status::code(0)) all = false;
  }
  pids_ = running;
  return all;
}

// Runs `body` in a child with another identity and returns its string through a pipe. Changes that
// the body makes to variables are lost with the child, so the string is the only result. A failed
// switch of identity comes back as text in the same way.
std::string run_as(uid_t uid, gid_t gid,
                   const std::function<std::string()>& body, deadline limit) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) return "pipe2 failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(result[0]);
    std::string out;
    // The groups go first and the user last: once the process has given up root, it may no longer
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      out = std::string("cannot switch identity: ") + std::strerror(errno);
    } else {
      out = body();
    }
    std::string_view rest(out);
    while (!rest.empty()) {
      ssize_t n = write(result[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    _exit(0);
  }
  ::close(result[1]);
  std::string out;
  if (pid == -1) {
    ::close(result[0]);
    return "fork failed";
  }
  char buffer[4096];
  // Reads before reaping, because a child with more output than the pipe holds would block in
  // write and never exit. The child's exit closes the last writing end, and the read of 0 ends the
  // loop.
  while (!limit.passed()) {
    pollfd ready{result[0], POLLIN, 0};
    if (poll(&ready, 1, limit.poll_timeout(100)) <= 0) continue;
    ssize_t n = read(result[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(result[0]);
  if (reap_child(pid, limit).kind == exit_status::RUNNING) {
    (void)kill(pid, SIGKILL);
    (void)reap_child(pid);
    ADD_FAILURE() << "the process run as uid " << uid
                  << " did not finish in time";
  }
  return out;
}

namespace {

// Sends `fd` over the socket `channel` with one byte beside it.
bool send_descriptor(int channel, int fd) {
  // The byte lets the receiver tell a message from the end of the channel: recvmsg returns 1 for a
  // message and 0 once the sender is gone.
  char byte = 0;
  iovec io{&byte, 1};
  // CMSG_SPACE includes the padding that the buffer needs, while CMSG_LEN below is the length
  // without the trailing padding. The alignment is needed because the buffer is accessed as a
  // cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

// The descriptor of the next message on `channel`, or -1 at its end.
int receive_descriptor(int channel, deadline limit) {
  while (!limit.passed()) {
    pollfd ready{channel, POLLIN, 0};
    if (poll(&ready, 1, limit.poll_timeout(100)) <= 0) continue;
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The received descriptor is a new one in this process and belongs to the caller. The flag
    // sets close-on-exec on arrival, with no moment in which a started program could inherit it.
    ssize_t got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
  }
  return -1;
}

}  // namespace

// Lets a child with the given identity make the connections and hands the sockets back, because
// the daemon sees the credentials that held at connect. The test process keeps its own identity
// and reads the answers. On failure the clients that arrived are still returned.
std::vector<client> requests_as(uid_t uid, gid_t gid, std::string_view text,
                                std::size_t count, deadline limit) {
  std::vector<client> clients;
  int channel[2];
  // SOCK_SEQPACKET keeps the messages apart, so each receive yields one byte and one descriptor.
  // On a stream several bytes could arrive together.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return clients;
  }
  pid_t pid = fork();
  if (pid == 0) {
    ::close(channel[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(1);
    }
    // Plain calls, no GoogleTest: its assertions would be lost here. A
    // send that fails (the daemon refused the connection) is no failure.
    for (std::size_t i = 0; i < count; ++i) {
      int fd = connect_socket();
      if (fd == -1) _exit(2);
      (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      (void)shutdown(fd, SHUT_WR);
      // A descriptor under way keeps its socket open, so the child may close its copy right after
      // sending, even if the parent has not received it yet.
      if (!send_descriptor(channel[1], fd)) _exit(3);
      ::close(fd);
    }
    _exit(0);
  }
  ::close(channel[1]);
  if (pid == -1) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(channel[0]);
    return clients;
  }
  clients.reserve(count);
  while (clients.size() < count) {
    int fd = receive_descriptor(channel[0], limit);
    if (fd == -1) break;
    client c(fd);
    // The child has already shut down the sending side, and that applies to the socket itself, not
    // just to the child's descriptor.
    c.write_closed_ = true;
    clients.push_back(std::move(c));
  }
  ::close(channel[0]);
  exit_status status = reap_child(pid, limit);
  if (status != exit_status::code(0) || clients.size() != count) {
    if (status.kind == exit_status::RUNNING) kill_and_reap(pid);
    ADD_FAILURE() << "the requests as uid " << uid << " came back "
                  << clients.size() << " of " << count;
  }
  return clients;
}

}  // namespace harness
