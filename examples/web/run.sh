#!/bin/sh
# Starts the web example's server in the foreground, on
# http://127.0.0.1:$PORT/ (8080 unless PORT says otherwise).
#
# Nothing of the example runs as root. Started as root, this script runs
# lighttpd, and so every CGI program, as WEB_USER (www-data unless it says
# otherwise), which must be a member of the group brindlecaster to connect
# to the service's socket; started as anyone else, as that user.
#
# Before it starts the server it checks what every event request needs:
# that the server's user can run the client and connect to the socket.
#
# Environment: PORT, TICK_SECONDS (the clock's interval, 1 by default),
# WEB_USER, BRINDLECASTER_CLIENT (the client program, found on PATH by
# default), BRINDLECASTER_SOCKET (the daemon's socket,
# /var/run/brindlecaster.sock by default) and LIGHTTPD (the server program).
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
find_program() {
  command -v "$1" 2>/dev/null || { [ -x "$2" ] && echo "$2"; } || echo "$1"
}
fail() {
  echo "web example: $*" >&2
  exit 1
}
export BRINDLECASTER_EXAMPLE_DIR="$here"
export PORT="${PORT:-8080}"
export TICK_SECONDS="${TICK_SECONDS:-1}"
export BRINDLECASTER_CLIENT="${BRINDLECASTER_CLIENT:-$(find_program brindlecaster-client /usr/local/bin/brindlecaster-client)}"
export BRINDLECASTER_SOCKET="${BRINDLECASTER_SOCKET:-/var/run/brindlecaster.sock}"
lighttpd="${LIGHTTPD:-$(find_program lighttpd /usr/sbin/lighttpd)}"

# The server's user, and what runs a command as that user.
if [ "$(id -u)" -eq 0 ]; then
  user="${WEB_USER:-www-data}"
  id "$user" >/dev/null 2>&1 || fail "there is no user $user (set WEB_USER)"
  # Its own groups, from the group database, and no capabilities.
  drop="setpriv --reuid=$user --regid=$user --init-groups --"
else
  user=$(id -un)
  drop=
fi
as_server() { $drop "$@"; }

case "$BRINDLECASTER_CLIENT" in
  */*) ;;
  *) fail "brindlecaster-client is not installed (not on PATH, nor in" \
    "/usr/local/bin): install the package, or set" \
    "BRINDLECASTER_CLIENT=/path/to/brindlecaster-client" ;;
esac
[ -e "$BRINDLECASTER_CLIENT" ] ||
  fail "there is no $BRINDLECASTER_CLIENT: install the package, or set" \
    "BRINDLECASTER_CLIENT=/path/to/brindlecaster-client"
as_server test -x "$BRINDLECASTER_CLIENT" ||
  fail "$user cannot run $BRINDLECASTER_CLIENT: install the client where" \
    "$user can reach it (/usr/bin, /usr/local/bin), or set" \
    "BRINDLECASTER_CLIENT to such a copy"
as_server test -x "$here/htdocs/events.cgi" ||
  fail "$user cannot read $here: copy the example where $user can"
# The group that lets the server's user connect comes with the package. It
# is not needed when the socket already lets that user in; a daemon started
# by hand makes its socket root's alone, so one still to come needs it too.
if ! getent group brindlecaster >/dev/null &&
  { [ ! -S "$BRINDLECASTER_SOCKET" ] || ! as_server test -w "$BRINDLECASTER_SOCKET"; }; then
  fail "there is no group brindlecaster: the web example needs the package," \
    "or the units and the sysusers file installed as the README's install" \
    "section says (sudo cmake --install build/release --prefix /usr, then" \
    "sudo systemd-sysusers && sudo systemctl daemon-reload &&" \
    "sudo systemctl enable --now brindlecaster.socket)"
fi
# The socket may still be missing when the daemon is started later.
if [ -S "$BRINDLECASTER_SOCKET" ] && ! as_server test -w "$BRINDLECASTER_SOCKET"; then
  fail "$user may not connect to $BRINDLECASTER_SOCKET: add it to the" \
    "socket's group ($(stat -c %G "$BRINDLECASTER_SOCKET")), for example with" \
    "'adduser $user brindlecaster', then start this again"
fi

echo "web example: http://127.0.0.1:$PORT/ as $user (Ctrl-C stops it)" >&2
exec $drop "$lighttpd" -D -f "$here/lighttpd.conf"
