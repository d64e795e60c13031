// A client of the daemon: connect, send a request and end it one way or
// another, and read what comes back, every read with a deadline.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/timing.h"

namespace harness {

// How a request ends once its bytes are sent.
enum class request_end {
  HALF_CLOSE,  // shutdown(SHUT_WR): the protocol's way
  CLOSE,       // close the socket instead of half-closing
  KEEP_OPEN,   // neither: the request never ends from the client's side
};

class client {
 public:
  // Not connected; connect() makes one that is.
  client() = default;
  ~client();
  client(client&& other) noexcept;
  client& operator=(client&& other) noexcept;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Connects to the daemon's socket path; a failure is recorded in the
  // test and left in error().
  static client connect();
  // Connects to another socket at `path` (the gateway's), the same way.
  static client connect_to(const std::string& path);
  // The errno of a connection attempt, 0 when it succeeded (it is then
  // closed at once).
  static int connect_error();

  bool connected() const { return fd_ != -1; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  // Sends all of `bytes` (a failure is recorded in the test).
  void send(std::string_view bytes);
  // Sends `bytes` one piece of `piece` bytes at a time, `pause` apart.
  void send_slowly(std::string_view bytes, std::size_t piece,
                   milliseconds pause);
  void half_close();
  void close();
  void end(request_end how);

  // Reads until the daemon closes the connection, and returns what came
  // since the last read. A deadline that passes first is recorded in the
  // test. A reset (the daemon closed with part of the request unread) is
  // an end like end of file.
  std::string read_to_eof(deadline limit = deadline());
  // Reads exactly `n` bytes; an end before that is recorded in the test.
  std::string read_exactly(std::size_t n, deadline limit = deadline());
  // Reads through the first occurrence of `marker`, and returns it all.
  std::string read_until(std::string_view marker, deadline limit = deadline());
  // Whether the connection has ended, without waiting: what has arrived is
  // kept for the next read.
  bool closed_now();
  // Whether the end came as a reset rather than end of file.
  bool was_reset() const { return reset_; }

 private:
  friend std::vector<std::string> read_all_to_eof(
      const std::vector<client*>& clients, deadline limit);
  friend std::vector<client> requests_as(uid_t uid, gid_t gid,
                                         std::string_view text,
                                         std::size_t count, deadline limit);
  explicit client(int fd) : fd_(fd) {}
  // Reads what is there into `pending_`, waiting up to `timeout_ms`, and
  // at most about `budget` bytes, so that reading one busy connection
  // cannot starve another. Returns false once the connection has ended.
  bool fill(int timeout_ms, std::size_t budget = 1 << 20);
  std::string take(std::size_t n);

  int fd_ = -1;
  int error_ = 0;
  bool eof_ = false;
  bool reset_ = false;
  bool write_closed_ = false;
  std::string pending_;
};

// A listening socket at the daemon's path, as the service manager makes it
// and hands it over; the file gets `mode` when it is not 0 (the umask's
// otherwise). `fd` is -1, with errno set, when it could not be made.
struct handed_socket {
  explicit handed_socket(mode_t mode = 0);
  ~handed_socket();
  handed_socket(const handed_socket&) = delete;
  handed_socket& operator=(const handed_socket&) = delete;
  int fd = -1;
};

// Connects, sends `text` and ends the request as `how` says.
client request(std::string_view text,
               request_end how = request_end::HALF_CLOSE);

// Makes `count` requests of `text` one after another, each half-closed,
// from a child process running as `uid` and `gid`, so that the daemon
// sees that uid as their peer; the child hands the connections over and
// exits. Needs sandbox::can_switch_uid(). A request the daemon has closed
// before it was sent still comes back, to be read as closed.
std::vector<client> requests_as(uid_t uid, gid_t gid, std::string_view text,
                                std::size_t count, deadline limit = deadline());

// Reads all `clients` until each has ended, side by side, so that none
// falls behind while another is read; returns what each received.
std::vector<std::string> read_all_to_eof(const std::vector<client*>& clients,
                                         deadline limit = deadline());

// Readers that keep the daemon busy. Each, in a process of its own,
// requests `printf 'P\n\n'; exec yes N` (N its number, so that every one
// has a stream of its own) and reads it as fast as it comes until the
// daemon closes the connection: some stream then has output ready at every
// moment, while the test goes on with something else.
class busy_readers {
 public:
  // Starts `count` readers and returns once each receives live output; one
  // that does not by `limit` is recorded in the test.
  explicit busy_readers(int count, deadline limit = deadline());
  // Kills and reaps the readers still running.
  ~busy_readers();
  busy_readers(const busy_readers&) = delete;
  busy_readers& operator=(const busy_readers&) = delete;

  // Waits until every reader has seen its connection end, and reaps them.
  // False when one still reads at `limit` or failed otherwise.
  bool wait_ended(deadline limit = deadline());

 private:
  std::vector<pid_t> pids_;
};

// Runs `body` in a child process with the given uid and gid, and returns
// what it returned. Needs sandbox::can_switch_uid(). The body must not use
// GoogleTest assertions (they would be lost with the child).
std::string run_as(uid_t uid, gid_t gid,
                   const std::function<std::string()>& body,
                   deadline limit = deadline());

}  // namespace harness
