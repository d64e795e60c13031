#!/bin/bash
# Builds the daemon and its client (release preset) and runs the daemon in
# the foreground. It binds /var/run/brindlecaster.sock, so it is run as
# root: `sudo scripts/start.sh`, which builds as the user who typed it and
# runs only the daemon as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/builder.sh
if [ ! -w /var/run ]; then
  echo "$0: the daemon creates its socket in /var/run, which only root can" \
    "write to: run sudo $0" >&2
  exit 1
fi
ensure_packages "${BUILD_PACKAGES[@]}"
check_build_tree "build/release"
as_builder cmake --preset release >/dev/null
as_builder cmake --build --preset release --target brindlecaster brindlecaster-client
# A minimal machine has no socat or netcat: the client is the way in. A
# daemon started by hand makes its socket root's alone, so the user who
# typed sudo connects with sudo too.
client="$PWD/build/release/src/client/brindlecaster-client"
sudo=""
[ -n "$builder_user" ] && sudo="sudo "
printf "brindlecaster: connect from another terminal with: %s%q 'echo hi'\n" \
  "$sudo" "$client"
exec build/release/src/daemon/brindlecaster
