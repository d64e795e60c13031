#!/bin/sh
# Usage: install_test.sh BUILD_DIR
# Stages an install the way a packager does (DESTDIR, prefix /usr) and
# checks the tree: every file where Debian expects it, the service units
# naming the installed daemon, and the installed client running. Then packs
# the .tar.gz with CPack and checks that its units name the installed
# daemon too, not CPack's staging directory.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stage="$scratch/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

status=0
check() {  # check TEST PATH WHAT
  if ! test "$1" "$stage/$2"; then
    echo "missing from the install: /$2 ($3)"
    status=1
  fi
}
doc=usr/share/doc/brindlecaster
check -x usr/sbin/brindlecaster "the daemon"
check -x usr/bin/brindlecaster-client "the client"
check -x usr/sbin/brindlecaster-http "the gateway"
check -f usr/share/man/man8/brindlecaster.8.gz "the daemon's manual page"
check -f usr/share/man/man8/brindlecaster-http.8.gz "the gateway's manual page"
check -f usr/share/man/man1/brindlecaster-client.1.gz "the client's manual page"
check -f usr/lib/systemd/system/brindlecaster.socket "the socket unit"
check -f usr/lib/systemd/system/brindlecaster.service "the service unit"
check -f usr/lib/systemd/user/brindlecaster.socket "the per-user socket unit"
check -f usr/lib/systemd/user/brindlecaster.service "the per-user service unit"
check -f usr/lib/sysusers.d/brindlecaster.conf "the system user and group"
check -f usr/lib/systemd/catalog/brindlecaster.catalog "the journal's message catalog"
check -f usr/lib/systemd/system/brindlecaster-http.socket "the gateway's socket unit"
check -f usr/lib/systemd/system/brindlecaster-http.service "the gateway's service unit"
check -d etc/brindlecaster/sources "the gateway's folder of sources"
check -x "$doc/examples/web/sources/clock" "the web example's source"
check -f "$doc/examples/web/nginx.conf" "the web example's nginx site"
check -f "$doc/examples/web/Caddyfile" "the web example's Caddyfile"
check -f "$doc/README.md.gz" "the README, compressed"
check -f "$doc/copyright" "the licence"
check -f "$doc/changelog.Debian.gz" "the package's changelog"
check -x "$doc/examples/web/run.sh" "the web example"
check -x "$doc/examples/web/htdocs/events.cgi" "the web example's CGI program"
if [ ! -e "$stage/usr/sbin/brindlecaster" ]; then
  echo "(are the rules of cmake/install.cmake included from the root CMakeLists.txt?)"
  exit 1
fi
for page in man8/brindlecaster.8.gz man8/brindlecaster-http.8.gz \
  man1/brindlecaster-client.1.gz; do
  gzip -t "$stage/usr/share/man/$page" 2>/dev/null ||
    { echo "/usr/share/man/$page is not gzip data"; status=1; }
done

# check_exec_start WHERE UNIT: a service must start the daemon where it is
# installed, not where a staging directory or the build tree put it.
check_exec_start() {
  exec_start=$(sed -n 's/^ExecStart=//p' "$2")
  if [ "$exec_start" != /usr/sbin/brindlecaster ]; then
    echo "$1: $(basename "$(dirname "$2")")/brindlecaster.service starts '$exec_start', not /usr/sbin/brindlecaster"
    status=1
  fi
}
for scope in system user; do
  check_exec_start "the staged install" \
    "$stage/usr/lib/systemd/$scope/brindlecaster.service"
done

version=$("$stage/usr/bin/brindlecaster-client" --version)
case "$version" in
  "brindlecaster-client "[0-9]*) ;;
  *) echo "the installed client says '$version' to --version"; status=1 ;;
esac

# The .tar.gz, packed into the scratch directory.
if ! cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$scratch/packages" \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "cpack -G TGZ failed"
  exit 1
fi
mkdir "$scratch/tgz"
tar -xzf "$scratch"/packages/brindlecaster-*.tar.gz -C "$scratch/tgz"
for scope in system user; do
  check_exec_start "the .tar.gz" \
    "$(echo "$scratch"/tgz/*/usr/lib/systemd/$scope/brindlecaster.service)"
done

[ "$status" -eq 0 ] && echo "install tree and .tar.gz complete"
exit "$status"
