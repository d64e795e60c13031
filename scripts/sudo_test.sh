#!/bin/bash
# Checks the sudo route of start.sh and test.sh, run as root with SUDO_USER
# set to an unprivileged user, against stand-in cmake, ctest, dpkg-query and
# daemon in a copy of the scripts: the build runs as that user and only the
# daemon and the tests as root, the build tree stays the user's, and the
# connect line has sudo in front. Without sudo, a build tree that root left
# is reported at once, with the fix. Exits 77 (skipped) unless root.
set -u
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "needs root to act as sudo does"; exit 77; }
user=brindle-sudo-test
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user" || exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"
# Each stand-in logs who ran it. cmake makes the preset's build folder and,
# when building, the programs; the daemon and ctest write nothing else.
cat >"$work/bin/cmake" <<'FAKE'
#!/bin/bash
echo "$(id -un) cmake $*" >>"$FAKE_LOG"
preset=${3:-$2}
if [ "$1" = --build ]; then
  mkdir -p "build/$preset/src/daemon" "build/$preset/src/client"
  printf '#!/bin/sh\necho "$(id -un) daemon" >>"$FAKE_LOG"\n' \
    >"build/$preset/src/daemon/brindlecaster"
  chmod +x "build/$preset/src/daemon/brindlecaster"
  touch "build/$preset/src/client/brindlecaster-client"
else
  mkdir -p "build/$2" && touch "build/$2/CMakeCache.txt"
fi
FAKE
cat >"$work/bin/ctest" <<'FAKE'
#!/bin/bash
echo "$(id -un) ctest $*" >>"$FAKE_LOG"
mkdir -p build/dev/Testing/Temporary && echo log >build/dev/Testing/Temporary/LastTest.log
FAKE
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod 755 "$work/bin/"*

failures=0
fail() {
  echo "FAIL $name: $*"
  sed 's/^/  log: /' "$FAKE_LOG"
  sed 's/^/  out: /' "$work/out"
  failures=$((failures + 1))
}

# A fresh copy of the scripts, the user's, as a checkout would be; with
# "root-tree", a build tree that an earlier run as root left in it.
checkout() {
  tree="$work/$name"
  mkdir -p "$tree/scripts"
  cp scripts/deps.sh scripts/builder.sh scripts/start.sh scripts/test.sh "$tree/scripts/"
  chown -R "$user": "$tree"
  if [ "${1:-}" = root-tree ]; then
    mkdir -p "$tree/build/dev" && touch "$tree/build/dev/CMakeCache.txt"
    # What bench/run, run as root, leaves: none of these scripts' business.
    mkdir "$tree/build/bench"
    chown "$user": "$tree/build"
  fi
  export FAKE_LOG="$work/$name.log"
  : >"$FAKE_LOG" && chmod 666 "$FAKE_LOG"
}

# Runs a script of the copy as root under sudo, or as the user with "user".
run() {
  local how="$1"
  shift
  if [ "$how" = sudo ]; then
    env PATH="$work/bin:$PATH" SUDO_USER="$user" "$tree/scripts/$@" \
      >"$work/out" 2>&1
  else
    env -u SUDO_USER PATH="$work/bin:$PATH" \
      runuser -u "$user" -- "$tree/scripts/$@" >"$work/out" 2>&1
  fi
}

# Lines the log must hold (who ran what), and the build tree must be the
# user's alone.
expect_log() {
  local line
  for line in "$@"; do
    grep -qx -- "$line" "$FAKE_LOG" || { fail "no log line '$line'"; return 1; }
  done
  if grep -q '^root cmake' "$FAKE_LOG"; then fail "cmake ran as root"; return 1; fi
  local stranger
  stranger=$(find "$tree/build" -path "$tree/build/bench" -prune -o ! -user "$user" -print -quit)
  [ -z "$stranger" ] || { fail "$stranger is $(stat -c %U "$stranger")'s"; return 1; }
  echo "ok $name"
}

name=start_under_sudo
checkout
if run sudo start.sh; then
  line="brindlecaster: connect from another terminal with: sudo $tree/build/release/src/client/brindlecaster-client 'echo hi'"
  if grep -qxF "$line" "$work/out"; then
    expect_log "$user cmake --preset release" "root daemon"
  else
    fail "no line: $line"
  fi
else
  fail "status $?"
fi

name=test_under_sudo
checkout
if run sudo test.sh; then
  expect_log "$user cmake --preset dev" "$user cmake --build --preset dev" \
    "root ctest --preset dev --no-tests=error"
else
  fail "status $?"
fi

name=root_tree_under_sudo_handed_back
checkout root-tree
if run sudo test.sh && grep -q "giving $tree/build/dev back to $user" "$work/out"; then
  expect_log "$user cmake --preset dev"
else
  fail "status $?, or no word of giving the tree back"
fi

name=root_tree_without_sudo_named_at_once
checkout root-tree
if run user test.sh; then
  fail "status 0"
elif ! grep -q "Give it back with: sudo chown -R $user: $tree/build/dev" "$work/out"; then
  fail "no fix named"
elif [ -s "$FAKE_LOG" ]; then
  fail "went on after the check"
else
  echo "ok $name"
fi

name=start_without_root_says_sudo
checkout
if run user start.sh; then
  fail "status 0"
elif ! grep -q "run sudo $tree/scripts/start.sh" "$work/out" || [ -s "$FAKE_LOG" ]; then
  fail "no word of sudo, or went on"
else
  echo "ok $name"
fi
[ "$failures" -eq 0 ]
