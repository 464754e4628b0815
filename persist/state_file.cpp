// Save-state requests of this build: refused with one clear line each.
#include "persist/state_file.h"

#include <cstdio>

host_save_pending_record host_save_pending;

int state_load_path(const char* path) {
  std::fprintf(stderr, "[SAVE] cannot load %s: save states are not available in this build\n",
               path != nullptr ? path : "(none)");
  return 0;
}

int state_save_path(const char* path) {
  std::fprintf(stderr, "[SAVE] cannot save %s: save states are not available in this build\n",
               path != nullptr ? path : "(none)");
  return 0;
}

void slots_write_thumbnail(int) {}

int state_save_host(const char* path) {
  std::fprintf(stderr, "[SAVE] cannot write host save %s: not available in this build\n",
               path != nullptr ? path : "(none)");
  return 0;
}
