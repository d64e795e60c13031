// What the daemon changes about the process it was started as, before
// anything else: what it inherited must not reach its commands, and no
// process of its uid may read or write its memory.
#pragma once

// Makes the process not dumpable: /proc/PID/mem, environ and the like,
// process_vm_readv and ptrace are then refused to every process of the
// same uid that lacks CAP_SYS_PTRACE, a command included, and no core is
// written. A command, being exec'd, is dumpable again.
void make_undumpable();

// Marks every inherited descriptor above 2 close-on-exec, a handed-over
// socket included (the daemon keeps it, its commands must not get it).
// Best effort: a descriptor that cannot be marked stays as it was.
void close_inherited_on_exec();
