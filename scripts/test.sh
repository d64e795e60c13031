#!/bin/bash
# Builds and runs every test: scripts/test.sh [PRESET], where PRESET is dev
# (the default) or asan (AddressSanitizer and UndefinedBehaviorSanitizer).
# Installs what a fresh Debian 12 machine lacks when run as root. Under
# sudo it builds as the user who typed it, and only installing and the
# tests run as root.
#
# Ends with the skipped tests and the reason each gave, since ctest counts a
# skip as a pass. With CI=true a skipped integration test fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
. scripts/deps.sh
. scripts/builder.sh
ensure_packages "${TEST_PACKAGES[@]}"
check_build_tree "build/$preset"
trap 'hand_back_build_tree "build/$preset"' EXIT
as_builder cmake --preset "$preset" >/dev/null
as_builder cmake --build --preset "$preset"

build="build/$preset"
output="$build/Testing/ctest-output.txt"
mkdir -p "$build/Testing"
status=0
ctest --preset "$preset" --no-tests=error 2>&1 | tee "$output" || status=$?
# Kept aside: any later ctest call, even a listing, rewrites the log.
log="$build/Testing/ctest-log.txt"
cp "$build/Testing/Temporary/LastTest.log" "$log" 2>/dev/null || : >"$log"

# ctest names the skipped tests after "The following tests did not run:",
# one a line as "<tab> 24 - Name (Skipped)".
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$output")

# The reason of a skip, from the test's output in ctest's log: the line
# after GoogleTest's "file:line: Skipped", or else the last line the test
# printed (a script that exits with the skip status).
reason_of() {
  awk -v name="$1" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); mine = ($0 == name); inside = 0; next }
    !mine { next }
    $0 == "<end of output>" { inside = 0; next }
    inside && after_skip && reason == "" { reason = $0 }
    inside && /: Skipped$/ { after_skip = 1; next }
    inside && NF && $0 !~ /^\[/ && $0 != "Running main() from ./googletest/src/gtest_main.cc" && $0 !~ /^Note: / { last = $0 }
    $0 ~ /^-+$/ && seen_output { inside = 1; seen_output = 0; next }
    $0 == "Output:" { seen_output = 1 }
    END { print (reason != "" ? reason : (last != "" ? last : "(no reason given)")) }
  ' "$log"
}

if [ "${#skipped[@]}" -eq 0 ]; then
  echo "== no test was skipped"
  exit "$status"
fi

mapfile -t integration < <(ctest --preset "$preset" -N -L integration |
  sed -n 's/^[[:space:]]*Test[[:space:]]*#[0-9]*: //p')
echo "== ${#skipped[@]} tests skipped:"
skipped_integration=0
for name in "${skipped[@]}"; do
  # A parameterised case's name ends in "  # GetParam() = ...".
  echo "  ${name%%  # GetParam() = *}: $(reason_of "$name")"
  for other in "${integration[@]}"; do
    if [ "$other" = "$name" ]; then
      skipped_integration=$((skipped_integration + 1))
    fi
  done
done
if [ "${CI:-}" = true ] && [ "$skipped_integration" -gt 0 ]; then
  echo "== CI=true: $skipped_integration skipped integration tests fail the run" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
