#!/bin/bash
# Checks deps.sh's wait for apt's locks against a stand-in apt-get that
# reports another package manager's lock a given number of times.
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/apt-get" <<'FAKE'
#!/bin/bash
# The summary of a run answered "no" (what describe_install reads).
case " $* " in *" --assume-no "*)
  printf '%s\n' "The following NEW packages will be installed:" "  clang lighttpd" \
    "0 upgraded, 412 newly installed, 0 to remove and 0 not upgraded." \
    "Need to get 402 MB of archives." \
    "After this operation, 1712 MB of additional disk space will be used." \
    "Do you want to continue? [Y/n] N" "Abort."
  exit 1 ;;
esac
[ "$1" = install ] || [ "$3" = install ] && echo "fake apt-get: installing" >&2
calls=$(($(cat "$FAKE_DIR/calls" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$FAKE_DIR/calls"
echo "$*" >>"$FAKE_DIR/arguments"
if [ "$calls" -le "$FAKE_LOCKED" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
[ "$FAKE_FAIL" = yes ] && { echo "E: Unable to locate package nothing" >&2; exit 100; }
exit 0
FAKE
chmod +x "$work/apt-get"

failures=0
# name, times locked, other failure, lock wait (s), status, calls, waiting
# lines; a failure must show apt-get's own last error.
while read -r name locked fail wait want_status want_calls want_waiting; do
  rm -f "$work/calls" "$work/arguments"
  err=$(PATH="$work:$PATH" FAKE_DIR="$work" FAKE_LOCKED="$locked" \
    FAKE_FAIL="$fail" BRINDLECASTER_APT_LOCK_WAIT="$wait" \
    bash -c '. scripts/deps.sh; apt_get_waiting update -qq' 2>&1)
  status=$?
  calls=$(cat "$work/calls")
  waiting=$(grep -c '^waiting for another package manager' <<<"$err")
  # How often a lock held throughout is tried depends on the clock: "-".
  if [ "$status" != "$want_status" ] ||
    { [ "$want_calls" != - ] && [ "$calls" != "$want_calls" ]; } ||
    { [ "$status" != 0 ] && ! grep -q '^E: ' <<<"$err"; } ||
    [ "$waiting" != "$want_waiting" ] ||
    ! grep -q -- '-o DPkg::Lock::Timeout=[0-9]* update -qq' "$work/arguments"; then
    echo "FAIL $name: status $status, $calls calls, $waiting waiting lines:"
    echo "$err" | sed 's/^/  /'
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
done <<'CASES'
free_lock            0   no  300 0 1 0
released_after_two   2   no  300 0 3 1
other_failure        0   yes 300 1 1 0
held_past_the_wait 999   no  3   1 - 1
CASES
# Before installing, ensure_packages says how much will be installed and
# lists the packages, in a shell that stops at the first failure as the
# scripts do; as root only, since otherwise it names them and stops.
if [ "$(id -u)" -eq 0 ]; then
  printf '#!/bin/sh\nexit 1\n' >"$work/dpkg-query"
  chmod +x "$work/dpkg-query"
  rm -f "$work/calls" "$work/arguments"
  err=$(PATH="$work:$PATH" FAKE_DIR="$work" FAKE_LOCKED=0 FAKE_FAIL=no \
    bash -c 'set -euo pipefail; . scripts/deps.sh; ensure_packages clang lighttpd' 2>&1)
  said="installing 2 missing packages (412 in all, with what they depend on): about 1712 MB on disk, 402 MB to download:"
  if [ "$(sed -n '1p' <<<"$err")" = "$said" ] &&
    [ "$(sed -n '2p' <<<"$err")" = "  clang lighttpd" ] &&
    [ "$(grep -c 'fake apt-get: installing' <<<"$err")" = 1 ] &&
    [ "$(tail -n1 <<<"$err")" = "fake apt-get: installing" ]; then
    echo "ok size_said_before_installing"
  else
    echo "FAIL size_said_before_installing:"
    echo "$err" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
fi
[ "$failures" -eq 0 ]
