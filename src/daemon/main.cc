// The daemon's entry: start-up in its fixed order, the loop, and the exit
// status.
#include "daemon/activation.h"
#include "daemon/event_loop.h"
#include "daemon/intake.h"
#include "daemon/listener.h"
#include "daemon/listing.h"
#include "daemon/status.h"
#include "daemon/termination.h"
#include "stream/record.h"
#include "stream/share.h"
#include "stream/stream.h"
#include "sys/command_uid.h"
#include "sys/hardening.h"
#include "sys/log.h"
#include "sys/notify.h"
#include "sys/spawn.h"

int main() {
  // First of all: nothing the daemon holds may be read by a process of its
  // uid, and nothing it inherited may reach its commands.
  make_undumpable();
  close_inherited_on_exec();
  raise_fd_limit();
  // Descriptor 3 is looked at before anything is opened: the first
  // descriptor the daemon opened would be 3 when nothing was handed over
  // there, and would be taken for what was.
  bool handed = adopt_handed_socket();
  // Whether commands get uids of their own, with the filter that bounds
  // the switch installed long before the first client can be served.
  command_identity_init();
  // The messages that matter most (pipe and accept failing for want of
  // descriptors) come when no descriptor is left to connect to the log
  // with, so the connection is made now.
  log_open();
  // Taken out of the environment before any command can inherit it.
  notify_open();
  epoll_fd = epoll_open_or_exit();
  // Intake's own instances are opened before the socket can be connected
  // to: a daemon that clients can reach holds every descriptor it keeps
  // while idle, so none appears later to take a client's place.
  intake_open();
  if (handed) {
    // The service manager made the socket and owns its file: it stays in
    // place at exit, for the next activation. Run as a service, every
    // stream goes on the record.
    listener_register();
    record_streams = true;
  } else {
    listener_bind();
    // From here on every exit removes the socket file.
    register_exit_routine();
    listener_listen();
  }
  install_signal_dispositions();
  // Everything the daemon keeps for itself is open now; the rest of the
  // descriptor limit is its clients', shared fairly between their uids.
  share_open();
  if (record_streams) log_startup();
  status_ready();

  event_loop_run(&wait_signal_mask);

  status_stopping();
  cleanup();
  return 0;
}
