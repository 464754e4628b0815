// One debug-server request line through the dispatcher on the headless
// cartridge. The services that write files or drive the window are stand-ins
// that do nothing; the commands that write files themselves write beside
// the executable, which here is the working folder the fuzz runs make a
// temporary one. Every name, those that try to leave it included, goes
// through the server's own checks and confined open.
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/exe_dir.h"
#include "diag/cmd_server.h"
#include "fuzz/fuzz_support.h"
#include "host/dumps.h"

namespace {

int no_file(const safe_file_target*) { return 1; }
i32 no_screenshot(const safe_file_target*) { return 1; }
int no_mode(const char*, i32, i32) { return 1; }
void no_widescreen(int) {}
int no_wav_start(const safe_file_target*) { return 0; }
void no_wav_stop() {}
int no_dump(const safe_file_target*) { return 0; }
void no_trace(const char*) {}
u32 no_evidence() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::machine_start();
  char here[4096];
  if (getcwd(here, sizeof here) != nullptr) exe_dir_set_from_path((std::string(here) + "/fuzz").c_str());
  cmd_services.state_save_target = no_file;
  cmd_services.state_load_target = no_file;
  cmd_services.screenshot_write_target = no_screenshot;
  cmd_services.video_debug_set_mode = no_mode;
  cmd_services.video_set_widescreen_request = no_widescreen;
  cmd_services.audio_wav_start_target = no_wav_start;
  cmd_services.audio_wav_stop = no_wav_stop;
  cmd_services.audio_dump_delivery_rings_target = no_dump;
  cmd_services.chip_trace_unavailable = no_trace;
  cmd_services.snd_trace_unavailable = no_trace;
  cmd_services.snd_z80_dump_unavailable = no_trace;
  cmd_services.evidence_shutdown = no_evidence;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > CMD_LINE_LIMIT - 1) return 0;  // the server never hands on a longer line
  static char line[CMD_RECV_BUFFER];
  std::memcpy(line, data, size);
  line[size] = '\0';
  // The server splits at line feeds: a line never holds one.
  if (std::memchr(line, '\n', size) != nullptr) return 0;
  fuzz::machine_start();
  cmd_dispatch(line, u32(size), 0);
  return 0;
}
