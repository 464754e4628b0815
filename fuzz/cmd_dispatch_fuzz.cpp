// One debug-server request line through the dispatcher on the headless
// cartridge. The services that write files or drive the window are stand-ins
// that do nothing; the commands that write files themselves write into the
// working folder, which the fuzz runs make a temporary one. A request naming
// a path that could leave that folder (absolute, or with a ".." part) is not
// dispatched.
#include <cstring>

#include "diag/cmd_json.h"
#include "diag/cmd_server.h"
#include "fuzz/fuzz_support.h"

namespace {

int no_path(const char*) { return 1; }
i32 no_screenshot(const char*) { return 1; }
int no_mode(const char*, i32, i32) { return 1; }
void no_widescreen(int) {}
int no_wav_start(const char*) { return 0; }
void no_wav_stop() {}
int no_dump(const char*) { return 0; }
void no_trace(const char*) {}
u32 no_evidence() { return 0; }

bool leaves_folder(const cmd_json_doc* doc) {
  static char text[CMD_RECV_BUFFER];
  for (const char* key : {"path", "prefix"}) {
    if (cmd_json_find_string(doc, key, text, sizeof text) == nullptr) continue;
    if (text[0] == '/' || text[0] == '\\' || std::strstr(text, "..") != nullptr) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::machine_start();
  cmd_services.state_save_path = no_path;
  cmd_services.state_load_path = no_path;
  cmd_services.screenshot_write = no_screenshot;
  cmd_services.video_debug_set_mode = no_mode;
  cmd_services.video_set_widescreen_request = no_widescreen;
  cmd_services.audio_wav_start = no_wav_start;
  cmd_services.audio_wav_stop = no_wav_stop;
  cmd_services.audio_dump_delivery_rings = no_dump;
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
  static cmd_json_doc doc;
  if (cmd_json_parse(&doc, line, u32(size)) && leaves_folder(&doc)) return 0;
  fuzz::machine_start();
  cmd_dispatch(line, u32(size), 0);
  return 0;
}
