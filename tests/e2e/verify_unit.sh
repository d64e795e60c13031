#!/bin/sh
# Usage: verify_unit.sh BUILD_DIR
# Installs into a scratch prefix and runs systemd-analyze verify on the
# installed units, the system ones and the per-user ones, with the manual
# pages on MANPATH so that Documentation= is checked too. Exits 77 (skipped)
# when systemd-analyze cannot run here.
set -eu
build=$1
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH
if ! command -v systemd-analyze >/dev/null 2>&1 &&
  [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1 &&
  apt-cache show systemd >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends -o DPkg::Lock::Timeout=300 systemd >/dev/null 2>&1 || true
fi
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed and could not be (package systemd)"
  exit 77
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# A real prefix rather than DESTDIR: verify checks that ExecStart exists.
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
units="$prefix/usr/lib/systemd"
for unit in system/brindlecaster.socket system/brindlecaster.service \
  system/brindlecaster-http.socket system/brindlecaster-http.service \
  user/brindlecaster.socket user/brindlecaster.service; do
  if [ ! -f "$units/$unit" ]; then
    echo "$unit was not installed (are the rules of cmake/install.cmake included from the root CMakeLists.txt?)"
    exit 1
  fi
done
man_check=--man=yes
command -v man >/dev/null 2>&1 || man_check=--man=no
# verify UNIT... [--user]: the units of one manager; the user manager
# resolves %t from XDG_RUNTIME_DIR.
verify() {
  scope=$1
  shift
  output=$(MANPATH="$prefix/usr/share/man" XDG_RUNTIME_DIR="$prefix" \
    systemd-analyze "--$scope" verify "$man_check" "$@" 2>&1) || {
    printf '%s\n' "$output"
    echo "systemd-analyze --$scope verify failed"
    exit 1
  }
  # Warnings about these units fail the test as well; ones about other
  # units of the machine are not ours.
  if printf '%s\n' "$output" | grep 'brindlecaster'; then
    exit 1
  fi
}
verify system "$units/system/brindlecaster.socket" \
  "$units/system/brindlecaster.service" \
  "$units/system/brindlecaster-http.socket" \
  "$units/system/brindlecaster-http.service"
verify user "$units/user/brindlecaster.socket" \
  "$units/user/brindlecaster.service"
echo "systemd-analyze verify: the system and user units are clean ($man_check)"
