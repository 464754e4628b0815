// What the battery-RAM module's tests look at beside its public interface.
#pragma once

#include <cstddef>
#include <ctime>

#include "persist/sram.h"
#include "platform/os.h"

// Whether the runner that wrote a second runner's side file may still run,
// from what the system shows of the process its name gives (`p`), when the
// file was last written and this program's executable name: not when no
// process has that id, when it started after the file's last write (the
// id was taken again), or when it runs another program; else it may (also
// a process whose program cannot be seen, another user's).
bool sram_side_writer_alive(const os_process_info* p, const timespec& written, const char* own_exe_name);
// The name a fallback of the battery-RAM file at `battery_path` gets, before
// any number: "<name>.unsaved-<tag>" with the sixteen hexadecimal digits of
// the FNV-1a 64 of the file's full path (its folder resolved), the name cut
// to leave room for them.
void sram_fallback_base_of(const char* battery_path, char* out, size_t size);
