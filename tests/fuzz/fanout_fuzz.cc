// libFuzzer target for the fan-out: the input is decoded into a scenario
// (output bytes, read sizes through what is written between readiness
// reports, subscribers attaching, leaving and stalling) and played against
// the daemon's stream code; any subscriber whose bytes differ from the
// model aborts with the decoded scenario.
//
// Input layout: a sequence of steps, each led by one byte `b`:
//   b & 7 == 0, 1  write the next (next byte + 1) input bytes verbatim
//   b & 7 == 2     write (next byte + 1) bytes, each a line feed or 'a'
//                  by one bit of the bytes that follow (low bit first)
//   b & 7 == 3     write (next byte + 1) * 16 bytes repeating the next
//                  ((b >> 3) & 7) + 1 input bytes
//   b & 7 == 4     one readiness report
//   b & 7 == 5     ((b >> 3) & 15) + 1 readiness reports
//   b & 7 == 6     attach a client: roomy, tight, stalled, roomy by
//                  (b >> 3) & 3; already gone when b & 0x80
//   b & 7 == 7     client (next byte) drains when b & 8, else the daemon
//                  takes its hang-up reports when b & 16, else the
//                  client leaves
// A step cut short by the end of the input uses what there is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/test_stream.h"
#include "scenario.h"

namespace {

using fanout_scenario::client;
using fanout_scenario::step;
using fanout_scenario::step_kind;

class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t take(std::size_t n, std::string* out) {
    n = n < size_ - at_ ? n : size_ - at_;
    out->append(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::vector<step> decode(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  std::vector<step> steps;
  while (!in.done()) {
    const std::uint8_t b = in.next();
    step s;
    switch (b & 7) {
      case 0:
      case 1:
        s.kind = step_kind::write;
        in.take(std::size_t{in.next()} + 1, &s.bytes);
        break;
      case 2: {
        s.kind = step_kind::write;
        const std::size_t length = std::size_t{in.next()} + 1;
        std::uint8_t bits = 0;
        for (std::size_t i = 0; i < length; ++i) {
          if (i % 8 == 0) bits = in.next();
          s.bytes += (bits >> (i % 8)) & 1 ? '\n' : 'a';
        }
        break;
      }
      case 3: {
        s.kind = step_kind::write;
        const std::size_t length = (std::size_t{in.next()} + 1) * 16;
        std::string pattern;
        if (in.take(((b >> 3) & 7) + 1, &pattern) == 0) pattern = "\n";
        while (s.bytes.size() < length) s.bytes += pattern;
        s.bytes.resize(length);
        break;
      }
      case 4:
        s.kind = step_kind::read;
        break;
      case 5:
        s.kind = step_kind::read;
        for (int i = (b >> 3) & 15; i > 0; --i) steps.push_back(s);
        break;
      case 6: {
        const client kinds[] = {client::roomy, client::tight, client::stalled};
        s.kind = step_kind::attach;
        s.who = kinds[((b >> 3) & 3) % 3];
        s.gone = (b & 0x80) != 0;
        break;
      }
      default:
        s.kind = b & 8    ? step_kind::drain
                 : b & 16 ? step_kind::hangup
                          : step_kind::leave;
        if (s.kind != step_kind::hangup) s.index = in.next();
        break;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!harness::prepare_stream_process()) {
    std::perror("epoll_create1");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::vector<step> steps = decode(data, size);
  const std::string failure = fanout_scenario::play(steps);
  if (!failure.empty()) {
    std::fprintf(stderr, "fan-out mismatch: %s\nsteps:\n%s", failure.c_str(),
                 fanout_scenario::describe(steps).c_str());
    std::abort();
  }
  return 0;
}
