// The reference model of the fan-out: what a subscriber of a stream must
// receive, stated from the stream's output alone, with no knowledge of how
// the daemon reads, splits or writes it.
//
// A subscriber is attached between two readiness reports of the stream's
// pipe, so the point at which it is attached is always the number of output
// bytes the stream had read when intake attached it: the end of a read.
//
// The daemon hands output on in chunks (a read, split once at its first
// boundary) and makes a waiting subscriber live only after a chunk that ends
// at a boundary. That never skips a boundary a reader would expect: from the
// end of a read, the first boundary at or after it is either that point
// itself or the first boundary of some later read, and a read is always
// split there. A boundary in the middle of the rest of a read is never the
// first one after a subscriber's attachment point. The model is therefore
// stated in boundaries of the output, not in chunks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fanout_model {

// The end of the first event boundary at or after `from`: the smallest
// `p` >= max(`from`, 2) such that bytes `p` - 2 and `p` - 1 are line feeds,
// or `std::string_view::npos` when there is none.
std::size_t next_boundary(std::string_view output, std::size_t from);

// The bytes a subscriber must receive from a stream whose whole output is
// `output`, when it was attached after the stream had read `attached_at`
// bytes of it (`attached_at` <= output.size()).
//
// Attached before the preamble was complete (no boundary among the first
// `attached_at` bytes): the whole output. Attached later: the preamble (the
// output up to its first boundary) and then the output from the first
// boundary at or after `attached_at` to the end; only the preamble when no
// boundary follows.
//
// A subscriber that is dropped (its socket was full or its client left)
// receives a prefix of exactly this.
std::string expected_delivery(std::string_view output, std::size_t attached_at);

// True when `got` is a prefix of `want`.
bool is_prefix(std::string_view got, std::string_view want);

}  // namespace fanout_model
