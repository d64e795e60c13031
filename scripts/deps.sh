# Installs the Debian packages that building and testing need, when they are
# missing. Sourced by the other scripts; takes package names.
#
# As root it installs with apt-get; otherwise it names what is missing and
# fails, since nothing can be built without it.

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
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 &&
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# What every build needs.
BUILD_PACKAGES=(g++ cmake ninja-build ca-certificates)
# What the tests need besides: GoogleTest and Google Benchmark, clang with
# its sanitizer and fuzzer runtimes, and the tools the tests drive: the web
# example's server and browser, the man-page linters, systemd-analyze.
TEST_PACKAGES=(
  "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format util-linux procps valgrind git
  lighttpd chromium mandoc systemd groff-base man-db
  systemd-container debootstrap lintian dpkg-dev
)
