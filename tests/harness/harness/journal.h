// A journal of the test's own: receivers at /run/systemd/journal/socket
// (the native protocol's datagrams, parsed into fields) and
// /run/systemd/journal/stdout (stream connections, as the service manager
// makes for a service's output), on the test's own /run. A daemon started
// after open_journal finds them, as it would find the journal.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// One native entry: its fields in the order they came.
struct journal_entry {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field called `name`, none when there is none.
  std::optional<std::string> field(std::string_view name) const;
  // The same, or "" when there is none.
  std::string operator[](std::string_view name) const;
};
void PrintTo(const journal_entry& entry, std::ostream* out);

// Parses a datagram of the native protocol: "NAME=value\n", or "NAME\n",
// a 64-bit little-endian length, the value and "\n". None when it has
// another form.
std::optional<journal_entry> parse_journal_entry(std::string_view datagram);

// One connection to the stream socket: the seven lines of its header
// (identifier, unit, priority, level prefix, and the three forwarding
// flags), and the text after them.
struct journal_stream {
  std::vector<std::string> header;
  std::string text;
  bool ended = false;  // the writer closed it
};

// Binds both receivers. The socket directory must be /run, so that they
// are on the test's own tmpfs. False with `error` set when they cannot be
// made.
bool open_journal(std::string* error);
// Every entry received since open_journal, oldest first; unparsed
// datagrams show up as an entry with one field "UNPARSED".
std::vector<journal_entry> journal_entries();
// The entries whose `name` is `value`.
std::vector<journal_entry> journal_entries_where(std::string_view name,
                                                 std::string_view value);
// Every stream connection accepted since open_journal, in order.
std::vector<journal_stream> journal_streams();
// Closes both receivers (the fixture does this after each test).
void close_journal();

}  // namespace harness
