// The reference model of the fan-out (see model.h).
#include "model.h"

namespace fanout_model {

// Predicts what a subscriber receives from the full output and its attach offset, a boundary being
// the offset just past two adjacent line feeds.
std::size_t next_boundary(std::string_view output, std::size_t from) {
  for (std::size_t p = from < 2 ? 2 : from; p <= output.size(); ++p) {
    if (output[p - 2] == '\n' && output[p - 1] == '\n') return p;
  }
  return std::string_view::npos;
}

std::string expected_delivery(std::string_view output,
                              std::size_t attached_at) {
  const std::size_t preamble_end = next_boundary(output, 0);
  if (preamble_end == std::string_view::npos || attached_at < preamble_end) {
    return std::string(output);
  }
  // A boundary exactly at the attach point counts: in "p\n\na\n\nb", attaching at 3 yields
  // everything, at 4 "p\n\nb".
  std::size_t join = next_boundary(output, attached_at);
  if (join == std::string_view::npos) join = output.size();
  std::string bytes(output.substr(0, preamble_end));
  bytes += output.substr(join);
  return bytes;
}

bool is_prefix(std::string_view got, std::string_view want) {
  return got.size() <= want.size() && want.substr(0, got.size()) == got;
}

}  // namespace fanout_model
