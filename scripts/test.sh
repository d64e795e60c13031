#!/bin/bash
# Builds and runs every test: scripts/test.sh [PRESET], where PRESET is dev
# (the default) or asan (AddressSanitizer and UndefinedBehaviorSanitizer).
# Installs what a fresh Debian 12 machine lacks when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
. scripts/deps.sh
ensure_packages "${TEST_PACKAGES[@]}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" --no-tests=error
