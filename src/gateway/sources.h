// The sources: which request target names which executable file of the
// sources folder, whether that file may be served, and the command text
// that asks the daemon for it.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char SOURCES_DIR[] = "/etc/brindlecaster/sources";
// The longest name served: a file name's limit on Linux.
inline constexpr std::size_t SOURCE_NAME_MAX = 255;

// The source name in a request target: "/NAME", or "/NAME?QUERY" with the
// query ignored, where NAME matches [A-Za-z0-9][A-Za-z0-9._-]* and holds no
// "..". The target is taken as sent: nothing is percent-decoded, so "%2F"
// and every other escape makes a name that is not served. Returns false
// for any other target; `*name` then is untouched.
bool source_name(std::string_view target, std::string_view* name);

enum source_verdict : int {
  SOURCE_READY,    // an executable regular file that only root can change
  SOURCE_MISSING,  // no such file, or not regular, or not executable: 404
  SOURCE_UNSAFE,   // the folder or the file is writable by others: 503
};

// Looks the source up in SOURCES_DIR. A symbolic link is not followed (it
// is not a regular file of the folder): what the daemon runs is the file
// that was checked. Logs at LOG_WARNING why a source is SOURCE_UNSAFE, and
// why a link is not served. `name` is one that source_name() returned.
source_verdict check_source(std::string_view name);

// Writes the request for the source, "exec 'SOURCES_DIR/NAME'", with a
// terminating NUL into `out`, and returns its length without the NUL; 0
// when it does not fit `size`. The name's bytes need no quoting inside
// single quotes, so nothing from the request reaches the shell as syntax.
std::size_t source_command(std::string_view name, char* out, std::size_t size);
