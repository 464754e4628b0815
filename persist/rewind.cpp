// Rewind ring and menus of this build: nothing is kept, no menu opens.
#include "persist/rewind.h"

void rewind_init(const char*, int, int, int) {}
void rewind_capture(const u32*, u32, u32, u32) {}
void rewind_shutdown() {}
void rewind_reset() {}
