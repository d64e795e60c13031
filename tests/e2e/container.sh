# Sourced by the end-to-end scripts that boot the .deb in a Debian container
# (systemd_test.sh, gateway_test.sh): the steps they share, as functions.
# The sourcing script sets source_dir, build_dir and work (its own folder
# under the build tree).
#
#   say TEXT..., skip REASON (exits 77), check WHAT COMMAND... (prints ok
#   or FAIL, and counts failures)
#   container_enter "$@"      first: a mount namespace of its own where needed
#   container_tools           skips when a tool is missing
#   container_package         builds the .deb: sets deb
#   container_suite           the release to boot: sets suite
#   container_root PACKAGES   the cached debootstrap root: sets cache
#   container_overlay         a throw-away overlay of it: sets root, run
#   boot, in_ct, as_user, poweroff
#
# Nothing here depends on the machine running no other such container: the
# container starts from a cgroup of this run's own.

skip() {
  echo "skipped: $*"
  exit 77
}
say() { printf '%s\n' "$*"; }
failures=0
# check WHAT COMMAND...: runs COMMAND, prints "ok" or "FAIL" and WHAT.
check() {
  local what=$1
  shift
  if "$@"; then
    say "  ok    $what"
  else
    say "  FAIL  $what"
    failures=$((failures + 1))
  fi
}

# In a chroot / is no mount point, which systemd-nspawn cannot boot on
# ("Failed to mount n/a on /"), and a /sys bound there without what is
# mounted below it has no cgroup hierarchy. The script then runs in a mount
# namespace of its own, on / bound onto a folder: first / alone, which
# shows whether mounts made here would reach the machine (then it is taken
# down again and the test skips), then / with everything under it, all
# private; and with cgroup2 mounted where no hierarchy is.
container_enter() {
  if [ -z "${BRINDLECASTER_E2E_ROOTED:-}" ] && ! mountpoint -q /; then
    exec unshare -m --propagation unchanged \
      env BRINDLECASTER_E2E_ROOTED=bind "$0" "$@"
  fi
  if [ "${BRINDLECASTER_E2E_ROOTED:-}" = bind ]; then
    local folder=/mnt
    mkdir -p "$folder"
    mount --bind / "$folder" || skip "cannot bind / onto $folder in a chroot"
    if awk -v p="$folder" '$5 == p { s = 0; for (i = 7; $i != "-"; i++)
        if ($i ~ /^shared:/) s = 1 } END { exit !s }' /proc/self/mountinfo; then
      umount "$folder"
      skip "the chroot's mount is shared with the machine's; run under unshare -m --propagation private"
    fi
    { mount --make-private "$folder" && mount --rbind / "$folder" &&
      mount --make-rprivate "$folder"; } || skip "cannot bind / privately onto $folder"
    exec chroot "$folder" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$PWD" \
      env BRINDLECASTER_E2E_ROOTED=done "$0" "$@"
  fi
  if [ "${BRINDLECASTER_E2E_ROOTED:-}" = done ] && ! mountpoint -q /sys/fs/cgroup; then
    mount -t cgroup2 cgroup2 /sys/fs/cgroup || skip "cannot mount cgroup2 in the chroot"
  fi
}

container_tools() {
  local tool
  for tool in systemd-nspawn debootstrap nsenter cmake ninja "$@"; do
    command -v "$tool" >/dev/null ||
      skip "$tool is not installed (scripts/deps.sh installs it)"
  done
}

# An optimised build of its own, since the hardening checks need
# _FORTIFY_SOURCE, which needs optimisation; in this script's folder, so
# that two scripts never meet when both run at once.
container_package() {
  local pkg_build="$work/build"
  if ! { cmake -S "$source_dir" -B "$pkg_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DBRINDLECASTER_TESTS=OFF -DBRINDLECASTER_BENCH=OFF &&
    cmake --build "$pkg_build" --parallel 8 &&
    rm -rf "$pkg_build/packages" &&
    cpack -G DEB --config "$pkg_build/CPackConfig.cmake"; } >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    say "FAIL: the package could not be built"
    exit 1
  fi
  deb=$(echo "$pkg_build"/packages/brindlecaster_*.deb)
  say "  built $(basename "$deb")"
}

# The machine's own release, so that the package built here is tried under
# the service manager it was built for (systemd 252 on Debian 12, 257 on
# 13); BRINDLECASTER_E2E_SUITE chooses another.
container_suite() {
  suite=${BRINDLECASTER_E2E_SUITE:-$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")}
  case $suite in
    bookworm | trixie) ;;
    *) suite=bookworm ;;
  esac
}

# container_root PACKAGES: debootstrap's minbase of $suite with PACKAGES
# (comma-separated), made once and cached, keyed on suite, mirror and list.
container_root() {
  local packages=$1 mirror key t0
  # The machine's own Debian mirror: the first URIs (deb822) or deb line
  # that is not the security archive.
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's/^URIs: *\([^ ]*\).*/\1/p' -e 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\).*/\2/p' |
    grep -v security | head -n 1)
  [ -n "$mirror" ] ||
    skip "no Debian mirror in /etc/apt/sources.list or sources.list.d/*.sources"
  key=$(printf '%s %s %s minbase\n' "$suite" "$mirror" "$packages" | sha256sum | cut -c1-12)
  cache="$work/root-$key"
  say "== container root: debootstrap --variant=minbase $suite ($packages)"
  if [ -d "$cache" ]; then
    say "  cached: $cache"
    return 0
  fi
  rm -rf "$cache.new"
  t0=$(date +%s)
  if ! debootstrap --variant=minbase --include="$packages" "$suite" \
    "$cache.new" "$mirror" >"$work/debootstrap.log" 2>&1; then
    rm -rf "$cache.new"
    skip "debootstrap of $suite from $mirror failed: $(tail -n 1 "$work/debootstrap.log")"
  fi
  mv "$cache.new" "$cache"
  say "  made in $(($(date +%s) - t0)) s: $cache"
}

nspawn_pid=
own_cgroups=
leader=
container_cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  umount "$run/root" 2>/dev/null
  # Never through a root that is still mounted.
  mountpoint -q "$run/root" || rm -rf "$run"
  local dir
  for dir in $own_cgroups; do
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
  done
}

# A throw-away overlay of the cached root for this run, and a cgroup of its
# own in each hierarchy that systemd uses. With --keep-unit, systemd-nspawn
# puts the container's cgroup tree under its own cgroup; containers started
# from one cgroup, by other runs of these tests, would then share it, and
# stopping a unit in one would kill the same unit's processes in the
# others. So this run's container starts from a cgroup of its own: cgroup2
# (alone, or beside the legacy ones) and the legacy name=systemd.
container_overlay() {
  run="$work/run.$$"
  mkdir -p "$run/upper" "$run/work" "$run/root"
  trap container_cleanup EXIT
  trap 'exit 1' TERM INT
  local stale controllers path base dir
  # What a run that was killed outright (a test timeout) left.
  for stale in "$work"/run.*; do
    [ -d "$stale" ] && ! kill -0 "${stale##*.}" 2>/dev/null || continue
    umount "$stale/root" 2>/dev/null
    mountpoint -q "$stale/root" || rm -rf "$stale"
  done
  if ! mount -t overlay overlay \
    -o "lowerdir=$cache,upperdir=$run/upper,workdir=$run/work" "$run/root" 2>/dev/null; then
    rmdir "$run/root"
    cp -a "$cache" "$run/root"
  fi
  root="$run/root"
  while IFS=: read -r _ controllers path; do
    case $controllers in
      '')
        base=/sys/fs/cgroup/unified
        [ "$(stat -fc %T "$base" 2>/dev/null)" = cgroup2fs ] || base=/sys/fs/cgroup
        ;;
      name=systemd) base=/sys/fs/cgroup/systemd ;;
      *) continue ;;
    esac
    dir="$base${path%/}/brindlecaster-e2e.$$"
    mkdir "$dir" 2>/dev/null && own_cgroups="$own_cgroups $dir"
  done </proc/self/cgroup
  [ -n "$own_cgroups" ] || skip "cannot make a cgroup for the container"
}

# boot: starts the container and waits until its systemd has started up.
boot() {
  # shellcheck disable=SC2016 # expanded by the shell that execs nspawn
  sh -c 'for dir in $0; do echo $$ >"$dir/cgroup.procs" || exit 1; done
    exec "$@"' "$own_cgroups" \
    systemd-nspawn --register=no --keep-unit --private-network --console=passive \
    -D "$root" -b >>"$run/nspawn.log" 2>&1 &
  nspawn_pid=$!
  leader=
  for _ in $(seq 300); do
    kill -0 "$nspawn_pid" 2>/dev/null ||
      skip "systemd-nspawn could not boot a container here: $(tail -n 1 "$run/nspawn.log")"
    leader=$(pgrep -P "$nspawn_pid" | head -n 1)
    if [ -n "$leader" ] && [ "$(in_ct systemctl is-system-running 2>/dev/null)" = running ]; then
      return 0
    fi
    sleep 0.1
  done
  in_ct systemctl --failed --no-pager 2>&1 | sed 's/^/    /'
  skip "the container did not finish booting within 30 s"
}
# in_ct COMMAND...: runs COMMAND inside the container, as root.
# The container's root by its leader's root directory, not its mount
# namespace's root mount: in a chroot the two differ.
in_ct() { nsenter -t "$leader" -a -r -w -- "$@"; }
# in_net COMMAND...: runs a program of this machine in the container's
# network namespace alone, so that it reaches the container's loopback.
in_net() { nsenter -t "$leader" -n -- "$@"; }
# as_user USER COMMAND...: the same as USER, with USER's groups.
as_user() {
  local user=$1
  shift
  in_ct setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}
poweroff() {
  in_ct systemctl poweroff >/dev/null 2>&1
  wait "$nspawn_pid"
  nspawn_pid=
}
