// The rollback determinism probe as the front end calls it. This build has no
// probe: it is never armed and prints no summary.
#pragma once
#include "machine/session.h"

void rb_probe_set_hooks(const session_hooks* hooks);
int rb_probe_armed();
void rb_probe_pre_tick();
void rb_probe_post_tick();
void rb_probe_summary();
// Name of the digest implementation, for the benchmark line.
const char* rb_digest_impl_name();
