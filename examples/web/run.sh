#!/bin/sh
# Starts the web example's server in the foreground, on
# http://127.0.0.1:$PORT/ (8080 unless PORT says otherwise).
#
# The brindlecaster daemon must already be running, and this server must run
# as the daemon's user, since the socket is owner-only: with the daemon of
# the systemd unit, that is root (sudo examples/web/run.sh).
#
# Environment: PORT, TICK_SECONDS (the clock's interval, 1 by default),
# BRINDLECASTER_CLIENT (the client program, found on PATH by default) and
# LIGHTTPD (the server program).
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
find_program() {
  command -v "$1" 2>/dev/null || { [ -x "$2" ] && echo "$2"; } || echo "$1"
}
export BRINDLECASTER_EXAMPLE_DIR="$here"
export PORT="${PORT:-8080}"
export TICK_SECONDS="${TICK_SECONDS:-1}"
export BRINDLECASTER_CLIENT="${BRINDLECASTER_CLIENT:-$(find_program brindlecaster-client /usr/local/bin/brindlecaster-client)}"
lighttpd="${LIGHTTPD:-$(find_program lighttpd /usr/sbin/lighttpd)}"
echo "web example: http://127.0.0.1:$PORT/ (Ctrl-C stops it)" >&2
exec "$lighttpd" -D -f "$here/lighttpd.conf"
