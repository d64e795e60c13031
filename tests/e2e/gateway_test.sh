#!/bin/bash
# Usage: gateway_test.sh SOURCE_DIR BUILD_DIR EVENT_CROWD
# The gateway from the .deb under a real service manager, behind the web
# servers it ships snippets for: boots a container with
# systemd-nspawn (container.sh), of the machine's own release, installs the package, adds the web
# example's clock as a source, and checks brindlecaster-http.socket
# (root:www-data, 0660), the service's user and sandbox, the example's
# nginx site, Caddyfile (Caddy taken out of www-data, then given it back
# with the example's drop-in) and lighttpd mod_proxy setup, the TCP drop-in; then 1,000
# concurrent event-stream clients through nginx (EVENT_CROWD, run in the
# container's network namespace) each get 200, text/event-stream and whole
# events from one clock process, and headless Chromium shows the page.
# Everything stays on the container's own loopback.
#
# Needs root; exits 77 (skipped) with one line when the machine cannot
# build or boot the container.
set -uo pipefail
source_dir=$(cd "$1" && pwd -P)
build_dir=$(cd "$2" && pwd -P)
event_crowd=$3
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C
work="$build_dir/gateway-e2e"
mkdir -p "$work"
started=$(date +%s)
# How many clients at once, and how many events each must get.
CROWD=${BRINDLECASTER_E2E_CROWD:-1000}

. "$source_dir/tests/e2e/container.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
container_enter "$@"
container_tools
[ -x "$event_crowd" ] || skip "no event_crowd at $event_crowd"

say "== package"
container_package
# Caddy is in Debian from 12 on; where a release lacks it, leave it out
# here and the Caddy checks skip.
container_suite
container_root systemd,systemd-sysv,dbus,procps,curl,nginx,caddy,lighttpd
container_overlay
cp "$deb" "$root/var/tmp/"
# The web servers' own sites all want port 80: none starts at boot, and
# each is set up below with the example's file.
rm -f "$root"/etc/systemd/system/multi-user.target.wants/{nginx,caddy,lighttpd}.service
# debootstrap's minbase has no /etc/hosts, and Caddy looks up localhost
# for its administration endpoint.
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' >"$root/etc/hosts"

say "== boot, install"
boot
install_out=$(in_ct dpkg -i "/var/tmp/$(basename "$deb")" 2>&1)
status=$?
printf '%s\n' "$install_out" | sed 's/^/    /'
check "dpkg -i installs the package" test "$status" -eq 0
check "the postinst enabled and started brindlecaster-http.socket" \
  test "$(in_ct systemctl is-enabled brindlecaster-http.socket)" = enabled -a \
  "$(in_ct systemctl is-active brindlecaster-http.socket)" = active
groups=$(in_ct id -nG brindlecaster-http 2>&1)
say "  brindlecaster-http's groups: $groups"
check "user brindlecaster-http exists, in group brindlecaster" \
  grep -qw brindlecaster <<<"$groups"
socket_facts=$(in_ct stat -c '%F %U:%G %a' /run/brindlecaster-http.sock 2>&1)
say "  /run/brindlecaster-http.sock: $socket_facts"
check "the socket is root:www-data, mode 0660" \
  test "$socket_facts" = "socket root:www-data 660"
check "no gateway runs before the first connection" \
  test -z "$(in_ct pgrep -f "^/usr/sbin/brindlecaster-http")"

say "== a source"
doc=/usr/share/doc/brindlecaster/examples/web
in_ct install -m 0755 "$doc/sources/clock" /etc/brindlecaster/sources/clock
in_ct systemctl enable --now brindlecaster-http.socket >/dev/null 2>&1
direct=$(in_ct curl -s -i -N --max-time 3 --unix-socket /run/brindlecaster-http.sock \
  http://localhost/clock)
say "  GET /clock on the socket: $(head -n 1 <<<"$direct" | tr -d '\r')," \
  "$(grep -c '^data:' <<<"$direct") events"
check "GET /clock on the gateway's socket gets 200 and events" \
  test "$(head -n 1 <<<"$direct" | tr -d '\r')" = "HTTP/1.1 200 OK" -a \
  "$(grep -c '^data:' <<<"$direct")" -ge 1
gateway=$(in_ct ps -o user:20=,pid=,args= -C brindlecaster-http)
say "  gateway: $gateway"
gateway_caps=$(in_ct grep CapEff "/proc/$(awk '{print $2}' <<<"$gateway")/status" 2>/dev/null)
check "the gateway runs as brindlecaster-http, without capabilities" \
  test "$(awk '{print $1}' <<<"$gateway")" = brindlecaster-http -a \
  "$(awk '{print $2}' <<<"$gateway_caps")" = 0000000000000000
security=$(in_ct systemd-analyze security brindlecaster-http.service --no-pager 2>&1)
summary=$(grep 'Overall exposure level' <<<"$security")
say "  systemd-analyze security brindlecaster-http.service: ${summary#→ }"
score=$(sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p' <<<"$summary")
check "its exposure level is at most 2.5" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.5) }'
refused=$(in_ct setpriv --reuid=nobody --regid=nogroup --clear-groups \
  curl -s -o /dev/null -w '%{http_code}' --unix-socket /run/brindlecaster-http.sock \
  http://localhost/clock 2>&1)
check "a user outside www-data cannot connect (curl: $refused)" test "$refused" = 000

# events_via NAME URL: curl's head and events for three seconds.
events_via() {
  in_ct curl -s -i -N --max-time 3 "$2" >"$run/$1.out" 2>&1
  say "  $1: $(head -n 1 "$run/$1.out" | tr -d '\r'), $(grep -c '^data:' "$run/$1.out") events," \
    "$(grep -i -m 1 '^content-type:' "$run/$1.out" | tr -d '\r')"
}
# served NAME: 200, an event stream, and at least two whole events.
served() {
  head -n 1 "$run/$1.out" | grep -q '^HTTP/1.1 200 ' &&
    grep -qi '^content-type: text/event-stream' "$run/$1.out" &&
    [ "$(grep -c '^data: {"n": ' "$run/$1.out")" -ge 2 ]
}

say "== nginx with the example's site"
in_ct rm -f /etc/nginx/sites-enabled/default
in_ct ln -s "$doc/nginx.conf" /etc/nginx/sites-enabled/brindlecaster
# As the site's comment says: two connections per browser.
in_ct sed -i 's/worker_connections [0-9]*;/worker_connections 4096;/' /etc/nginx/nginx.conf
in_ct systemctl restart nginx
events_via nginx http://127.0.0.1:8080/events/clock
check "nginx relays the clock's events" served nginx
page=$(in_ct curl -s http://127.0.0.1:8080/)
check "nginx serves the example's page" grep -q 'EventSource("events/clock")' <<<"$page"

say "== $CROWD clients at once through nginx"
# The clock of the requests above ends at its first tick without a
# reader; until then it would count as a second process.
clock_procs() { in_ct pgrep -c -f "^/bin/sh /etc/brindlecaster/sources/clock"; }
for _ in $(seq 50); do
  [ "$(clock_procs)" -eq 0 ] && break
  sleep 0.1
done
in_net "$event_crowd" 127.0.0.1 8080 /events/clock "$CROWD" 2 120 >"$run/crowd.out" 2>&1 &
crowd=$!
# The clock's processes while the crowd is served (the script's shell; a
# tick's sleep is a process of its own and not counted).
most=0
while kill -0 "$crowd" 2>/dev/null; do
  n=$(clock_procs)
  [ "${n:-0}" -gt "$most" ] && most=$n
  sleep 0.2
done
wait "$crowd"
crowd_status=$?
say "  $(cat "$run/crowd.out")"
say "  clock processes at most while they were served: $most"
check "all $CROWD got 200, text/event-stream and two whole events" test "$crowd_status" -eq 0
check "one clock process served them all" \
  test "$most" -eq 1 -a "$(sed -n 's/.*clock pids://p' "$run/crowd.out" | wc -w)" -eq 1
in_ct journalctl -u brindlecaster-http -o cat --no-pager | tail -n 5 | sed 's/^/    gateway log: /'

say "== Caddy with the example's Caddyfile"
if in_ct test -x /usr/bin/caddy; then
  in_ct cp "$doc/Caddyfile" /etc/caddy/Caddyfile
  # Debian's package puts caddy in www-data when that group exists as it
  # is installed; one installed before it, or built elsewhere, is not.
  say "  caddy's groups as installed: $(in_ct id -nG caddy)"
  in_ct gpasswd -d caddy www-data >/dev/null
  in_ct systemctl restart caddy ||
    in_ct journalctl -u caddy -o cat --no-pager | tail -n 5 | sed 's/^/    caddy: /'
  events_via caddy-alone http://127.0.0.1:8081/events/clock
  check "Caddy outside www-data may not connect: 502" \
    grep -q '^HTTP/1.1 502 ' "$run/caddy-alone.out"
  in_ct mkdir -p /etc/systemd/system/caddy.service.d
  in_ct cp "$doc/systemd/caddy.service.d/www-data.conf" /etc/systemd/system/caddy.service.d/
  in_ct systemctl daemon-reload
  in_ct systemctl restart caddy
  events_via caddy http://127.0.0.1:8081/events/clock
  check "with the drop-in, Caddy relays the clock's events" served caddy
else
  say "  skipped: this release has no Caddy"
fi

say "== lighttpd with mod_proxy"
in_ct systemd-run --quiet --unit=lighttpd-proxy lighttpd -D -f "$doc/lighttpd-proxy.conf"
for _ in $(seq 50); do
  in_ct curl -s -o /dev/null http://127.0.0.1:8082/ && break
  sleep 0.1
done
events_via lighttpd http://127.0.0.1:8082/events/clock
check "lighttpd's mod_proxy relays the clock's events" served lighttpd

say "== the TCP drop-in"
in_ct mkdir -p /etc/systemd/system/brindlecaster-http.socket.d
in_ct cp "$doc/systemd/brindlecaster-http.socket.d/tcp.conf" \
  /etc/systemd/system/brindlecaster-http.socket.d/
in_ct systemctl daemon-reload
in_ct systemctl stop brindlecaster-http.service 2>/dev/null
in_ct systemctl restart brindlecaster-http.socket
events_via tcp http://127.0.0.1:8090/clock
check "the gateway serves on 127.0.0.1:8090 too" served tcp
events_via nginx-again http://127.0.0.1:8080/events/clock
check "and on its Unix socket still" served nginx-again

say "== headless Chromium on the page, through nginx"
chromium=$(command -v chromium || true)
if [ -n "$chromium" ]; then
  profile=$(mktemp -d)
  # Root needs --no-sandbox; everyone else keeps Chromium's sandbox.
  no_sandbox=
  [ "$(id -u)" -eq 0 ] && no_sandbox=--no-sandbox
  dom=$(in_net env HOME="$profile" timeout 90 "$chromium" --headless $no_sandbox \
    --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile/data" \
    --virtual-time-budget=10000 --dump-dom "http://127.0.0.1:8080/?updates=2" 2>"$run/chromium.err")
  rm -rf "$profile"
  say "  the page says: $(grep -o '<span id="count">[0-9]*</span>\|closed after [0-9]* updates' <<<"$dom" | tr '\n' ' ')"
  check "Chromium's page received two updates through nginx" \
    grep -q 'closed after 2 updates' <<<"$dom"
else
  say "  skipped: chromium is not installed (scripts/deps.sh installs it)"
fi

say "== removal"
in_ct dpkg -r brindlecaster >/dev/null 2>&1
check "removal stops the gateway and removes its socket" \
  test -z "$(in_ct pgrep -f "^/usr/sbin/brindlecaster-http")" -a \
  "$(in_ct test -e /run/brindlecaster-http.sock && echo present || echo gone)" = gone

poweroff
say "== $failures failed; took $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]
