// Scenarios for the fan-out: a list of steps (output written into a
// stream's pipe, readiness reports, subscribers attaching, leaving and
// stalling) played against the daemon's stream code in process, with every
// subscriber's bytes checked against the model. Shared by the seeded
// property test and the fuzzer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fanout_scenario {

// How a subscriber's client behaves.
enum class client : unsigned char {
  // A large socket buffer, read after every step: it can always take what
  // the daemon writes, so it must never be dropped.
  roomy,
  // A small socket buffer, read after every step: it is dropped only when
  // one write (a large preamble) does not fit.
  tight,
  // A small socket buffer that is read only at `drain` steps and at the end:
  // it is dropped once its buffer is full.
  stalled,
};

enum class step_kind : unsigned char {
  write,   // `bytes` into the pipe (reads are made first when it is full)
  read,    // one readiness report, when the pipe holds something
  attach,  // a new subscriber of kind `who`; `gone` = client already closed
  leave,   // the client of subscriber `index` closes its socket
  drain,   // the client of subscriber `index` reads what it has
  hangup,  // the daemon takes the hang-up reports of departed clients
};

struct step {
  step_kind kind = step_kind::read;
  std::string bytes;           // write
  client who = client::roomy;  // attach
  bool gone = false;           // attach
  std::size_t index = 0;       // leave, drain: modulo the attached
};

// Most output bytes one scenario writes; later writes are cut short. Several
// full reads of READ_CHUNK, yet a preamble of all of it still fits in a
// roomy client's socket at once.
inline constexpr std::size_t MAX_OUTPUT = 256 * 1024;
// Most subscribers one scenario attaches; later attaches are skipped.
inline constexpr std::size_t MAX_SUBSCRIBERS = 24;

// Plays `steps` against a fresh stream, beside a second stream with more
// subscribers than a turn's slice, which writes an event at every readiness
// report; each read step is one turn of the loop for both, and each of the
// second stream's subscribers must receive all of its output. A subscriber
// is attached right
// after the stream is made (the first step's when that is an attach, a
// roomy one otherwise), as intake does. After the last step the output
// ends: the rest of the pipe is read and then its end of file. Returns an
// empty string when every check held, else what went wrong. Needs
// `harness::prepare_stream_process()` and no other stream in `streams`.
std::string play(const std::vector<step>& steps);

// A readable listing of `steps`, for failure reports.
std::string describe(const std::vector<step>& steps);

}  // namespace fanout_scenario
