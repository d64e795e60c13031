// The command stream and subscriber records, the process-wide `streams`
// list, and the operations that find, create and destroy a stream.
//
// Everything here runs on the daemon's one thread; nothing is thread-safe.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sys/runtime.h"

struct command_stream;
struct uid_share;

// A data handler: `collect_preamble` or `broadcast` (fanout.h). Which one a
// stream holds tells its phase, so this stays a plain function pointer that
// can be compared.
using data_handler = void (*)(command_stream* stream, const char* bytes,
                              std::size_t length);

enum subscriber_state : int {
  SUB_NEW = 0,     // attached, has received nothing yet
  SUB_PRIMED = 1,  // has received the preamble, waits for a boundary
  SUB_LIVE = 2,    // receives every chunk handed out
  SUB_FAILED = 3,  // a write failed; removed by the next service pass
};

// Why a stream ended, for its record (record.h). NONE until the fan-out or
// intake sets one; a stream destroyed with NONE was ended by the daemon's
// stop.
enum stream_end : int {
  END_NONE = 0,
  END_OUTPUT = 1,            // its output ended
  END_LAST_CLIENT_LEFT = 2,  // a service pass found no subscriber left
  END_PREAMBLE_LIMIT = 3,    // PREAMBLE_MAX or PREAMBLE_BUDGET reached
  END_NO_MEMORY = 4,         // the preamble could not grow
  END_UNREAD = 5,            // no client left, and a preamble needed its budget
};

// One attached client. Allocated zero-filled by intake; freed only by
// `stream_service` (when it removes a failed subscriber), by
// `stream_on_hangup` (when its client has gone) or by `stream_destroy`.
// Owns its client socket, which is registered with `hangup_epoll_fd` under
// this record's address from `stream_attach` until it is closed.
struct subscriber {
  subscriber* prev;  // newer neighbour in its stream's list
  subscriber* next;  // older neighbour
  command_stream* stream;
  int fd;
  subscriber_state state;
  // The uid that holds this client's descriptor (share.h), given back when
  // the subscriber is freed; null when nobody counted it.
  uid_share* share;
};

// One running command. Allocated zero-filled by `stream_create`, freed only
// by `stream_destroy`. Owns `command`, `fd`, `preamble` and every subscriber.
// A stream never moves: its `event.data.ptr` points at it.
struct command_stream {
  command_stream* prev;  // newer neighbour in `streams`
  command_stream* next;  // older neighbour
  char* command;         // NUL-terminated copy of the request text
  int fd;                // read end of the output pipe, non-blocking
  epoll_event event;     // EPOLLIN | EPOLLRDHUP, data.ptr = this stream
  std::size_t preamble_cap;
  std::size_t preamble_len;
  char* preamble;  // malloc'd; null until the first byte is collected
  char carry;      // last byte of the previous read, 0 before the first
  bool at_boundary;
  // The preamble could not grow within PREAMBLE_BUDGET: the read that found
  // it so ends the stream.
  bool over_budget;
  data_handler handler;
  subscriber* subscribers;  // newest first
  // How many subscribers are SUB_NEW or SUB_PRIMED, so that a read can
  // tell without a walk whether anyone waits for a boundary.
  std::size_t waiting;

  // The read being written (fanout.h), which may take several turns of the
  // loop. Its first `turn_split` bytes go to the subscribers live when it
  // was read, the rest to those and to the ones that waited for the
  // boundary between them. Subscribers newer than `turn_head` joined during
  // the read and start with the next one. `turn_len` is 0 between reads.
  char* turn_bytes;  // malloc'd READ_CHUNK bytes; null until first needed
  std::size_t turn_len;
  std::size_t turn_split;
  std::size_t turn_at;        // start of the part being written
  subscriber* turn_head;      // the newest subscriber the read is for
  subscriber* turn_cursor;    // next subscriber to write; null at the end
  command_stream* turn_prev;  // streams waiting for a turn, oldest first
  command_stream* turn_next;
  // Its output has ended while other reads were pending: it is queued with
  // them, and ends at its turn (fanout.h).
  bool output_ended;

  // The record (record.h): what the stream's end line reports. Only
  // `bytes_read` is touched per read, by one addition.
  pid_t shell_pid;          // the command's shell, 0 when not started here
  uid_t command_uid;        // the uid it runs as (command_uid.h)
  std::int64_t started_us;  // monotonic_us() at the start
  std::uint64_t bytes_read;
  std::size_t clients_served;
  std::size_t clients_dropped;  // writes that failed with EAGAIN
  uid_t* uids;  // distinct uids of its clients, first come first; malloc'd
  std::size_t uid_count;
  std::size_t uid_cap;
  std::size_t uids_lost;  // clients whose uid found no room, as if distinct
  stream_end end_reason;
  // The uid charged with the pipe (share.h): the client that started the
  // stream. Given back when the stream is destroyed; null when uncounted.
  uid_share* share;
  char stream_id[33];  // STREAM_ID, 32 hex digits and a NUL
};

// Head of the list of live streams, newest first.
extern command_stream* streams;

// The bytes that streams destroyed so far had read: with the `bytes_read`
// of the live streams, everything read since start-up (the status line's
// rate).
extern std::uint64_t bytes_read_ended;

// Returns the newest stream whose command equals `command` byte for byte,
// or null.
command_stream* stream_find(const char* command);

// Starts `command` through the shell and returns a new stream at the head
// of `streams`, registered with `epoll_fd`, with no subscribers; the caller
// attaches its client at once. Returns null when the record or the copy of
// the command cannot be allocated (nothing is started then) or when the
// command cannot be started; either way it has logged "unable to run
// command" with the command, and with the shell or the call and the reason
// when the child could not run it. Exits with status 1 when the
// registration fails.
command_stream* stream_create(const char* command);

// Makes a stream for `command` over `fd`, the read end of a pipe whose
// writer is the command: makes `fd` non-blocking and registers it with
// `epoll_fd`, at the head of `streams`, with no subscribers, as
// `stream_create` does after starting the command. Returns null when the
// record or the copy of the command cannot be allocated; `fd` is then
// still the caller's. Exits with status 1 when the registration fails.
command_stream* stream_open(const char* command, int fd);

// Attaches `sub`, a zero-filled record the caller allocated, as the newest
// subscriber of `stream`, with the client socket `fd` (which it then owns)
// in state SUB_NEW, and watches that socket for hang-up. Intake calls
// `stream_join` (fanout.h), which attaches and then serves the newcomer.
// Exits with status 1 when the registration fails.
void stream_attach(command_stream* stream, subscriber* sub, int fd);

// Unlinks `sub` from its stream, drops its hang-up registration, closes its
// socket and frees it. The stream lives on even with no subscriber left: it
// ends at its next read, in the service pass that finds nobody. Exits with
// status 1 when the registration cannot be dropped.
void stream_remove(subscriber* sub);

// The epoll instance that watches every subscriber's client socket for
// hang-up only (events 0: just EPOLLHUP and EPOLLERR are reported, as a
// client has half-closed its side long before). It is itself registered
// with `epoll_fd`, tagged by the address of `hangup_event`, so that the
// loop tells it apart by construction.
extern int hangup_epoll_fd;
extern epoll_event hangup_event;

// Creates the hang-up instance and registers it with `epoll_fd`. Every
// failure is fatal.
void hangup_open();

// Closes the hang-up instance, once no stream is left.
void hangup_close();

// Handles one report of the hang-up instance: takes up to HANGUP_BATCH
// reports at once and removes each departed subscriber with
// `stream_remove`. No stream ends here. Exits with status 1 when the wait
// fails other than by a signal.
void stream_on_hangup();
inline constexpr int HANGUP_BATCH = 64;

// Unlinks `stream`, drops its registration and those of its subscribers,
// closes every subscriber's socket and its pipe, and frees it all. Sends
// nothing more to any client. Exits with status 1 when the registration cannot
// be dropped.
void stream_destroy(command_stream* stream);
