// Runs the co-simulation's independent tasks (one translated function each)
// in forked worker processes: each worker takes the next task not yet taken
// and sends its result back as bytes; the results come back in task order,
// so the report is the same for any number of workers.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

// A task: fills `result` for task `index` of the run.
using cosim_task = void (*)(u32 index, void* user, std::string* result);

// The CPUs this process may run on (at least 1).
u32 cosim_jobs_available();

// Runs tasks 0 .. count-1 with up to `jobs` workers (1 or a single task: in
// this process, no fork). False when a worker could not be started or ended
// without delivering its results; `why` says how.
bool cosim_jobs_run(u32 count, u32 jobs, cosim_task task, void* user, std::vector<std::string>* results,
                    std::string* why);
