// The interpreter's wait loops booked in one step: a read of memory that
// sets the flags (m68k_wait_read_of) followed by a Bcc back to it, as a game
// waits for its vertical interrupt to move a frame counter or set a flag.
//
// While the handlers hand over to each other, nothing but the 68000 itself
// changes memory: the interrupts, DMA, the Z80 and the other chips run at the
// cycle tick and at the budget checks, which end the chain's stretch before
// they come (its meter, see m68k_chain_state). So once the branch goes back
// to a read that finds what makes it branch again, every further turn of
// the stretch reads the same value, sets the same flags and goes back again:
// the turns differ only in their counts. The branch's handler books as many
// as the stretch has room for at once, with every count as running them
// leaves it (instructions, cycles, accesses and their ring entries, the spin
// or poll tracker, the clock of the last charge), and no turn whose read
// would make the spin tracker yield, which runs as it always does. The turn
// in which the meter is spent runs too, so the stretch ends where it did.
//
// The shortcut is on unless GENESIS_INTERP_NO_WAIT_SHORTCUT is on at
// start-up (set, not empty and not beginning with '0'), so that what it saves
// can be measured; the state after every slice is the same either way.
#pragma once

#include "base/types.h"
#include "core/m68k_interp_internal.h"

// The branch of entry b (a Bcc whose condition held) goes back to its
// target, the wait loop's read just before it (m68k_wait_read_of), with the
// chain's meter as the branch's handler holds it before its own cost: when
// that read is cached with this branch next in line, books the whole turns
// (the read, then the branch) after this branch that the stretch has room
// for, then goes on to the read as the branch does.
i32 m68k_wait_branch(m68k_cache_entry* b, i64 meter);

// The switch of the shortcut (on unless the environment says otherwise),
// tested by the branches' handlers before they call m68k_wait_branch.
extern u8 m68k_wait_shortcut_on;
void m68k_interp_set_wait_shortcut(int on);
int m68k_interp_wait_shortcut();

// A stepped run's wait whose branch spends the chain's meter parks there:
// while the game fiber is suspended in the yield that follows, the
// scheduler books the wait's next slices itself (sched_parked_slice,
// core/glue_sched.h), as long as each is one the fiber would spend in the
// wait from the PC register up to its budget's end with nothing else to do;
// the first that is not (the value read ends the wait, an interrupt or a
// side call changed the registers, the spin tracker would yield, the cache
// lost the loop...) resumes the fiber, which leaves the park. Code or work
// RAM replaced wholesale (a state load) forgets the park. On with the
// shortcut; the switch is for tests.
void m68k_wait_forget_park();
void m68k_interp_set_parked_waits(int on);
