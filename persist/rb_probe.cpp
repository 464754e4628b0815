// Rollback probe of this build: unarmed.
#include "persist/rb_probe.h"

void rb_probe_set_hooks(const session_hooks*) {}
int rb_probe_armed() { return 0; }
void rb_probe_pre_tick() {}
void rb_probe_post_tick() {}
void rb_probe_summary() {}
const char* rb_digest_impl_name() { return "xxh64"; }
