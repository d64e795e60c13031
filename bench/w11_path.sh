#!/bin/bash
# W11's server: one path from browsers to a source, started inside the
# trial's mount namespace (a fresh tmpfs on /run), and the daemon last, as
# this very process, so that the trial's server is the daemon and its
# socket file the sign that the path is ready. The daemon and the gateway
# get their sockets as their units hand them (systemd-socket-activate, with
# the kernel's largest backlog): bound by hand, their backlogs are short,
# and a crowd arriving at once through nginx, which does not retry a
# connect that finds the backlog full, gets 502.
#
#   w11_path.sh gateway|cgi|direct DAEMON GATEWAY CLIENT SOURCE_COMMAND
#
# Every path serves the source /etc/brindlecaster/sources/bench, which runs
# SOURCE_COMMAND; /etc gets an overlay of this namespace's own to hold it.
#   gateway  nginx on /run/w11/front.sock, proxying /events/NAME to the
#            gateway as the example's nginx.conf does;
#   cgi      lighttpd on /run/w11/front.sock, its CGI program running
#            brindlecaster-client per browser, sized as the example's
#            lighttpd.conf;
#   direct   nothing in front: the browsers' stand-ins are daemon clients.
# Every helper gets SIGTERM when the daemon ends (setpriv --pdeathsig), so
# that the trial finds nothing left of the path.
set -euo pipefail
path=$1 daemon=$2 gateway=$3 client=$4 command=$5
w=/run/w11
mkdir -p "$w/etc-upper" "$w/etc-work" "$w/tmp" "$w/htdocs"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$w/etc-upper,workdir=$w/etc-work" /etc
mkdir -p /etc/brindlecaster/sources
chmod 0755 /etc/brindlecaster /etc/brindlecaster/sources
printf '#!/bin/sh\nexec %s\n' "$command" >/etc/brindlecaster/sources/bench
chmod 0755 /etc/brindlecaster/sources/bench
helper() { setpriv --pdeathsig TERM -- "$@" & }
# Two descriptors per browser in the gateway and in nginx, three in
# lighttpd: 10000 browsers need more than a machine's usual hard limit,
# which root may raise where it holds CAP_SYS_RESOURCE; elsewhere the hard
# limit it was given stands (and W11 sizes its largest crowd to it).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# wait_socket PATH: until PATH is a socket, for at most five seconds.
wait_socket() {
  for _ in $(seq 500); do
    [ -S "$1" ] && return 0
    sleep 0.01
  done
  echo "w11: no socket at $1" >&2
  cat "$w"/*.log >&2 2>/dev/null || :
  exit 1
}

case $path in
  gateway)
    helper systemd-socket-activate -l /run/brindlecaster-http.sock "$gateway"
    wait_socket /run/brindlecaster-http.sock
    # The example's location block; root runs the workers here, since the
    # gateway, started by hand as root, makes its socket root's.
    cat >"$w/nginx.conf" <<CONF
daemon off;
master_process on;
user root;
worker_processes 4;
worker_rlimit_nofile 65536;
pid $w/nginx.pid;
error_log $w/nginx.log warn;
events { worker_connections 32768; }
http {
  access_log off;
  client_body_temp_path $w/tmp/body;
  proxy_temp_path $w/tmp/proxy;
  fastcgi_temp_path $w/tmp/fastcgi;
  uwsgi_temp_path $w/tmp/uwsgi;
  scgi_temp_path $w/tmp/scgi;
  server {
    listen unix:$w/front.sock backlog=4096;
    location /events/ {
      proxy_pass http://unix:/run/brindlecaster-http.sock:/;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 24h;
    }
  }
}
CONF
    helper nginx -c "$w/nginx.conf"
    wait_socket "$w/front.sock"
    ;;
  cgi)
    printf '#!/bin/sh\nexec %s -- "exec %s"\n' "$client" \
      "'/etc/brindlecaster/sources/bench'" >"$w/htdocs/events.cgi"
    chmod 0755 "$w/htdocs/events.cgi"
    # The example's sizing: 32768 descriptors, 10000 connections.
    cat >"$w/lighttpd.conf" <<CONF
server.modules = ("mod_cgi")
server.bind = "$w/front.sock"
server.document-root = "$w/htdocs"
server.errorlog = "$w/lighttpd.log"
server.stream-response-body = 2
server.max-fds = 32768
server.max-connections = 10000
server.listen-backlog = 4096
cgi.assign = (".cgi" => "")
CONF
    helper lighttpd -D -f "$w/lighttpd.conf"
    wait_socket "$w/front.sock"
    ;;
  direct) ;;
  *)
    echo "w11: unknown path $path" >&2
    exit 64
    ;;
esac
exec systemd-socket-activate -l /run/brindlecaster.sock "$daemon"
