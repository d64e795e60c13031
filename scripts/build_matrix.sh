#!/bin/bash
# Configures and builds the project, tests and benchmarks included, without
# presets, in every build type under both generators with both compilers,
# and prints one line per configuration: type, generator, compiler, pass or
# fail, and the time it took. Warnings are errors here, so that a warning
# one configuration alone shows is found. Exits non-zero when any fails.
#
#   scripts/build_matrix.sh            # the whole matrix, 20 builds
#   TYPES="Release None" COMPILERS=clang++ scripts/build_matrix.sh
#
# The type None builds with the flags `dpkg-buildflags` exports, as
# debhelper does (CPPFLAGS joined to CXXFLAGS, since CMake reads no
# CPPFLAGS). Each build is in build/matrix/, its log beside it; JOBS (4)
# is the parallelism of each build. With KEEP set, the tree of a build that
# passes is removed (its log stays) unless KEEP names it: the whole matrix
# takes about 3 GB, one build about 300 MB.
#
#   KEEP=Release-Unix-Makefiles-g++ scripts/build_matrix.sh
set -uo pipefail
cd "$(dirname "$0")/.."
types=(${TYPES:-Debug Release RelWithDebInfo MinSizeRel None})
compilers=(${COMPILERS:-g++ clang++})
IFS=, read -r -a generators <<<"${GENERATORS:-Ninja,Unix Makefiles}"
jobs="${JOBS:-4}"
root=build/matrix
mkdir -p "$root"

# The build in its own environment: only None takes the packager's flags.
build_one() {
  local type="$1" generator="$2" compiler="$3" dir="$4"
  (
    unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
    if [ "$type" = None ]; then
      eval "$(dpkg-buildflags --export=sh)"
      export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    fi
    rm -rf "$dir" &&
      cmake -S . -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_CXX_COMPILER="$compiler" -DBRINDLECASTER_TESTS=ON \
        -DBRINDLECASTER_BENCH=ON -DBRINDLECASTER_WERROR=ON &&
      cmake --build "$dir" -j "$jobs"
  )
}

failed=0
rows=()
printf '%-15s %-15s %-8s %-5s %s\n' type generator compiler result time
for type in "${types[@]}"; do
  for generator in "${generators[@]}"; do
    for compiler in "${compilers[@]}"; do
      name="$type-${generator// /-}-$compiler"
      dir="$root/$name"
      start=$SECONDS
      if build_one "$type" "$generator" "$compiler" "$dir" >"$dir.log" 2>&1; then
        result=pass
        if [ -n "${KEEP+set}" ] && [[ " $KEEP " != *" $name "* ]]; then
          rm -rf "$dir"
        fi
      else
        result=FAIL
        failed=$((failed + 1))
      fi
      row=$(printf '%-15s %-15s %-8s %-5s %ds' "$type" "$generator" \
        "$compiler" "$result" $((SECONDS - start)))
      echo "$row"
      rows+=("$row")
      if [ "$result" = FAIL ]; then
        # The first errors, with the log's path for the rest.
        grep -m5 -E 'error|Error' "$dir.log" | sed 's/^/    /'
        echo "    (log: $dir.log)"
      fi
    done
  done
done
echo "${#rows[@]} configurations, $failed failed"
[ "$failed" -eq 0 ]
