#!/bin/sh
# Usage: install_test.sh BUILD_DIR
# Stages an install the way a packager does (DESTDIR, prefix /usr) and
# checks the tree: every file where Debian expects it, the unit naming the
# installed daemon, and the installed client running.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

status=0
check() {  # check TEST PATH WHAT
  if ! test "$1" "$stage/$2"; then
    echo "missing from the install: /$2 ($3)"
    status=1
  fi
}
check -x usr/sbin/brindlecaster "the daemon"
check -x usr/bin/brindlecaster-client "the client"
check -f usr/share/man/man8/brindlecaster.8 "the daemon's manual page"
check -f usr/share/man/man1/brindlecaster-client.1 "the client's manual page"
check -f usr/lib/systemd/system/brindlecaster.service "the systemd unit"
check -f usr/share/doc/brindlecaster/README.md "the README"
check -f usr/share/doc/brindlecaster/LICENSE "the licence"
check -x usr/share/doc/brindlecaster/examples/web/run.sh "the web example"
check -x usr/share/doc/brindlecaster/examples/web/htdocs/events.cgi \
  "the web example's CGI program"
if [ ! -e "$stage/usr/sbin/brindlecaster" ]; then
  echo "(are the rules of cmake/install.cmake included from the root CMakeLists.txt?)"
  exit 1
fi

# The unit must name the daemon where it is installed, not where the
# staging directory or the build tree put it.
unit="$stage/usr/lib/systemd/system/brindlecaster.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
if [ "$exec_start" != /usr/sbin/brindlecaster ]; then
  echo "the unit starts '$exec_start', not /usr/sbin/brindlecaster"
  status=1
fi

version=$("$stage/usr/bin/brindlecaster-client" --version)
case "$version" in
  "brindlecaster-client "[0-9]*) ;;
  *) echo "the installed client says '$version' to --version"; status=1 ;;
esac
[ "$status" -eq 0 ] && echo "install tree complete"
exit "$status"
