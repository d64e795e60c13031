#!/bin/bash
# Builds the daemon (release preset) and runs it in the foreground. It binds
# /var/run/brindlecaster.sock, so it is run as root: sudo scripts/start.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake --preset release -DBRINDLECASTER_TESTS=OFF -DBRINDLECASTER_BENCH=OFF >/dev/null
cmake --build --preset release --target brindlecaster
exec build/release/src/daemon/brindlecaster
