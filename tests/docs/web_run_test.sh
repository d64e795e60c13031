#!/bin/bash
# The web example's run.sh on a machine without the package: with no group
# brindlecaster it must say that the example needs the package or the
# installed units and sysusers file, and start nothing. Exits 77 (skipped)
# where the group exists.
set -u
cd "$(dirname "$0")/../.."
if getent group brindlecaster >/dev/null; then
  echo "the group brindlecaster exists here"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp -r examples/web "$work/web"
want="web example: there is no group brindlecaster: the web example needs the package, or the units and the sysusers file installed as the README's install section says (sudo cmake --install build/release --prefix /usr, then sudo systemd-sysusers && sudo systemctl daemon-reload && sudo systemctl enable --now brindlecaster.socket)"
err=$(BRINDLECASTER_CLIENT=/bin/true LIGHTTPD=/bin/false \
  BRINDLECASTER_SOCKET="$work/none.sock" "$work/web/run.sh" 2>&1)
status=$?
if [ "$status" = 1 ] && [ "$err" = "$want" ]; then
  echo "ok: $err"
  exit 0
fi
echo "FAIL: status $status, said:"
echo "$err" | sed 's/^/  /'
exit 1
