// Tier-3 interpreter: the pending condition codes' state, their settling into
// SR for readers outside the handlers, and the condition codes of SR.
#include "core/m68k_interp_flags.h"

#include "core/m68k_interp.h"
#include "core/m68k_regs.h"

using namespace m68k_interp_detail;

m68k_lazy_flags m68k_lazy = {};

void m68k_interp_settle_flags() { settle_flags(); }

bool m68k_interp_cond(u32 cond) { return cond_holds(cond, m68k_regs.sr); }

bool m68k_cond_holds(u32 cond, u16 sr) { return cond_holds(cond, sr); }
