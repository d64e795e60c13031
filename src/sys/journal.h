// The journal's native protocol: one entry as the bytes of one datagram to
// /run/systemd/journal/socket. A pure encoder, so that it can be tested
// without a journal.
#pragma once

#include <cstddef>
#include <string_view>

// One field of an entry. `name` is upper case letters, digits and '_',
// does not begin with '_' (those are the journal's own), and is at most 64
// bytes. `value` may hold any bytes, a NUL or a line feed among them.
struct journal_field {
  const char* name;
  std::string_view value;
};

// Whether `name` is a name the journal accepts from a client.
bool journal_field_name_valid(std::string_view name);

// Writes the `count` fields to `out` (`size` bytes) in the native form and
// returns the length of the entry. A value without a line feed goes as
// "NAME=value\n"; one with a line feed as "NAME\n", its length as 64 bits
// little-endian, the value and "\n". Returns 0 when a name is not valid or
// the entry does not fit; `out` then holds nothing of use.
std::size_t journal_encode(const journal_field* fields, std::size_t count,
                           char* out, std::size_t size);
