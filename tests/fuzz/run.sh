#!/bin/sh
# Builds the fan-out fuzzer with clang (libFuzzer, ASan, UBSan, coverage on
# the stream code) in its own build directory and fuzzes it for a bounded
# time, starting from the seed corpus. Exits non-zero on any finding (crash,
# model mismatch, leak, undefined behaviour, timeout); the input that found
# it is left in build/fuzz/artifacts/.
#
# usage: tests/fuzz/run.sh [seconds]   (default 120)
set -eu

seconds=${1:-120}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz
cxx=$(command -v clang++)

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags="$flags -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DBRINDLECASTER_BENCH=OFF >/dev/null
cmake --build "$build" --target fanout_fuzz

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
mkdir -p "$build/corpus" "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$build/tests/fuzz/fanout_fuzz" \
  -max_total_time="$seconds" \
  -max_len=4096 \
  -timeout=30 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$root/tests/fuzz/corpus"
