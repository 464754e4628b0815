// What the debug server's own files and its tests share beside its public
// interface: the budget of the work a poll spends judging waiting
// connections and the clocks it is paid by, and the seam of the socket
// table's lookup.
#pragma once

#include "base/types.h"

struct cmd_server_internal_state {
  // The netlink family the peer check asks (NETLINK_SOCK_DIAG); tests name
  // one that does not exist to see the server without it.
  int diag_protocol;
  // The judging of waiting connections is paid from 1/(2 judge_share) of
  // the thread's CPU time and 1/judge_share of its idle time (the rest of
  // the wall-clock time) since the previous poll (32 by default); 0 judges
  // exactly one a poll.
  u32 judge_share;
  // The clocks the judging is paid by, in nanoseconds: the thread's CPU
  // time and the monotonic wall clock.
  i64 (*cpu_clock)();
  i64 (*wall_clock)();
  // How many connections the last poll accepted and judged.
  u32 judged_last_poll;
};
extern cmd_server_internal_state cmd_server_internal;
