#!/bin/sh
# Usage: ensure_tool.sh PROGRAM=PACKAGE...
# Installs each Debian PACKAGE whose PROGRAM is not on the machine, when
# running as root with apt-get. Never fails: a tool that is still missing
# afterwards makes the tests that need it skip with a line of their own.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive
updated=no
for pair in "$@"; do
  program=${pair%%=*}
  package=${pair#*=}
  if command -v "$program" >/dev/null 2>&1; then
    echo "$program: present"
    continue
  fi
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "$program: missing, and apt-get cannot run here; its tests skip"
    continue
  fi
  if [ "$updated" = no ] &&
    ! apt-cache policy "$package" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    apt-get update -qq >/dev/null 2>&1
    updated=yes
  fi
  # Another test may be installing at the same time: wait for dpkg's lock.
  if apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$package" >/dev/null 2>&1 &&
    command -v "$program" >/dev/null 2>&1; then
    echo "$program: installed package $package"
  else
    echo "$program: could not install package $package; its tests skip"
  fi
done
exit 0
