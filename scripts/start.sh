#!/bin/bash
# Builds the daemon and its client (release preset) and runs the daemon in
# the foreground. It binds /var/run/brindlecaster.sock, so it is run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release --target brindlecaster brindlecaster-client
# A minimal machine has no socat or netcat: the client is the way in.
client="$PWD/build/release/src/client/brindlecaster-client"
printf "brindlecaster: connect from another terminal with: %q 'echo hi'\n" "$client"
exec build/release/src/daemon/brindlecaster
