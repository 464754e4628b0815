// State of the write-trace logs that no other module reads: the memory-write
// log and the FM trace. The watch module's own file and its tests include it.
#pragma once

#include "diag/watch.h"

struct watch_internal_state {
  mem_write_log_state mem_write_log;
  fm_trace_state fm_trace;
};
extern watch_internal_state watch_internal;
