#!/bin/sh
# Builds a fuzzer with clang (libFuzzer, ASan, UBSan, coverage on the code
# it drives) in its own build directory and fuzzes it for a bounded time,
# starting from its seed corpus: the fan-out's (fanout_fuzz, the default)
# or the gateway's parsers' (http_fuzz). Exits non-zero on any finding
# (crash, model mismatch, leak, undefined behaviour, timeout); the input
# that found it is left in build/fuzz/artifacts/.
#
# usage: tests/fuzz/run.sh [seconds [fanout_fuzz|http_fuzz]]   (default 120)
set -eu

seconds=${1:-120}
target=${2:-fanout_fuzz}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds [fanout_fuzz|http_fuzz]]" >&2; exit 2 ;;
esac
# An input longer than a request head's limit reaches its 431.
case $target in
  fanout_fuzz) seeds=corpus max_len=4096 ;;
  http_fuzz) seeds=http_corpus max_len=16384 ;;
  *) echo "usage: $0 [seconds [fanout_fuzz|http_fuzz]]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz
cxx=$(command -v clang++-14 || command -v clang++)

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags="$flags -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DBRINDLECASTER_BENCH=OFF >/dev/null
cmake --build "$build" --target "$target"

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
mkdir -p "$build/corpus-$target" "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$build/tests/fuzz/$target" \
  -max_total_time="$seconds" \
  -max_len="$max_len" \
  -timeout=30 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" \
  "$build/corpus-$target" "$root/tests/fuzz/$seeds"
