// The one emulated console record.
#include "machine/machine_state.h"

machine_state machine;
