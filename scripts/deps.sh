# Installs the Debian packages that building and testing need, when they are
# missing. Sourced by the other scripts; takes package names.
#
# As root it installs with apt-get; otherwise it names what is missing and
# fails, since nothing can be built without it. On a fresh machine another
# package manager (unattended upgrades) often holds apt's locks for a while:
# it waits for them, up to BRINDLECASTER_APT_LOCK_WAIT seconds (300).

# Runs apt-get with its arguments, again while another package manager holds
# one of apt's locks. apt-get waits for dpkg's own lock when told to
# (DPkg::Lock::Timeout), but not for the lists lock of `update` or the
# download directory's lock of `install`, so a lock failure is retried here.
apt_get_waiting() {
  local deadline=$((SECONDS + ${BRINDLECASTER_APT_LOCK_WAIT:-300}))
  local log said=no
  log=$(mktemp) || return 1
  while :; do
    if apt-get -o DPkg::Lock::Timeout=$((deadline - SECONDS)) "$@" \
      2>"$log" >&2; then
      cat "$log" >&2
      rm -f "$log"
      return 0
    fi
    if ! grep -q 'Could not get lock' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if [ "$said" = no ]; then
      echo "waiting for another package manager to release apt's lock" \
        "(up to $((deadline - SECONDS)) s): $(grep -m1 'Could not get lock' "$log")" >&2
      said=yes
    fi
    sleep 2
  done
}

ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt_get_waiting update -qq || return 1
  describe_install "${missing[@]}"
  apt_get_waiting install -y -qq --no-install-recommends "${missing[@]}"
}

# Says, before anything is installed, how much installing the packages
# named will take, from apt-get's own summary (a run answered "no", which
# changes nothing and needs no lock), and lists them.
describe_install() {
  local summary count size download
  # The answer "no" makes apt-get fail, which must not end a script run
  # with set -e.
  summary=$(LC_ALL=C apt-get install --no-install-recommends --assume-no \
    -o Debug::NoLocking=1 "$@" 2>/dev/null) || :
  count=$(sed -n 's/^.* upgraded, \([0-9]*\) newly installed.*$/\1/p' <<<"$summary")
  size=$(sed -n 's/^After this operation, \(.*\) of additional disk space.*$/\1/p' <<<"$summary")
  download=$(sed -n 's/^Need to get \([^ ]* [^ ]*\) .*$/\1/p' <<<"$summary")
  if [ -n "$count" ] && [ -n "$size" ]; then
    echo "installing $# missing packages ($count in all, with what they" \
      "depend on): about $size on disk${download:+, $download to download}:" >&2
  else
    echo "installing $# missing packages and what they depend on:" >&2
  fi
  fold -s -w 76 <<<"$*" | sed 's/^/  /; s/ *$//' >&2
}

# What every build needs: the presets build with Ninja, a plain CMake build
# with make.
BUILD_PACKAGES=(g++ make cmake ninja-build ca-certificates)
# What the tests need besides: GoogleTest and Google Benchmark, the
# release's default clang with its sanitizer and fuzzer runtimes (clang and
# libclang-rt-dev are clang 14 on Debian 12 and clang 19 on Debian 13), and
# the tools the tests drive: the web example's server and browser, the
# man-page linters, systemd-analyze, a booted container for the unit
# (systemd-container, debootstrap), the package checks (lintian, dpkg-dev),
# and socat and netcat for the documentation's examples.
TEST_PACKAGES=(
  "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev
  clang libclang-rt-dev clang-format util-linux procps valgrind git
  lighttpd chromium mandoc systemd groff-base man-db
  systemd-container debootstrap lintian dpkg-dev socat netcat-openbsd
)
# The gateway's tests and W11: nginx and Caddy in front of brindlecaster-http
# (lighttpd and chromium are above). Debian has Caddy from 12 on. Where a
# service manager runs, installing them starts their default sites on port
# 80; the tests start their own, on ports of their own namespaces.
TEST_PACKAGES+=(nginx caddy)
