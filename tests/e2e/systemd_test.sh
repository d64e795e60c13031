#!/bin/bash
# Usage: systemd_test.sh SOURCE_DIR BUILD_DIR
# The .deb under a real service manager: builds the package with CPack,
# boots a container of the machine's own Debian release (12 or 13) with
# systemd-nspawn, installs the package with dpkg, and checks what the units
# promise: the socket at boot and no daemon, the daemon started by the first
# connection as user brindlecaster with only CAP_SETUID and CAP_SETGID, each
# stream's command under a uid of its own that reaches neither another
# member's command nor the daemon, members of the group served and others
# refused, the sandbox's exposure level and the documented commands working
# under it, the status line, the SIGUSR1 listing and the build's version, no
# connection attempt lost across restarts, nothing left in the
# service's cgroup after a stop, each member's streams and the daemon's
# warnings in the journal (command texts escaped), the web example as
# www-data, and nothing left behind by a purge. lintian checks the package.
# Nothing here depends on the machine running no other such container: no
# uid-wide limit is used, and leftovers are looked for in the container's
# own cgroup of the service.
#
# The container's root is made with debootstrap once and cached under
# BUILD_DIR/systemd-e2e, keyed on the suite, mirror and package list; each
# run boots a throw-away overlay of it. Needs root; exits 77 (skipped) with
# one line when the machine cannot build or boot the container.
set -uo pipefail
source_dir=$(cd "$1" && pwd -P)
build_dir=$(cd "$2" && pwd -P)
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C
work="$build_dir/systemd-e2e"
mkdir -p "$work"
started=$(date +%s)

. "$source_dir/tests/e2e/container.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
container_enter "$@"
container_tools lintian

# --- The package ---------------------------------------------------------
say "== package"
container_package
# lintian complains when run as root; it reads a copy of the package as
# nobody.
lint_dir=$(mktemp -d)
chmod 0755 "$lint_dir"
install -m 0644 "$deb" "$lint_dir/"
lintian_out=$(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME=/tmp lintian --pedantic "$lint_dir/$(basename "$deb")" 2>&1)
rm -rf "$lint_dir"
say "  lintian --pedantic $(basename "$deb"):"
if [ -n "$lintian_out" ]; then printf '%s\n' "$lintian_out" | sed 's/^/    /'; else say "    (nothing)"; fi
check "lintian reports no error and no warning" \
  test -z "$(printf '%s\n' "$lintian_out" | grep -E '^[EW]:')"

# --- The container's root ------------------------------------------------
container_suite
container_root systemd,systemd-sysv,dbus,procps,lighttpd,curl
container_overlay
cp "$deb" "$root/var/tmp/"

# service_procs: the processes in brindlecaster.service's own cgroup, as
# the container's service manager keeps it (nothing once it is gone), in
# whichever hierarchy it uses: cgroup2 alone, or beside the legacy ones.
service_procs() {
  in_ct sh -c 'for base in /sys/fs/cgroup/unified /sys/fs/cgroup /sys/fs/cgroup/systemd; do
    f=$base/system.slice/brindlecaster.service/cgroup.procs
    if [ -r "$f" ]; then cat "$f"; exit; fi
  done'
}
# describe_procs PID...: "user pid args" of each, for the output.
describe_procs() {
  [ $# -gt 0 ] || return 0
  in_ct ps -o user:20=,pid=,args= -p "$(printf '%s,' "$@" | sed 's/,$//')"
}

say "== boot, install"
boot
files_before=$(in_ct find / -xdev \( -path /proc -o -path /sys -o -path /dev \
  -o -path /run -o -path /tmp -o -path /var/log -o -path /var/cache \
  -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune -o -print | sort)
install_out=$(in_ct dpkg -i "/var/tmp/$(basename "$deb")" 2>&1)
status=$?
printf '%s\n' "$install_out" | sed 's/^/    /'
check "dpkg -i installs the package" test "$status" -eq 0
check "the postinst created user and group brindlecaster" \
  in_ct getent passwd brindlecaster >/dev/null
check "the postinst started brindlecaster.socket" \
  test "$(in_ct systemctl is-active brindlecaster.socket)" = active
in_ct useradd -m -G brindlecaster member
in_ct useradd -m -G brindlecaster member2
in_ct useradd -m outsider
# Debian 13 makes new homes 0700 (HOME_MODE in login.defs), Debian 12
# 0755: member opens theirs to others, so that what is checked below is
# the sandbox's read-only /home, not the mode of one folder.
in_ct chmod 0755 /home/member
in_ct usermod -a -G brindlecaster www-data

say "== after a reboot"
poweroff
boot
socket_facts=$(in_ct stat -c '%F %U:%G %a' /run/brindlecaster.sock 2>&1)
say "  /run/brindlecaster.sock: $socket_facts"
check "the socket is there at boot, root:brindlecaster, mode 0660" \
  test "$socket_facts" = "socket root:brindlecaster 660"
say "  brindlecaster.socket $(in_ct systemctl is-active brindlecaster.socket)," \
  "brindlecaster.service $(in_ct systemctl is-active brindlecaster.service)"
check "no daemon runs before the first connection" \
  test -z "$(in_ct pgrep -x brindlecaster)"

say "== first connection, by user member (group brindlecaster)"
reply=$(as_user member brindlecaster-client 'id -u; id -gn; id -Gn; grep CapEff /proc/self/status' 2>&1)
status=$?
say "  member got (status $status): $(printf '%s' "$reply" | tr '\n' ' ')"
daemon=$(in_ct ps -o user:20=,pid=,args= -C brindlecaster)
say "  daemon: $daemon"
daemon_pid=$(awk '{print $2}' <<<"$daemon")
daemon_caps=$(in_ct grep CapEff "/proc/$daemon_pid/status" 2>/dev/null)
say "  daemon's $daemon_caps"
check "member is served" test "$status" -eq 0
check "the first connection started the daemon as user brindlecaster" \
  test "$(awk '{print $1}' <<<"$daemon")" = brindlecaster
command_uid=$(head -n 1 <<<"$reply")
check "its command runs as a uid of 81920-98303, group brindlecaster-streams, with no capabilities" \
  test "$command_uid" -ge 81920 -a "$command_uid" -le 98303 -a \
  "$(tail -n +2 <<<"$reply")" = "$(printf 'brindlecaster-streams\nbrindlecaster-streams\nCapEff:\t0000000000000000')"
check "the daemon holds CAP_SETUID and CAP_SETGID and nothing else" \
  test "$(awk '{print $2}' <<<"$daemon_caps")" = 00000000000000c0
check "the daemon is not dumpable (its /proc files are root's)" \
  test "$(in_ct stat -c %U "/proc/$daemon_pid/environ")" = root

say "== user outsider (not in the group)"
refused=$(as_user outsider brindlecaster-client 'echo run-by-outsider' 2>&1)
status=$?
say "  outsider got (status $status): $refused"
check "outsider is refused with Permission denied (status 77)" \
  test "$status" -eq 77 -a -n "$(grep 'Permission denied' <<<"$refused")"

say "== the sandbox"
security=$(in_ct systemd-analyze security brindlecaster.service --no-pager 2>&1)
summary=$(grep 'Overall exposure level' <<<"$security")
say "  systemd-analyze security brindlecaster.service: ${summary#→ }"
# What stays exposed ("-" in the C locale), each for a reason the unit
# gives.
printf '%s\n' "$security" | grep -E '^(- |✗)' | cut -c1-60 | sed 's/ *$//; s/^/    /'
score=$(sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p' <<<"$summary")
check "the exposure level is at most 3.0" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 3.0) }'
# The README's clock: its preamble, then an event a second.
clock=$(as_user member timeout 2.5 brindlecaster-client \
  'echo "status: ok"; echo; while sleep 1; do date; echo; done')
say "  clock: $(printf '%s' "$clock" | tr '\n' ' ')"
check "the README's clock loop runs" \
  test "$(head -n 1 <<<"$clock")" = "status: ok" -a "$(grep -c UTC <<<"$clock")" -ge 1
# /home is readable and not writable; /tmp is the machine's own.
in_ct setpriv --reuid=member --regid=member --init-groups sh -c \
  'echo notes of member >/home/member/notes && mkdir -m 1777 /home/member/drop'
home=$(as_user member brindlecaster-client \
  'cat /home/member/notes; touch /home/member/drop/x 2>&1 || :')
say "  /home: $(printf '%s' "$home" | tr '\n' ' ')"
check "a file under /home is read" test "$(head -n 1 <<<"$home")" = "notes of member"
check "/home is read-only to commands" grep -q 'Read-only file system' <<<"$home"
tmp=$(as_user member brindlecaster-client \
  'echo written by a command >/tmp/brindlecaster-e2e && cat /tmp/brindlecaster-e2e')
outside=$(in_ct cat /tmp/brindlecaster-e2e 2>&1)
say "  /tmp: the command read back \"$tmp\", outside the service \"$outside\""
check "a file written in /tmp reads back, and outside the service too" \
  test "$tmp" = "written by a command" -a "$outside" = "written by a command"
in_ct rm -f /tmp/brindlecaster-e2e
# A log that only the group adm reads, followed with the README's drop-in.
in_ct sh -c 'echo first line >/var/log/brindlecaster-e2e.log &&
  chown root:adm /var/log/brindlecaster-e2e.log &&
  chmod 0640 /var/log/brindlecaster-e2e.log'
denied=$(as_user member brindlecaster-client \
  'tail -n 1 /var/log/brindlecaster-e2e.log 2>&1')
in_ct mkdir -p /etc/systemd/system/brindlecaster.service.d
printf '[Service]\nSupplementaryGroups=adm\n' \
  >"$root/etc/systemd/system/brindlecaster.service.d/adm.conf"
in_ct systemctl daemon-reload
in_ct systemctl restart brindlecaster.service
{
  sleep 1
  in_ct sh -c 'echo second line >>/var/log/brindlecaster-e2e.log'
} &
appender=$!
followed=$(as_user member timeout 2.5 brindlecaster-client \
  'tail -F /var/log/brindlecaster-e2e.log | sed -u G')
wait "$appender"
in_ct rm -r /etc/systemd/system/brindlecaster.service.d /var/log/brindlecaster-e2e.log
in_ct systemctl daemon-reload
in_ct systemctl restart brindlecaster.service
say "  without the group adm: $denied"
say "  tail -F with it: $(printf '%s' "$followed" | tr '\n' ' ')"
check "without the group adm the log is not readable" \
  grep -q 'Permission denied' <<<"$denied"
check "with the adm drop-in, tail -F follows the log" \
  test "$followed" = "$(printf 'first line\n\nsecond line\n')"

say "== two members: A's command against B's and the daemon"
# B's command holds a secret in its environment and stays; A's command
# tries to read it (environment, memory), to stop B's, and to signal and
# read the daemon.
as_user member2 brindlecaster-client \
  'export SECRET=b-secret-e2e; echo $$; echo; exec sleep 600' >"$root/var/tmp/b.out" &
b_client=$!
for _ in $(seq 50); do
  [ -s "$root/var/tmp/b.out" ] && break
  sleep 0.1
done
b_pid=$(head -n 1 "$root/var/tmp/b.out")
daemon_pid=$(in_ct systemctl show -P MainPID brindlecaster.service)
# Opening mem is where the kernel asks whether the memory may be read.
attempts=$(as_user member brindlecaster-client "
  echo -n \"\$(id -u) \"
  try() { what=\$1; shift; if \"\$@\" >/dev/null 2>&1; then echo -n \"\$what:yes \"; else echo -n \"\$what:no \"; fi; }
  for p in $b_pid \$PPID; do
    try environ grep -q . /proc/\$p/environ
    try mem sh -c \"exec 3</proc/\$p/mem\"
    try stop kill -STOP \$p; try term kill -TERM \$p; echo -n '| '
  done; echo")
b_state=$(in_ct ps -o stat= -p "$b_pid")
b_uid=$(in_ct ps -o uid= -p "$b_pid" | tr -d ' ')
say "  B's command: pid $b_pid, uid $b_uid, state $b_state; daemon $daemon_pid"
a_uid=${attempts%% *}
attempts=${attempts#* }
say "  A's command (uid $a_uid) on B's command, then the daemon: $attempts"
check "A's command cannot read B's environment or memory, nor signal it or the daemon" \
  test "$attempts" = "environ:no mem:no stop:no term:no | environ:no mem:no stop:no term:no | "
check "B's command runs on, under a uid of its own, not A's" \
  test "${b_state:0:1}" = S -a "$b_uid" -ge 81920 -a "$b_uid" -le 98303 -a \
  "$a_uid" -ge 81920 -a "$a_uid" -le 98303 -a "$b_uid" != "$a_uid"
check "the daemon runs on" in_ct kill -0 "$daemon_pid"
# The administrator ends B's stream as the manual shows: its process group.
in_ct kill -- "-$b_pid"
wait "$b_client"
check "kill -- -PID ends B's stream and its client" in_ct test ! -e "/proc/$b_pid"
# And by uid: a pipeline of two processes under one uid.
as_user member brindlecaster-client 'echo; sleep 600 | cat' >/dev/null &
p_client=$!
p_uid=
for _ in $(seq 50); do
  p_uid=$(in_ct ps -o uid= -C sleep | tr -d ' ' | head -n 1)
  [ -n "$p_uid" ] && break
  sleep 0.1
done
in_ct pkill -U "$p_uid"
wait "$p_client"
check "pkill -U UID ends a stream's whole pipeline" \
  test -n "$p_uid" -a -z "$(in_ct pgrep -U "$p_uid")"

say "== the journal"
# A command's standard error; each member's stream; and a daemon warning,
# from a command whose preamble grows long, whose text holds a line feed,
# an escape and a byte 0xFF.
as_user member brindlecaster-client 'echo written-to-stderr >&2' >/dev/null
as_user member brindlecaster-client 'echo run-by-member' >/dev/null
as_user member2 brindlecaster-client 'echo run-by-member2' >/dev/null
printf 'head -c 70000 /dev/zero; : "\n\033[31m\377"' |
  as_user member brindlecaster-client - >/dev/null
shown='head -c 70000 /dev/zero; : "\n\x1b[31m\xff"'
sleep 0.5
journal=$(in_ct journalctl -u brindlecaster.service -o cat --no-pager 2>&1)
record=$(in_ct journalctl -u brindlecaster.service -p info -o cat --no-pager 2>&1 |
  grep -E '^(start|end): ')
printf '%s\n' "$journal" | grep -F -e "$shown' has" | sed 's/^/    journal: /'
in_ct journalctl -t brindlecaster-command -o cat --no-pager | grep -F written-to-stderr |
  sed 's/^/    journal: /'
printf '%s\n' "$record" | grep -F -e run-by- -e "$shown" |
  sed 's/^/    journalctl -p info: /'
check "the journal holds a command's standard error, as brindlecaster-command" \
  test -n "$(in_ct journalctl -t brindlecaster-command -o cat --no-pager | grep written-to-stderr)"
check "the journal holds the daemon's warning, its command escaped" \
  grep -q -F "command \`$shown' has written 65536 bytes without an empty line" <<<"$journal"
for user in member member2; do
  uid=$(in_ct id -u "$user")
  start_line="^start: process [0-9]+ as uid [0-9]+ for uid $uid \(pid [0-9]+\): command \`echo run-by-$user'\$"
  end_line="^end: output ended after [0-9.]+ s, 1 client \(0 dropped\), [0-9]+ bytes, uid $uid: command \`echo run-by-$user'\$"
  check "-p info shows $user's stream started for uid $uid, and its end" \
    test -n "$(grep -E "$start_line" <<<"$record")" -a -n "$(grep -E "$end_line" <<<"$record")"
done
check "-p info shows the escaped command's start and end" \
  test "$(grep -c -F ": command \`$shown'" <<<"$record")" -eq 2
check "nothing shows of the outsider's refused connection" \
  test -z "$(grep run-by-outsider <<<"$journal")"

say "== the record's fields"
# member2 forges member's start line, on its command's standard error and
# through logger; neither may pass for the daemon's entries.
member_uid=$(in_ct id -u member)
forged="start: process 7 for uid $member_uid (pid 1): command \`cat /etc/shadow'"
printf '%s\n' "$forged" >"$root/var/tmp/forged"
chmod 0644 "$root/var/tmp/forged"
as_user member2 brindlecaster-client \
  'cat /var/tmp/forged >&2; logger -t brindlecaster "$(cat /var/tmp/forged)"; echo forged' >/dev/null
start_id=d798eded88094d83b99f171bb75e83b2
end_id=fa4d68dfbfe042129e9614aaaec1515b
sleep 0.5
by_uid=$(in_ct journalctl -u brindlecaster CLIENT_UID="$member_uid" -o cat --no-pager 2>&1)
printf '%s\n' "$by_uid" | sed 's/^/    CLIENT_UID=$member_uid: /'
check "CLIENT_UID=$member_uid finds member's starts and nothing member2 forged" \
  test -n "$(grep -F "command \`echo run-by-member'" <<<"$by_uid")" -a \
  -z "$(grep -e run-by-member2 -e /etc/shadow <<<"$by_uid")"
# By identifier, not by unit: the journal takes each line's sender from its
# credentials, and finds no unit for a process that has already exited.
check "the forged line is in the journal, from the command's stream and logger" \
  test "$(in_ct journalctl -o cat --no-pager -t brindlecaster-command | grep -c -F "$forged")" -eq 1 -a \
  "$(in_ct journalctl -o cat --no-pager _TRANSPORT=syslog -t brindlecaster | grep -c -F "$forged")" -eq 1
senders=$(in_ct journalctl MESSAGE_ID=$start_id MESSAGE_ID=$end_id -o cat \
  --output-fields=_EXE --no-pager | sort | uniq -c)
say "  MESSAGE_ID=start or end, by sender: $senders"
# systemd 257's journal, in a container booted from inside a chroot, may
# show the executable's path with the folder the container's root is in
# before it: the path's end is compared.
check "MESSAGE_ID= gives only the daemon's entries" \
  test "$(awk '{ sub(/^.*\/usr\/sbin\//, "/usr/sbin/", $2); print $2 }' <<<"$senders")" = /usr/sbin/brindlecaster -a \
  -z "$(in_ct journalctl MESSAGE_ID=$start_id -o cat --no-pager | grep /etc/shadow)"
daemon_uid=$(in_ct id -u brindlecaster)
readme_query=$(in_ct journalctl -u brindlecaster _UID="$daemon_uid" \
  MESSAGE_ID=$start_id MESSAGE_ID=$end_id -o cat --no-pager)
check "the README's query gives the starts and ends, nothing forged" \
  test -n "$(grep '^start: ' <<<"$readme_query")" -a \
  -n "$(grep '^end: ' <<<"$readme_query")" -a -z "$(grep /etc/shadow <<<"$readme_query")"
stream_id=$(in_ct journalctl -u brindlecaster MESSAGE_ID=$start_id -o cat \
  --output-fields=STREAM_ID --no-pager -g "command \`echo run-by-member'\$" | head -n 1)
story=$(in_ct journalctl -u brindlecaster STREAM_ID="$stream_id" -o cat --no-pager)
printf '%s\n' "$story" | sed "s/^/    STREAM_ID=$stream_id: /"
check "STREAM_ID joins the stream's start and end" \
  test "$(grep -c "command \`echo run-by-member'\$" <<<"$story")" -eq 2 -a \
  "$(grep -c -e '^start: ' -e '^end: ' <<<"$story")" -eq 2
# The README's way to the standard error of one stream.
STREAM_ID=$(in_ct journalctl -u brindlecaster MESSAGE_ID=$start_id -o cat \
  --output-fields=STREAM_ID --no-pager -g 'echo forged' | head -n 1)
id=$(in_ct journalctl -u brindlecaster -o cat --output-fields=_STREAM_ID \
  SYSLOG_IDENTIFIER=brindlecaster-command _UID="$daemon_uid" \
  -g "^standard error of stream $STREAM_ID\$" --no-pager | head -n 1)
stderr_story=$(in_ct journalctl _STREAM_ID="$id" -o cat --no-pager)
printf '%s\n' "$stderr_story" | sed 's/^/    its standard error: /'
check "the README's recipe finds the stream's standard error" \
  test "$stderr_story" = "$(printf 'standard error of stream %s\n%s' "$STREAM_ID" "$forged")"
explained=$(in_ct journalctl -x -u brindlecaster MESSAGE_ID=$start_id -n 1 --no-pager 2>&1)
printf '%s\n' "$explained" | sed 's/^/    journalctl -x: /'
check "journalctl -x explains a start entry from the catalog" \
  grep -q 'Subject: brindlecaster started a stream, process [0-9]*, for uid ' <<<"$explained"
say "  a start and an end entry, journalctl -o verbose:"
in_ct journalctl -u brindlecaster STREAM_ID="$stream_id" -o verbose --no-pager |
  sed 's/^/    /'

say "== the live view: systemctl status, SIGUSR1, which build"
# A stream that member holds open, writing an event every 0.2 s.
# In a subshell, so that its end by a signal is not reported here.
(as_user member brindlecaster-client \
  'printf "live\n\n"; while sleep 0.2; do printf "tick\n\n"; done' >/dev/null 2>&1) &
holder=$!
status_text() { in_ct systemctl show -P StatusText brindlecaster.service; }
for _ in $(seq 100); do
  case $(status_text) in "1 stream, 1 client, "*) break ;; esac
  sleep 0.1
done
status_out=$(in_ct systemctl status brindlecaster.service --no-pager 2>&1)
printf '%s\n' "$status_out" | grep -E 'Active:|Status:|Main PID:' | sed 's/^/    /'
check "the unit is Type=notify and active" \
  test "$(in_ct systemctl show -P Type brindlecaster.service)" = notify -a \
  "$(in_ct systemctl show -P ActiveState brindlecaster.service)" = active
check "systemctl status shows the status line of one stream and one client" \
  grep -q -E '^ *Status: "1 stream, 1 client, [0-9]+ B/s"$' <<<"$status_out"
member_uid=$(in_ct id -u member)
listed_id=8d1392f5ec01469593dd76aac8860e22
in_ct systemctl kill --kill-who=main --signal=SIGUSR1 brindlecaster.service
listed=
for _ in $(seq 50); do
  listed=$(in_ct journalctl -u brindlecaster.service MESSAGE_ID=$listed_id -o cat --no-pager 2>/dev/null)
  [ -n "$listed" ] && break
  sleep 0.1
done
printf '%s\n' "$listed" | sed 's/^/    SIGUSR1: /'
listed_uid=$(sed -n 's/^running: process [0-9]* as uid \([0-9]*\) .*/\1/p' <<<"$listed" | head -n 1)
check "SIGUSR1 lists the running stream, for member, under a stream's own uid" \
  test "$(grep -c -E "^running: process [0-9]+ as uid [0-9]+ for [0-9.]+ s, 1 client now, 1 client in all \(0 dropped\), [0-9]+ bytes, uid $member_uid: command \`printf " <<<"$listed")" -eq 1 \
  -a "${listed_uid:-0}" -ge 81920 -a "${listed_uid:-0}" -le 98303
shell_pid=$(sed -n 's/^running: process \([0-9]*\) .*/\1/p' <<<"$listed" | head -n 1)
check "the command outlives the signal" in_ct kill -0 "${shell_pid:-0}"
# The client inside the container, by its name (nsenter's own pid here is
# not its): member runs no other.
in_ct kill $(in_ct pgrep -u member -x brindlecaster-c) 2>/dev/null
wait "$holder" 2>/dev/null
for _ in $(seq 100); do
  [ "$(status_text)" = "0 streams, 0 clients, 0 B/s" ] && break
  sleep 0.1
done
say "  once the client has gone: Status: \"$(status_text)\""
check "the status line falls back to no stream, no client, 0 B/s" \
  test "$(status_text)" = "0 streams, 0 clients, 0 B/s"
client_version=$(in_ct brindlecaster-client --version)
startup=$(in_ct journalctl -u brindlecaster.service \
  MESSAGE_ID=0908526607f04519884b0e3977bf01f3 -o cat --no-pager | tail -n 1)
package_version=$(in_ct dpkg-query -W -f '${Version}' brindlecaster)
revision=$(sed -n 's/.*(revision \(.*\))$/\1/p' <<<"$client_version")
commit=$(sed -E 's/-dirty$//; s/.*-g([0-9a-f]+)$/\1/' <<<"$revision")
say "  client: $client_version; daemon: $startup; package: $package_version"
check "the daemon's start-up entry names the client's version and revision" \
  test -n "$revision" -a "$startup" = "brindlecaster ${client_version#brindlecaster-client } serving"
check "the package version names the commit" \
  test -n "$commit" -a -n "$(grep -F "$commit" <<<"$package_version")"

say "== systemctl restart while 50 clients keep connecting"
# Each client loop records, per connection, the client's exit status,
# whether the command's output ("ok") arrived, and the client's complaint.
cat >"$root/var/tmp/connect-loop" <<'EOF'
#!/bin/sh
while [ ! -e /var/tmp/stop-connecting ]; do
  out=$(brindlecaster-client 'echo ok' 2>/var/tmp/err.$1)
  echo "$? ${out:-none} $(head -n 1 /var/tmp/err.$1)"
done >"/var/tmp/connections.$1"
EOF
chmod 0755 "$root/var/tmp/connect-loop"
rm -f "$root"/var/tmp/stop-connecting "$root"/var/tmp/connections.*
# systemd refuses a sixth start within ten seconds (StartLimitBurst=5), and
# the adm drop-in's two restarts above may fall in the same ten seconds as
# these three: the count starts afresh here.
in_ct systemctl reset-failed brindlecaster.service
in_ct sh -c 'for i in $(seq 50); do
  setpriv --reuid=member --regid=member --init-groups /var/tmp/connect-loop $i &
done; wait' &
loops=$!
# The listening socket's inode: the same one must serve throughout.
inode_before=$(in_ct stat -c %i /run/brindlecaster.sock)
pids=$(in_ct systemctl show -P MainPID brindlecaster.service)
for _ in 1 2 3; do
  sleep 1
  in_ct systemctl restart brindlecaster.service
  pids="$pids $(in_ct systemctl show -P MainPID brindlecaster.service)"
done
sleep 1
touch "$root/var/tmp/stop-connecting"
wait "$loops"
inode_after=$(in_ct stat -c %i /run/brindlecaster.sock)
# Lost: a connect that failed (the socket missing, refusing or full). A
# client that the stopping daemon had already accepted is closed by it,
# as every client is at a stop: without output when its command had not
# written yet, with a reset when its request was still unread, or with a
# broken pipe when it had not yet sent it. Those are counted apart, and
# nothing else may happen.
results=$(cat "$root"/var/tmp/connections.*)
total=$(grep -c . <<<"$results")
served=$(grep -c '^0 ok $' <<<"$results")
lost=$(grep -c 'cannot connect' <<<"$results")
no_output=$(grep -c '^0 none $' <<<"$results")
reset=$(grep -c '^74 none .*lost the connection .*Connection reset by peer' <<<"$results")
unsent=$(grep -c '^74 none .*cannot send the command .*Broken pipe' <<<"$results")
say "  daemon pids: $pids; socket inode before and after: $inode_before $inode_after"
say "  connections: $total; served: $served; lost (connect failed): $lost"
say "  accepted by a stopping daemon and closed: $no_output without output," \
  "$reset reset before the request was read, $unsent before it was sent"
grep -v '^0 ok $' <<<"$results" | sort | uniq -c | sed 's/^/    /'
# A command that failed to start would also close without output.
unstarted=$(in_ct journalctl -u brindlecaster.service -o cat --no-pager |
  grep -c "unable to run command \`echo ok'")
say "  commands that failed to start (journal): $unstarted"
check "three restarts happened (four daemon pids)" \
  test "$(tr ' ' '\n' <<<"$pids" | sort -u | grep -c .)" -eq 4
check "one listening socket throughout" test "$inode_before" = "$inode_after"
check "no connection attempt was lost" test "$lost" -eq 0
check "every other client was served or closed by a stopping daemon" \
  test $((served + no_output + reset + unsent)) -eq "$total" -a "$unstarted" -eq 0

say "== the web example, lighttpd as www-data, two curl clients"
in_ct systemd-run --quiet --unit=web-example --setenv=PORT=8080 \
  --setenv=TICK_SECONDS=0.2 /usr/share/doc/brindlecaster/examples/web/run.sh
for _ in $(seq 100); do
  in_ct curl -s -o /dev/null http://127.0.0.1:8080/ && break
  sleep 0.1
done
curls=
for i in 1 2; do
  in_ct curl -s -N --max-time 2 http://127.0.0.1:8080/events.cgi >"$run/curl.$i" &
  curls="$curls $!"
done
wait $curls
for i in 1 2; do
  say "  curl $i: $(grep -c '^data:' "$run/curl.$i") events, first:" \
    "$(grep -m 1 '^data:' "$run/curl.$i")"
done
server=$(in_ct ps -o user:20=,args= -C lighttpd | grep examples/web)
clock=$(in_ct ps -o user:20=,args= -C sh | grep sources/clock)
say "  server: $server"
say "  clock: $clock"
say "  web example's log: $(in_ct journalctl -u web-example -o cat --no-pager | head -n 3 | tr '\n' ' ')"
check "lighttpd runs as www-data" test "$(awk '{print $1}' <<<"$server")" = www-data
clock_uid=$(awk '{print $1}' <<<"$clock")
check "the clock runs as a uid of 81920-98303" \
  test "$clock_uid" -ge 81920 -a "$clock_uid" -le 98303
check "both curl clients received events" \
  test "$(grep -c '^data:' "$run/curl.1")" -gt 0 -a "$(grep -c '^data:' "$run/curl.2")" -gt 0
pids1=$(grep -o '"pid": [0-9]*' "$run/curl.1" | sort -u)
pids2=$(grep -o '"pid": [0-9]*' "$run/curl.2" | sort -u)
check "they shared one clock process" test -n "$pids1" -a "$pids1" = "$pids2"
# The same server reached from a command, over loopback, in the sandbox.
page=$(as_user member brindlecaster-client 'curl -s http://127.0.0.1:8080/')
check "a command's curl gets the page from the web server on loopback" \
  test -n "$page" -a "$page" = "$(in_ct cat /usr/share/doc/brindlecaster/examples/web/htdocs/index.html)"
in_ct systemctl stop web-example

say "== systemctl stop brindlecaster.socket brindlecaster.service"
# A command that never writes again would outlive the daemon but for the
# service's KillMode. The container's own cgroup of the service is where
# to look: other containers may run the same user's daemon.
as_user member brindlecaster-client 'printf "p\n\n"; exec sleep 600' >/dev/null &
client=$!
for _ in $(seq 50); do
  [ -n "$(in_ct pgrep -x sleep)" ] && break
  sleep 0.1
done
main=$(in_ct systemctl show -P MainPID brindlecaster.service)
running=$(service_procs)
say "  in the service's cgroup while it runs: $(printf '%s ' $running)(daemon $main)"
check "the service's cgroup is found, with the daemon and its command" \
  test -n "$(grep -x "$main" <<<"$running")" -a "$(grep -c . <<<"$running")" -ge 2
in_ct systemctl stop brindlecaster.socket brindlecaster.service
wait "$client"
left=$(service_procs)
say "  left in the service's cgroup: ${left:-none}"
describe_procs $left | sed 's/^/    /'
check "no process is left in the service's cgroup" test -z "$left"
check "the socket file is gone" in_ct test ! -e /run/brindlecaster.sock

say "== upgrade, removal, installation again"
# The same version again is what an upgrade runs: the postinst restarts a
# running daemon, and the socket stays.
in_ct systemctl start brindlecaster.socket
as_user member brindlecaster-client 'echo ok' >/dev/null
before=$(in_ct systemctl show -P MainPID brindlecaster.service)
in_ct dpkg -i "/var/tmp/$(basename "$deb")" >/dev/null 2>&1
after=$(in_ct systemctl show -P MainPID brindlecaster.service)
say "  daemon pid before and after: $before $after"
check "an upgrade restarts the daemon and keeps the socket" \
  test "$after" != "$before" -a "$after" != 0 -a \
  "$(in_ct systemctl is-active brindlecaster.socket)" = active
in_ct dpkg -r brindlecaster >/dev/null 2>&1
left=$(service_procs)
links=$(in_ct find /etc/systemd -name 'brindlecaster*')
socket_file=$(in_ct test -e /run/brindlecaster.sock && echo present || echo gone)
say "  after dpkg -r: processes ${left:-none}; links ${links:-none};" \
  "socket file $socket_file"
check "removal stops and disables both units" \
  test -z "$left" -a -z "$links" -a "$socket_file" = gone
in_ct dpkg -i "/var/tmp/$(basename "$deb")" >/dev/null 2>&1
check "installing again enables and starts the socket" \
  test "$(in_ct systemctl is-enabled brindlecaster.socket)" = enabled -a \
  "$(in_ct systemctl is-active brindlecaster.socket)" = active

say "== purge"
# Running again, so that the purge has something to stop.
as_user member brindlecaster-client 'echo ok' >/dev/null
say "  before: $(in_ct ps -o user:20=,pid=,args= -C brindlecaster)"
purge_out=$(in_ct dpkg --purge brindlecaster 2>&1)
status=$?
printf '%s\n' "$purge_out" | sed 's/^/    /'
check "dpkg --purge succeeds" test "$status" -eq 0
left=$(service_procs)
check "the removal stopped the daemon and the socket" \
  test -z "$left" -a "$(in_ct systemctl is-active brindlecaster.socket)" != active
in_ct userdel -r member 2>/dev/null
in_ct userdel -r member2 2>/dev/null
in_ct userdel -r outsider 2>/dev/null
files_after=$(in_ct find / -xdev \( -path /proc -o -path /sys -o -path /dev \
  -o -path /run -o -path /tmp -o -path /var/log -o -path /var/cache \
  -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune -o -print | sort)
# What may differ: the test's own files, and the backups of the user
# database that adding users leaves.
new_files=$(comm -13 <(printf '%s\n' "$files_before") <(printf '%s\n' "$files_after") |
  grep -v -E '^/var/tmp/|^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-$')
say "  files left behind: ${new_files:-none}"
say "  user kept: $(in_ct getent passwd brindlecaster)"
check "the purge leaves no file behind" test -z "$new_files"
check "the kept user has no login shell" \
  test "$(in_ct getent passwd brindlecaster | cut -d: -f7)" = /usr/sbin/nologin

poweroff
say "== $failures failed; took $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]
