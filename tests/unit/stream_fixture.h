// A stream without a process: the test holds the write end of its pipe and
// chooses every read, and subscribers are socketpairs whose far ends the
// test reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "stream/stream.h"

class stream_fixture {
 public:
  stream_fixture();
  ~stream_fixture();

  // Writes `bytes` into the pipe and lets the stream read them: one read
  // per READ_CHUNK bytes.
  void feed(const std::string& bytes);
  // Writes `bytes` (at most READ_CHUNK) into the pipe and lets the stream
  // read them, taking no further turn: a read to more than TURN_SLICE
  // subscribers is left pending, for `take_turn`.
  void feed_one_turn(const std::string& bytes);
  // Closes the pipe's write end and lets the stream see the end of output.
  void end_output();

  // Attaches a subscriber as intake does and runs the service pass. With
  // `send_buffer` > 0 the daemon's end gets that send buffer and the test's
  // end does not read until asked, so the socket can fill. Returns its
  // index.
  std::size_t attach(int send_buffer = 0);
  // The test's end of a subscriber departs.
  void depart(std::size_t index);
  // The test's end of a subscriber ends its sending side, as a client does
  // once it has sent its request.
  void half_close(std::size_t index);
  // The daemon takes the hang-up reports of departed clients, as its loop
  // does when the hang-up instance is readable.
  void hangups();
  // Whether the daemon still holds its end of subscriber `index`.
  bool held(std::size_t index) const;

  // Everything subscriber `index` has received so far, and whether its
  // connection has been closed by the daemon.
  std::string received(std::size_t index);
  bool closed(std::size_t index);

  // The stream, or null once destroyed.
  command_stream* stream() const;
  std::size_t subscriber_count() const;

 private:
  int write_fd_ = -1;
  command_stream* stream_ = nullptr;
  std::vector<int> daemon_ends_;
  std::vector<int> peers_;
  std::vector<std::string> got_;
  std::vector<bool> eof_;
};
