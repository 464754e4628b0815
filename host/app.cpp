// Program entry, start-up order, the host frame loop and the shutdown.
#include "host/app.h"

#include <SDL.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exe_dir.h"
#include "base/hash.h"
#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/m68k_run.h"
#include "diag/cmd_path.h"
#include "diag/cmd_server.h"
#include "diag/crash_report.h"
#include "diag/evidence.h"
#include "diag/input_script.h"
#include "diag/watch.h"
#include "core/glue_start.h"
#include "host/bench_line.h"
#include "host/dumps.h"
#include "host/gamepad.h"
#include "host/input.h"
#include "host/options.h"
#include "host/pacer.h"
#include "host/screen.h"
#include "host/settings.h"
#include "host/video.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_save.h"
#include "machine/machine_state.h"
#include "machine/session.h"
#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "persist/overlay.h"
#include "persist/rb_probe.h"
#include "persist/rewind.h"
#include "persist/slots.h"
#include "persist/sram.h"
#include "persist/state_file.h"
#include "sound/audio_mixer.h"
#include "sound/audio_out.h"

extern char** environ;

namespace {

// A file of the program's own beside the executable; null, after the tag's
// refusal line, when the joined path would not fit.
const char* exe_file(const char* tag, const char* name) {
  const char* path = exe_dir_path(name);
  if (path == nullptr) path_report_too_long(tag, exe_dir, name);
  return path;
}

constexpr u32 ROM_MAX_BYTES = 8388608;

// What the debug server and the menus use of the front end, handed to them
// at start-up.
const cmd_front_end debug_server_front_end{screenshot_write_target, video_debug_set_mode, video_set_widescreen_request};

void menu_picture_size(int* width, int* height) {
  *width = video_framebuffer.out_width;
  *height = video_framebuffer.out_height;
}
void menu_drop_pad_hotkeys() {
  gamepad_take_save_hotkey();
  gamepad_take_load_hotkey();
}
const overlay_front_end menu_front_end{menu_picture_size,    video_menu_window_begin, video_menu_window_end,
                                       gamepad_menu_buttons, gamepad_handle_event,    menu_drop_pad_hotkeys};

// Exit codes of the program.
constexpr int EXIT_OK = 0;
constexpr int EXIT_STARTUP_FAILED = 1;
constexpr int EXIT_OPTION_ERROR = 2;           // also a runtime measurement without an audio device
constexpr int EXIT_SCRIPT_REQUEST_FAILED = 1;  // an input script's save, dump or screenshot was not written

// Module state that start-up sets for the rest of the front end. The
// executable's directory is the dumps module's `exe_dir`, the settings are
// `settings` (host/settings.h) and the frame log is `framelog_file`.
struct app_state {
  u32 interlace_raw;
  u32 pacing_accurate;
  u32 debug_server_on;
  u32 texture_upload_whole;
  SDL_Window* window;
  SDL_Renderer* renderer;
  SDL_Texture* texture;  // the video module may replace it (custom width)
  int vsync_switchable;  // the renderer was made with vsync and may switch it for turbo
  int vsync_now;         // its vsync as last set
  std::FILE* yield_log;
  run_options options;
  bench_baseline baseline;
  pacer_state pacer;
  host_timing_ring timing;
};

app_state app;

// The frame's sound buffers.
fm_frame fm_buffer[SESSION_FM_FRAMES];
i16 psg_buffer[SESSION_PSG_SAMPLES];
u64 fm_count = 0;
u64 psg_count = 0;

// --widescreen MODE: only an adapter's custom renderer that takes the mode.
int widescreen_accepts(const char* mode) {
  const custom_renderer* r = adapter_spec->custom_renderer;
  return r != nullptr && r->set_mode != nullptr && r->set_mode(mode) != 0 ? 1 : 0;
}

u64 counter_now() { return pacer_counter_now(); }
u64 counter_freq() { return pacer_counter_frequency(); }

// Asks for a ROM with zenity or kdialog; 1 with the chosen existing path.
int run_picker(char* const* args, char* out, u32 size) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  // The dialog gets the signals' usual effects back: this program ignores
  // SIGPIPE and SIGXFSZ, and an ignored signal stays ignored across exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return 0;
  }
  u32 used = 0;
  for (;;) {
    const ssize_t got = ::read(pipefd[0], out + used, size - 1 - used);
    if (got <= 0) break;
    used += u32(got);
    if (used >= size - 1) break;
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out[used] = '\0';
  while (used > 0 && (out[used - 1] == '\n' || out[used - 1] == '\r')) out[--used] = '\0';
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || used == 0) return 0;
  return ::access(out, F_OK) == 0;
}

int ask_rom_path(char* out, u32 size) {
  char title[256];
  std::snprintf(title, sizeof title, "Select %s ROM", adapter_dialog_name());
  char title_arg[280];
  std::snprintf(title_arg, sizeof title_arg, "--title=%s", title);
  char zenity[] = "zenity";
  char selection[] = "--file-selection";
  char filter1[] = "--file-filter=Genesis/Mega Drive ROM | *.bin *.md *.gen *.smd";
  char filter2[] = "--file-filter=All Files | *";
  char* zargs[] = {zenity, selection, title_arg, filter1, filter2, nullptr};
  if (run_picker(zargs, out, size)) return 1;
  char kdialog[] = "kdialog";
  char open[] = "--getopenfilename";
  char here[] = ".";
  char kfilter[] = "Genesis/Mega Drive ROM (*.bin *.md *.gen *.smd)\nAll Files (*)";
  char ktitle[] = "--title";
  char* kargs[] = {kdialog, open, here, kfilter, ktitle, title, nullptr};
  return run_picker(kargs, out, size);
}

// The memory-write log, WAV capture, the frame log and the yield log, each
// only when asked for; one that cannot start loses only itself.
void open_optional_logs(app_state* a) {
  const run_options& o = a->options;
  if (o.mem_write_log_spec != nullptr) {
    u32 lows[MEM_WRITE_LOG_MAX_RANGES];
    u32 highs[MEM_WRITE_LOG_MAX_RANGES];
    u32 frames = 0;
    const u32 count = options_parse_mem_spec(o.mem_write_log_spec, lows, highs, MEM_WRITE_LOG_MAX_RANGES, &frames);
    if (!mem_write_log_arm_cli(lows, highs, count, frames, exe_file("[MEM-WRITE-LOG]", "mem_write_log_native.log")))
      std::fprintf(stderr, "[MEM-WRITE-LOG] failed to arm (spec=%s)\n", o.mem_write_log_spec);
  }
  errno = 0;
  if (o.wav_path != nullptr && audio_wav_start(o.wav_path) != 0)
    std::fprintf(stderr, "[WAV] failed to open %s: %s\n", o.wav_path, safe_file_reason());
  if (o.framelog_path != nullptr) framelog_open(o.framelog_path);
  if (o.yield_log) {
    const char* env = std::getenv("GENESIS_YIELD_LOG");
    const bool own = env == nullptr || env[0] == '\0' || std::strcmp(env, "1") == 0;
    const char* path = own ? exe_file("[yield-log]", "yield_log_native.log") : env;
    a->yield_log = path != nullptr ? safe_file_open_log(path) : nullptr;
    if (a->yield_log != nullptr) {
      std::fputs("# frame cycle_acc v_vblank_count vbla_routine\n", a->yield_log);
      std::fprintf(stderr, "[yield-log] writing %s\n", path);
      glue_yield_log = a->yield_log;
    } else if (path != nullptr) {
      std::fprintf(stderr, "[yield-log] cannot open %s\n", path);
    }
  }
}

// ---- SDL start-up -------------------------------------------------------------------

constexpr u32 SDL_SUBSYSTEMS = SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS;
constexpr int FIRST_SUITABLE_DRIVER = -1;  // SDL_CreateRenderer's index for "any driver that fits"
constexpr int PRIMARY_DISPLAY = 0;         // the display whose usable area bounds the first window

// The first window's size: the scale asked for, lowered until the window
// fits the desktop's usable area, and the size and label at that scale.
struct window_plan {
  int asked;         // settings window_scale, clamped
  SDL_Rect usable;   // the primary display's usable area
  bool have_usable;  // whether SDL could tell it
  int scale;
  i32 width;
  i32 height;
  const char* label;  // "4:3" or "16:9 widescreen"
};

// Hands the widescreen choice to an adapter's custom renderer (the option's
// mode, else the settings') and then clears the plain widescreen request, so
// that the renderer alone decides the picture's shape.
void hand_widescreen_to_custom_renderer(app_state* a) {
  const custom_renderer* custom = adapter_spec->custom_renderer;
  if (custom == nullptr) return;
  const char* mode = a->options.widescreen_mode;
  if (mode != nullptr) {
    const int aspect = widescreen_aspect_index(mode);
    if (aspect >= 0) settings.ws_aspect = aspect;
    settings.ws_enabled = std::strcmp(mode, "off") != 0 ? 1 : 0;
    if (custom->set_mode != nullptr) custom->set_mode(mode);
  } else {
    widescreen_apply_settings(custom);
  }
  video_set_widescreen_request(0);
}

// The largest scale up to the one asked for whose window fits the desktop
// (decorations not yet known), and the window's size at it.
void plan_window(window_plan* plan) {
  plan->asked = video_clamp_scale(settings.window_scale);
  plan->usable = SDL_Rect{};
  plan->have_usable = SDL_GetDisplayUsableBounds(PRIMARY_DISPLAY, &plan->usable) == 0;
  plan->scale =
      plan->have_usable ? video_fit_window_scale(plan->asked, plan->usable.w, plan->usable.h, 0, 0) : plan->asked;
  plan->label = video_window_size(plan->scale, &plan->width, &plan->height);
}

// Resizable always; a benchmark's window stays hidden and never goes
// fullscreen; the test harness hides it with both of its variables present;
// otherwise the settings' fullscreen mode applies.
u32 window_flags(const app_state* a) {
  u32 flags = SDL_WINDOW_RESIZABLE;
  if (a->options.benchmark_frames != 0) return flags | SDL_WINDOW_HIDDEN;
  if (std::getenv("KVT_SCRIPT") != nullptr && std::getenv("KVT_TEST_HIDDEN") != nullptr) flags |= SDL_WINDOW_HIDDEN;
  else flags |= SDL_WINDOW_SHOWN;
  if (settings.fullscreen == SETTINGS_FULLSCREEN_EXCLUSIVE) flags |= SDL_WINDOW_FULLSCREEN;
  else if (settings.fullscreen == SETTINGS_FULLSCREEN_DESKTOP) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  return flags;
}

// 0, or the exit code after SDL's reason.
int create_window(app_state* a, const window_plan* plan, const char* title) {
  a->window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, plan->width, plan->height,
                               window_flags(a));
  if (a->window != nullptr) return 0;
  std::fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
  return EXIT_STARTUP_FAILED;
}

// The window manager's frame is known once the window exists; with it the
// window may have to be smaller still, and is centred again at that size.
void fit_window_in_its_frame(app_state* a, window_plan* plan) {
  int top = 0, left = 0, bottom = 0, right = 0;
  if (!plan->have_usable || SDL_GetWindowBordersSize(a->window, &top, &left, &bottom, &right) != 0) return;
  const int framed = video_fit_window_scale(plan->scale, plan->usable.w, plan->usable.h, left + right, top + bottom);
  if (framed >= plan->scale) return;
  plan->scale = framed;
  plan->label = video_window_size(plan->scale, &plan->width, &plan->height);
  SDL_SetWindowSize(a->window, plan->width, plan->height);
  SDL_SetWindowPosition(a->window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

void report_window(const window_plan* plan) {
  if (plan->scale < plan->asked)
    std::fprintf(stderr, "[VIDEO] window_scale %d does not fit the desktop's usable area %dx%d; scale %d\n",
                 plan->asked, plan->usable.w, plan->usable.h, plan->scale);
  std::fprintf(stderr, "[VIDEO] window %dx%d (%s)\n", plan->width, plan->height, plan->label);
}

// An accelerated renderer, with vsync unless a benchmark or an uncapped
// measurement wants every frame at once; without vsync when that fails. 0, or
// the exit code after SDL's reason.
int create_renderer(app_state* a) {
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, settings.linear_filter ? "1" : "0");
  const bool no_vsync = a->options.benchmark_frames != 0 || a->options.runtime_uncapped != 0;
  const u32 flags = SDL_RENDERER_ACCELERATED | (no_vsync ? 0u : u32(SDL_RENDERER_PRESENTVSYNC));
  a->renderer = SDL_CreateRenderer(a->window, FIRST_SUITABLE_DRIVER, flags);
  if (a->renderer == nullptr)
    a->renderer = SDL_CreateRenderer(a->window, FIRST_SUITABLE_DRIVER, SDL_RENDERER_ACCELERATED);
  if (a->renderer != nullptr) return 0;
  std::fprintf(stderr, "SDL_CreateRenderer: %s\n", SDL_GetError());
  return EXIT_STARTUP_FAILED;
}

// Whether the renderer has vsync (turbo may switch it later), and the
// renderer line; a benchmark tags it for the scripts that read the result.
void report_renderer(app_state* a) {
  SDL_RendererInfo info;
  const char* driver = "(unknown)";
  int vsync = 0;
  if (SDL_GetRendererInfo(a->renderer, &info) == 0) {
    if (info.name != nullptr) driver = info.name;
    vsync = (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
  }
  a->vsync_switchable = vsync;
  a->vsync_now = vsync;
  std::fprintf(stderr, "%s name=%s vsync=%d\n",
               a->options.benchmark_frames != 0 ? "VORNIC_BENCHMARK_RENDERER" : "[VIDEO] renderer", driver, vsync);
}

// The streaming texture of the built-in framebuffer's shape, handed with the
// renderer to the video module. A texture that does not scale to the nearest
// pixel is uploaded whole each frame. 0, or the exit code after SDL's reason.
int create_texture(app_state* a) {
  a->texture = SDL_CreateTexture(a->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                 VIDEO_BUILTIN_STRIDE, VIDEO_ROWS);
  if (a->texture == nullptr) {
    std::fprintf(stderr, "SDL_CreateTexture: %s\n", SDL_GetError());
    return EXIT_STARTUP_FAILED;
  }
  SDL_ScaleMode mode = SDL_ScaleModeNearest;
  a->texture_upload_whole = SDL_GetTextureScaleMode(a->texture, &mode) != 0 || mode != SDL_ScaleModeNearest;
  video_publish_present(a->renderer, &a->texture, int(a->texture_upload_whole));
  return 0;
}

// SDL with every subsystem; when that fails and SDL starts without its
// audio, the game runs silent (the audio device cannot open then), as with a
// device that fails to open. 0, or the exit code after SDL's reason.
int init_sdl() {
  if (SDL_Init(SDL_SUBSYSTEMS) == 0) return 0;
  char why[256];
  std::snprintf(why, sizeof why, "%s", SDL_GetError());
  if (SDL_Init(SDL_SUBSYSTEMS & ~u32(SDL_INIT_AUDIO)) == 0) {
    std::fprintf(stderr, "[audio] SDL_Init with audio: %s; started without sound, the game runs silent\n", why);
    return 0;
  }
  std::fprintf(stderr, "SDL_Init: %s\n", why);
  return EXIT_STARTUP_FAILED;
}

// Video drivers that show nothing; SDL falls back to one when it finds no
// display.
bool shows_nothing(const char* driver) {
  return driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}

// A run that shows its window, on a video driver that shows nothing which
// SDL chose by itself (SDL_VIDEODRIVER not set): there is no display, and
// the game would play unseen. 0, or the exit code after the line saying so.
// Benchmarks and runtime measurements need no window.
int need_a_display(const app_state* a) {
  if (a->options.benchmark_frames != 0 || a->options.measure_frames != 0) return 0;
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if (asked != nullptr && asked[0] != '\0') return 0;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!shows_nothing(driver)) return 0;
  std::fprintf(stderr,
               "[VIDEO] no display found (SDL fell back to its '%s' video driver, which shows nothing); to run "
               "without a window, set SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy, or "
               "run --benchmark N\n",
               driver);
  return EXIT_STARTUP_FAILED;
}

// SDL, gamepads, window, renderer and texture. 0, or the exit code.
int start_sdl(app_state* a) {
  if (const int rc = init_sdl(); rc != 0) return rc;
  if (const int rc = need_a_display(a); rc != 0) {
    SDL_Quit();
    return rc;
  }
  gamepad_open_all(adapter_spec->pad_slots);
  const char* title = adapter_window_title();
  video_widescreen_configure(settings.widescreen, settings.widescreen_cells);
  hand_widescreen_to_custom_renderer(a);
  window_plan plan;
  plan_window(&plan);
  if (const int rc = create_window(a, &plan, title); rc != 0) return rc;
  fit_window_in_its_frame(a, &plan);
  report_window(&plan);
  if (const int rc = create_renderer(a); rc != 0) return rc;
  report_renderer(a);
  // The output size is still the built-in 320 x 224.
  video_apply_logical_size(a->renderer);
  return create_texture(a);
}

void toggle_fullscreen() {
  video_toggle_fullscreen(app.window, app.renderer, settings.fullscreen == SETTINGS_FULLSCREEN_EXCLUSIVE);
}

// What one host frame's event drain asked for.
struct event_result {
  int quit;
  overlay_state menu;  // the menu a key asked for
};

void handle_key(const SDL_KeyboardEvent& key, event_result* r) {
  const SDL_Keycode sym = key.keysym.sym;
  const u16 mod = key.keysym.mod;
  const bool shift = (mod & KMOD_SHIFT) != 0;
  const bool ctrl = (mod & KMOD_CTRL) != 0;
  const bool alt = (mod & KMOD_ALT) != 0;
  const bool gui = (mod & KMOD_GUI) != 0;
  if ((sym == SDLK_F7 || sym == SDLK_F8) && key.repeat == 0 && !shift && !ctrl) {
    r->menu = sym == SDLK_F7 ? OVERLAY_SAVE_STATES : OVERLAY_REWIND;
  } else if (sym == SDLK_ESCAPE) {
    r->quit = 1;
  } else if (sym == SDLK_RETURN && alt) {
    toggle_fullscreen();
  } else if (sym == SDLK_f && (ctrl || gui)) {
    toggle_fullscreen();
  } else if (sym == SDLK_F11) {
    toggle_fullscreen();
  } else if (sym >= SDLK_F1 && sym <= SDLK_F9) {
    char name[SLOT_NAME_MAX];
    const int slot = int(sym - SDLK_F1) + 1;
    slots_file_name(slot, name);
    if (shift) {
      if (state_save_path(name)) slots_write_thumbnail(slot);
    } else {
      state_load_path(name);
    }
  } else if (sym == SDLK_F12) {
    chip_trace_unavailable("chip_ring.txt");
    snd_trace_unavailable("snd_ring.txt");
  }
}

void ramdump_write_auto() {
  const char* path = exe_file("[RAMDUMP]", "ramdump_native.bin");
  safe_file_target target;
  if (path == nullptr || safe_file_at_path(&target, path, 1) != 0) return;
  // Replaced whole or not at all, like every dump.
  if (safe_file_write_whole(&target, work_ram, sizeof work_ram) == 0)
    std::fprintf(stderr, "[RAMDUMP] Wrote %s (50 gameplay frames in)\n", target.shown);
  safe_file_close(&target);
}

u64 phase_since(u64 from, u64 to) {
  const u64 freq = counter_freq();
  return freq != 0 ? (to - from) * 1000000ull / freq : 0;
}

void print_bench_line(u32 frames) {
  const run_options& o = app.options;
  bench_report r;
  std::memset(&r, 0, sizeof r);
  r.game = adapter_report_id();
  r.frames = frames;
  const u64 freq = counter_freq();
  r.seconds = freq != 0 ? double(counter_now() - app.baseline.counter) / double(freq) : 0.0;
  r.cpu_seconds = bench_process_cpu_seconds() - app.baseline.cpu_seconds;
  const u64 cycles_now = bench_process_cycles();
  r.cpu_cycles = cycles_now >= app.baseline.cycles ? cycles_now - app.baseline.cycles : 0;
  state_digest_parts parts;
  r.state_fnv1a64 = state_digest(&parts);
  u64 audio = FNV1A64_OFFSET_BASIS;
  audio = fnv1a64_mix_u64(audio, parts.fm);
  audio = fnv1a64_mix_u64(audio, parts.psg);
  audio = fnv1a64_mix_u64(audio, parts.audio_queue);
  r.audio_state_fnv1a64 = audio;
  r.vdp_plane_impl = vdp_plane_impl_name();
  r.host_wait_native = pacer_timer_active();
  r.rb_digest_impl = rb_digest_impl_name();
  r.workload_scope = bench_workload_scope(o.measure_frames, o.runtime_uncapped);
  r.requested_frames = o.measure_frames != 0 ? o.measure_frames : o.benchmark_frames;
  audio_delivery_stats delivery;
  audio_get_delivery_stats(&delivery);
  r.audio_flushes = delivery.total_flushes;
  r.mixed_fm_frames = delivery.total_fm_frames;
  r.mixed_psg_frames = delivery.total_psg_frames;
  audio_get_totals(&r.audio_pushed_frames, &r.audio_overflow_drops);
  char line[1024];
  bench_line_format(line, sizeof line, &r);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void write_exec_coverage(const char* path) {
  std::FILE* f = safe_file_open_log(path);
  if (f == nullptr) {
    std::fprintf(stderr, "[EXECCOV] cannot open '%s' for writing\n", path);
    return;
  }
  std::fputs("# executed-PC coverage from the Tier-3 interpreter (m68k_interp). One word-aligned address per line.\n",
             f);
  std::fprintf(f,
               "# force_interp=%d \xE2\x80\x94 with GENESIS_FORCE_INTERP=1 this is the\n"
               "# complete set for the run; otherwise it is floor capsules only.\n",
               int(glue_force_interp_enabled()));
  const i32 count = m68k_interp_dump_coverage(f);
  std::fclose(f);
  if (count < 0)
    std::fprintf(stderr,
                 "[EXECCOV] nothing was interpreted this run; '%s' has no addresses. Set GENESIS_FORCE_INTERP=1 "
                 "to interpret the whole program.\n",
                 path);
  else std::fprintf(stderr, "[EXECCOV] wrote %ld executed PCs to %s\n", long(count), path);
}

// Zeroes the used part of the frame's sound buffers and their counts.
void clear_sound(bool whole) {
  if (whole) {
    std::memset(fm_buffer, 0, sizeof fm_buffer);
    std::memset(psg_buffer, 0, sizeof psg_buffer);
  } else {
    std::memset(fm_buffer, 0, size_t(fm_count) * sizeof(fm_frame));
    std::memset(psg_buffer, 0, size_t(psg_count) * sizeof(i16));
  }
  fm_count = 0;
  psg_count = 0;
}

// The output size of the frame just run, published in the framebuffer record
// for hashes, screenshots and presentation.
void publish_output_size() {
  video_framebuffer.out_width = custom_width != 0 ? custom_width : i32(vdp_output_width(&machine.vdp));
  video_framebuffer.out_height = i32(vdp_frame_height(&machine.vdp));
}

// ---- The host frame loop -----------------------------------------------------
//
// One host frame runs these phases in order, each a function of its own
// below; the last column is the host-timing phase (HOST_PHASE_*) its time is
// booked under.
//   debug_poll            the debug server's requests                        input
//   events_and_hotkeys    SDL events and the player's keys                   input
//   menus                 SAVE STATES / REWIND, run modally (no tick then)   input
//   pad_quick_slots       player 1's pad quick save and load                 input
//   decide_turbo          fast-forward of this frame                         input
//   input_record          the frame's input record, cleared sound buffers    simulation
//   tick_with_probe       one session tick between the probe's steps         simulation
//   publish_output_size   the output size of the frame just run              layout
//   frame_logs            per-frame logs and the debug frame record          post
//   extra_frames          frames the debug server asked for                  post
//   sound_flush           the frame's sound to the device                    audio
//   host_save_completion  a queued host save at a game boundary              persistence
//   script_step           the input script and its file requests             persistence
//   frame_hashes          the framebuffer and mode hash lines                persistence
//   battery_flush         the battery-RAM flush rule                         persistence
//   present               upload and pacer wait, then the present itself     pacer, present
//   capture_rewind        the rewind ring's snapshot                         present
//   phase_times           the debug frame record and the host timing record

// The two sets of session hooks: a normal frame, and the debug server's
// extra frames.
const session_hooks normal_hooks{session_begin_frame,      video_line_sink, nullptr,
                                 session_post_drain_audio, nullptr,         &video_line_ops};
const session_hooks extra_hooks{session_begin_frame_extra, video_line_sink, nullptr,
                                session_post_continue,     nullptr,         &video_line_ops};
const audio_sink frame_sink{fm_buffer, SESSION_FM_FRAMES, &fm_count, psg_buffer, SESSION_PSG_SAMPLES, &psg_count};

// The loop's state across host frames and the current frame's marks.
struct frame_loop {
  u32 frame;                  // emulated frames completed
  int running;                // 1 until something ends the loop
  int user_quit;              // ended by Escape, a window close or a menu
  int script_exit;            // an input script's EXIT, or its failed request, ended the loop
  const char* script_failed;  // the request that failed, or null
  int turbo_now;
  int prev_turbo;
  u32 prev_menu_mask;
  i32 last_mode;  // "[MODEHASH]": last game-mode byte seen, and the line counter
  u32 mode_seq;
  u32 vint_dump_done;
  int auto_ramdump;  // GENESIS_AUTO_RAMDUMP: -1 not read yet, 0 off, 1 on
  u32 gameplay_frames;
  u32 auto_ramdump_done;
  u64 frame_start;  // counter at the host frame's start
  u64 mark;         // counter at the end of the last booked phase
  u32 phase_us[HOST_TIMING_PHASES];
  u32 frame_index;  // the frame's number before the count step (after extra frames)
  i32 out_w;        // output size as the persistence phase saw it
  i32 out_h;
  cmd_poll_result poll;
  frame_input input;
  overlay_state pending_menu;  // a menu key read between extra frames, for the next host frame
};

bool benchmark_run() { return app.options.benchmark_frames != 0; }

// Books the time since the last mark under `phase` and moves the mark.
void phase_end(frame_loop* l, u32 phase) {
  const u64 now = counter_now();
  l->phase_us[phase] = u32(phase_since(l->mark, now));
  l->mark = now;
}

void loop_start(frame_loop* l) {
  std::memset(l, 0, sizeof *l);
  l->running = 1;
  l->prev_turbo = int(app.options.turbo);
  l->last_mode = -1;
  l->auto_ramdump = -1;
}

void frame_begin(frame_loop* l) {
  l->frame_start = counter_now();
  l->mark = l->frame_start;
  std::memset(l->phase_us, 0, sizeof l->phase_us);
}

// The debug server's requests; 0 when it said quit.
int debug_poll(frame_loop* l) {
  std::memset(&l->poll, 0, sizeof l->poll);
  if (!app.debug_server_on) return 1;
  cmd_server_poll(&l->poll);
  if (l->poll.quit) {
    l->running = 0;
    return 0;
  }
  if (l->poll.input_override) {
    input_override.on = 1;
    input_override.pad = l->poll.input_pad;
  }
  if (l->poll.input_release) {
    input_override.on = 0;
    input_override.pad = 0;
  }
  return 1;
}

// Drains the event queue; every event reaches the gamepad layer first. Returns
// the menu a key asked for (OVERLAY_NONE for none); a quit clears `running`.
overlay_state events_and_hotkeys(frame_loop* l) {
  event_result events{0, OVERLAY_NONE};
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    gamepad_handle_event(&ev);
    if (ev.type == SDL_QUIT) events.quit = 1;
    else if (ev.type == SDL_KEYDOWN) handle_key(ev.key, &events);
  }
  if (events.quit) {
    l->running = 0;
    l->user_quit = 1;
  }
  return events.menu;
}

// Asked during a long pacer wait (a low frame rate): 1 when something the
// loop must answer at once came in: a quit (a window's close; SIGTERM and
// SIGINT reach the loop as one through SDL), Escape, or a debug client.
int wake_for_loop() {
  SDL_PumpEvents();
  if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0) return 1;
  SDL_Event ev[64];
  const int windows = SDL_PeepEvents(ev, 64, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
  for (int k = 0; k < windows; ++k)
    if (ev[k].window.event == SDL_WINDOWEVENT_CLOSE) return 1;
  const int keys = SDL_PeepEvents(ev, 64, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN);
  for (int k = 0; k < keys; ++k)
    if (ev[k].key.keysym.sym == SDLK_ESCAPE) return 1;
  return app.debug_server_on && cmd_server_has_input() ? 1 : 0;
}

// The pad's menu combinations (on their press, not while held), else the
// last key that asked for one. Returns 1 when a menu ran (or ended the
// program): the host frame ends without emulating.
int menus(frame_loop* l, overlay_state key_menu) {
  const u32 mask = gamepad_menu_buttons();
  const u32 rewind_combo = OVERLAY_PAD_BACK | OVERLAY_PAD_RIGHT_STICK;
  const u32 slots_combo = OVERLAY_PAD_BACK | OVERLAY_PAD_RIGHT_SHOULDER;
  overlay_state menu = key_menu;
  if ((mask & rewind_combo) == rewind_combo && (l->prev_menu_mask & rewind_combo) != rewind_combo)
    menu = OVERLAY_REWIND;
  else if ((mask & slots_combo) == slots_combo && (l->prev_menu_mask & slots_combo) != slots_combo)
    menu = OVERLAY_SAVE_STATES;
  l->prev_menu_mask = mask;
  if (menu == OVERLAY_NONE) return 0;
  const int opened = menu == OVERLAY_SAVE_STATES ? slots_overlay_open() : rewind_overlay_open();
  if (!opened) return 0;
  rewind_overlay_run(app.renderer, app.texture, &l->running, l->prev_turbo);
  if (!l->running) {
    l->user_quit = 1;
    return 1;
  }
  l->prev_menu_mask = gamepad_menu_buttons();
  return 1;
}

// Player 1's pad quick slot (always slot 1).
void pad_quick_slots() {
  const int pad_save = gamepad_take_save_hotkey();
  const int pad_load = gamepad_take_load_hotkey();
  if (!pad_save && !pad_load) return;
  char name[SLOT_NAME_MAX];
  slots_file_name(1, name);
  if (pad_save) {
    if (state_save_path(name)) slots_write_thumbnail(1);
  } else {
    state_load_path(name);
  }
}

// Fast-forward never waits for the display: a renderer made with vsync stops
// waiting for the refresh while turbo is on and waits again after it. A
// renderer that cannot switch keeps its vsync, with one message.
void present_follow_turbo(int turbo_now) {
  if (!app.vsync_switchable) return;
  const int want = turbo_now ? 0 : 1;
  if (want == app.vsync_now) return;
  if (SDL_RenderSetVSync(app.renderer, want) != 0) {
    std::fprintf(stderr, "[VIDEO] cannot switch vsync %s for fast-forward: %s\n", want ? "on" : "off", SDL_GetError());
    app.vsync_switchable = 0;
    return;
  }
  app.vsync_now = want;
}

// Tab, the pad's Back, or --turbo; never under --measure-runtime.
void decide_turbo(frame_loop* l) {
  l->turbo_now = 0;
  if (app.options.measure_frames == 0) {
    const u8* keys = SDL_GetKeyboardState(nullptr);
    l->turbo_now = (keys != nullptr && keys[SDL_SCANCODE_TAB]) || gamepad_back_held() || app.options.turbo;
  }
  audio_set_realtime(!l->turbo_now);
  present_follow_turbo(l->turbo_now);
}

void input_record(frame_loop* l) {
  clear_sound(false);
  host_frame = l->frame;
  input_build_frame_record(&l->input);
}

// One session tick between the rollback probe's pre- and post-tick steps.
// Returns the tick's result (0: the post-drain hook stopped it).
int tick_with_probe(frame_loop* l) {
  if (rb_probe_armed()) rb_probe_pre_tick();
  const int ticked = session_tick(&l->input, &frame_sink, &normal_hooks);
  if (ticked == 1 && rb_probe_armed()) rb_probe_post_tick();
  return ticked;
}

// GENESIS_AUTO_RAMDUMP: work RAM once the game has spent 50 frames in play.
void auto_ramdump_step(frame_loop* l) {
  if (l->auto_ramdump < 0) l->auto_ramdump = options_env_on("GENESIS_AUTO_RAMDUMP");
  if (l->auto_ramdump != 1) return;
  const u8 mode = u8(work_ram[adapter_profile->game_mode_addr & 0xFFFF] & 0x7F);
  if (adapter_mode_in_list(adapter_profile->gameplay_modes, adapter_profile->gameplay_mode_count, mode) &&
      work_ram[adapter_profile->object0_addr & 0xFFFF] == 1)
    l->gameplay_frames += 1;
  if (l->gameplay_frames == 50 && !l->auto_ramdump_done) {
    l->auto_ramdump_done = 1;
    ramdump_write_auto();
  }
}

// --snd-dump-frame and --snd-dump-vint.
void sound_trace_requests(frame_loop* l) {
  const run_options& o = app.options;
  if (o.snd_dump_frame != 0 && o.snd_dump_frame == l->frame) {
    chip_trace_unavailable("chip_ring.txt");
    snd_trace_unavailable("snd_ring.txt");
    snd_z80_dump_unavailable("z80_ram.bin");
    std::fprintf(stderr, "[CHIP-TRACE] auto-dumped chip_ring at frame %u\n", l->frame);
  }
  if (o.snd_dump_vint != 0 && !l->vint_dump_done) {
    const u32 addr = adapter_profile->frame_counter_addr;
    const u32 v = addr != 0 ? glue_peek32(addr) : 0;
    if (v >= o.snd_dump_vint) {
      chip_trace_unavailable("chip_ring.txt");
      l->vint_dump_done = 1;
      std::fprintf(stderr, "[CHIP-TRACE] auto-dumped chip_ring at vint %u (frame %u)\n", v, l->frame);
    }
  }
}

// The per-frame logs and the debug server's frame record.
void frame_logs(frame_loop* l) {
  auto_ramdump_step(l);
  framelog_write(l->frame);
  sound_trace_requests(l);
  if (app.debug_server_on) {
    frame_ring_capture(l->frame);
    fm_trace_frame_tick();
  }
  mem_write_log_frame_tick();
}

// How often the picture is presented while the debug server's extra frames
// run, in milliseconds.
constexpr u64 EXTRA_FRAMES_PRESENT_MS = 50;

// The picture as it stands, presented between the debug server's extra
// frames (no pacer wait; vsync is off for the run where it can be).
void present_between_extra_frames() {
  video_draw(app.renderer, app.texture, video_present_source());
  SDL_RenderPresent(app.renderer);
}

// The frames the debug server asked for, each with whole cleared sound
// buffers; their sound is not delivered. Events are read between them, so
// that a long run (36,000 frames take seconds) still hears a quit, Escape
// and the hotkeys (a menu key waits for the next host frame), and the
// picture is presented every EXTRA_FRAMES_PRESENT_MS, so that the window
// does not freeze. A quit, or a failed tick, ends the run and the loop
// after this host frame; a client that has gone ends the run at the next
// frame, and the next poll takes the client after it. The reply counts the
// frames that ran.
void extra_frames(frame_loop* l) {
  const u32 n = l->poll.extra_frames;
  if (n == 0) return;
  const bool presenting = !benchmark_run() && app.renderer != nullptr;
  if (presenting) present_follow_turbo(1);
  const u64 present_every = counter_freq() * EXTRA_FRAMES_PRESENT_MS / 1000;
  u64 last_present = counter_now();
  u32 ran = 0;
  while (ran < n) {
    l->frame += 1;
    host_frame = l->frame;
    clear_sound(true);
    input_build_frame_record(&l->input);
    const int r = session_tick(&l->input, &frame_sink, &extra_hooks);
    publish_output_size();
    if (r == 1 && app.debug_server_on) frame_ring_capture(l->frame);
    if (r == 0) {
      l->running = 0;
      break;
    }
    ++ran;
    const overlay_state menu = events_and_hotkeys(l);
    if (menu != OVERLAY_NONE) l->pending_menu = menu;
    if (!l->running) break;
    if (app.debug_server_on && ran < n && cmd_server_client_gone()) {
      std::fprintf(stderr, "[session] run_frames stopped after %u of %u frames: its debug client has gone\n", ran, n);
      break;
    }
    if (presenting && counter_now() - last_present >= present_every) {
      last_present = counter_now();
      present_between_extra_frames();
    }
  }
  if (presenting) present_follow_turbo(l->turbo_now);
  if (app.debug_server_on) cmd_reply_frames_run(ran);
}

// The frame's sound to the device, except in turbo while no WAV capture runs;
// then the debug server's queue report every 300 frames.
void sound_flush(frame_loop* l) {
  if (!l->turbo_now || audio_wav_active())
    audio_flush_frame(l->frame, !l->turbo_now, fm_buffer, fm_count, psg_buffer, psg_count);
  phase_end(l, HOST_PHASE_AUDIO);
  if (app.debug_server_on && !l->turbo_now && l->frame != 0 && l->frame % 300 == 0) {
    const u32 queued = audio_queued_bytes();
    const double worth = psg_count != 0 ? double(queued) / double(psg_count * 4) : 0.0;
    std::fprintf(stderr, "[AUDIO-Q] frame=%u  queued=%u bytes (%.1f frames worth)  psg_count=%zu  fm_count=%zu\n",
                 l->frame, queued, worth, size_t(psg_count), size_t(fm_count));
  }
}

// A queued host save is written once the game is parked at a boundary, or
// given up after 120 frames.
void host_save_completion() { host_save_frame_tick(); }

// One kind of an input script's file requests and how it is carried out.
struct script_request {
  const char* what;
  int (*take)(char* buffer, u32 size);
  cmd_path_use use;
  u64 dump_size;
  int (*service)(const safe_file_target* target);
};

// Steps the input script and serves its file requests in their order.
// Returns 1 when the script ends the program: its EXIT, or a save, dump or
// screenshot that was refused or failed (`script_failed` names it; the
// requests after it are not carried out, so that no script runs on as if
// its file were written). A failed load goes on, with its line.
int script_step(frame_loop* l) {
  if (!input_script_active()) return 0;
  input_script_step(l->frame, glue_peek8, glue_peek16, glue_poke8, glue_poke16, glue_poke32);
  // The script's names are confined to the executable's folder, like a
  // debug client's.
  const script_request requests[] = {
      {"SAVE_STATE", input_script_take_save_state, CMD_PATH_WRITE_STATE, 0, state_save_target},
      {"LOAD_STATE", input_script_take_load_state, CMD_PATH_READ, 0, state_load_target},
      {"DUMP_RAM", input_script_take_dump_ram, CMD_PATH_WRITE_DUMP, sizeof work_ram, ramdump_write_target},
      {"DUMP_VRAM", input_script_take_dump_vram, CMD_PATH_WRITE_DUMP, sizeof machine.vdp.vram, vramdump_write_target},
      {"SCREENSHOT", input_script_take_screenshot, CMD_PATH_WRITE_PNG, 0, screenshot_write_target},
  };
  char request[260];
  for (const script_request& r : requests) {
    if (!r.take(request, sizeof request)) continue;
    if (!cmd_path_serve_script(r.what, request, r.use, r.dump_size, r.service) && r.use != CMD_PATH_READ) {
      l->script_failed = r.what;
      return 1;
    }
  }
  return input_script_exit_requested() ? 1 : 0;
}

// "[FBHASH]" every --hash-frames frames, "[MODEHASH]" on a game-mode change.
void frame_hashes(frame_loop* l) {
  const run_options& o = app.options;
  l->out_w = video_framebuffer.out_width;
  l->out_h = video_framebuffer.out_height;
  if (o.hash_frames != 0 && l->frame % o.hash_frames == 0)
    std::fprintf(stderr, "[FBHASH] frame=%u w=%d h=%d hash=0x%016llX\n", l->frame, int(l->out_w), int(l->out_h),
                 static_cast<unsigned long long>(video_framebuffer_hash()));
  if (!o.hash_on_mode || adapter_profile->game_mode_addr == 0) return;
  const i32 mode = glue_peek8(adapter_profile->game_mode_addr);
  if (mode == l->last_mode) return;
  std::fprintf(stderr, "[MODEHASH] seq=%u mode=0x%02X frame=%u w=%d h=%d hash=0x%016llX\n", l->mode_seq, unsigned(mode),
               l->frame, int(l->out_w), int(l->out_h), static_cast<unsigned long long>(video_framebuffer_hash()));
  l->mode_seq += 1;
  l->last_mode = mode;
}

// Notes a battery-RAM change (a new hash) as made in this frame; 1 when there
// was one.
int battery_note_change(frame_loop* l) {
  const u64 h = sram_hash();
  if (h == sram_state.last_hash) return 0;
  sram_state.last_hash = h;
  sram_state.dirty = 1;
  sram_state.change_frame = l->frame;
  return 1;
}

// A battery-RAM change waits for 30 unchanged frames before it is written;
// never during a benchmark.
void battery_flush(frame_loop* l) {
  if (benchmark_run() || !sram_state.present) return;
  if (!battery_note_change(l) && sram_state.dirty && l->frame - sram_state.change_frame >= 30) sram_flush();
}

// Converts and uploads the picture, waits for the pacer's deadline (not in
// turbo or --runtime-uncapped) and presents. Returns the presented pixels.
const u32* present(frame_loop* l) {
  const u32* source = video_present_source();
  video_draw(app.renderer, app.texture, source);
  pacer_frame(&app.pacer, l->turbo_now || app.options.runtime_uncapped ? 1 : 0);
  phase_end(l, HOST_PHASE_PACER);
  SDL_RenderPresent(app.renderer);
  return source;
}

// The rewind ring sees the presented (colour-model) picture.
void capture_rewind(frame_loop* l, const u32* source) {
  i32 w = l->out_w < video_framebuffer.stride ? l->out_w : video_framebuffer.stride;
  i32 h = l->out_h < VIDEO_ROWS ? l->out_h : VIDEO_ROWS;
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  rewind_capture(source, u32(video_framebuffer.stride), u32(w), u32(h));
}

// The debug server's frame record, and the host timing record of a paced frame.
void phase_times(frame_loop* l) {
  if (app.debug_server_on) frame_perf_push(l->frame_index, l->phase_us);
  if (benchmark_run() || l->turbo_now) return;
  audio_bridge_stats bridge;
  audio_get_bridge_stats(&bridge);
  host_timing_record(&app.timing, l->frame_index, l->frame_start, counter_now(), counter_freq(), l->phase_us, &bridge);
}

// One host frame. It ends early when the debug server, a player or a failed
// tick ends the loop, when a menu ran, or when the input script exits.
void run_host_frame(frame_loop* l) {
  frame_begin(l);
  if (!debug_poll(l)) return;
  overlay_state key_menu = events_and_hotkeys(l);
  if (!l->running) return;
  if (key_menu == OVERLAY_NONE) key_menu = l->pending_menu;
  l->pending_menu = OVERLAY_NONE;
  if (menus(l, key_menu)) return;
  pad_quick_slots();
  decide_turbo(l);
  phase_end(l, HOST_PHASE_INPUT);

  input_record(l);
  const int ticked = tick_with_probe(l);
  phase_end(l, HOST_PHASE_SIMULATION);
  publish_output_size();
  if (ticked == 0) {
    std::fputs("[session] tick stopped by the post-drain hook (reverse-debug quit)\n", stderr);
    l->running = 0;
    return;
  }
  phase_end(l, HOST_PHASE_LAYOUT);

  frame_logs(l);
  extra_frames(l);
  phase_end(l, HOST_PHASE_POST);

  sound_flush(l);
  l->frame_index = l->frame;
  l->frame += 1;

  host_save_completion();
  if (script_step(l)) {
    l->script_exit = 1;
    return;
  }
  frame_hashes(l);
  battery_flush(l);
  phase_end(l, HOST_PHASE_PERSISTENCE);

  if (!benchmark_run()) {
    const u32* source = present(l);
    capture_rewind(l, source);
    phase_end(l, HOST_PHASE_PRESENT);
  }
  phase_times(l);
  l->prev_turbo = l->turbo_now;
}

// ---- The ends of the loop ------------------------------------------------------

// An input script's EXIT, or a write it asked for that was refused or
// failed (code 1): the code is returned at once, with no shutdown. The exit
// frame's own battery-RAM change, which the flush rule has not seen yet, is
// written too.
int script_exit(frame_loop* l) {
  host_timing_dump(&app.timing, stderr);
  const int code = l->script_failed != nullptr ? EXIT_SCRIPT_REQUEST_FAILED : input_script_exit_code();
  if (l->script_failed != nullptr)
    std::fprintf(stderr, "[input_script] exiting: %s failed (code=%d)\n", l->script_failed, code);
  else std::fprintf(stderr, "[input_script] exiting per script directive (code=%d)\n", code);
  if (!benchmark_run() && sram_state.present) battery_note_change(l);
  sram_flush_final();
  sram_close();
  // A capture ends with its final size, as at every other end of the program.
  if (audio_wav_active()) audio_wav_stop();
  return code;
}

// The reports after the loop, and the shutdown; returns the exit code.
int loop_shutdown(frame_loop* l) {
  const run_options& o = app.options;
  const u32 frame = l->frame;
  // A player's quit silences the program at once.
  if (l->user_quit) {
    if (app.window != nullptr) SDL_HideWindow(app.window);
    audio_close();
    host_timing_dump(&app.timing, stderr);
    if (host_timing_dump_enabled())
      std::fprintf(stderr, "[session] loop ended: running=%d frame=%u\n", l->running, frame);
  } else {
    host_timing_dump(&app.timing, stderr);
    std::fprintf(stderr, "[session] loop ended: running=%d frame=%u\n", l->running, frame);
  }

  if (options_env_on("GENESIS_RUN_DONE"))
    std::fprintf(stderr, "RUN_DONE frames=%u state=%016llx\n", frame,
                 static_cast<unsigned long long>(state_digest(nullptr)));
  const char* shot = std::getenv("GENESIS_SCREENSHOT_AT_EXIT");
  if (shot != nullptr && shot[0] != '\0') {
    screenshot_write(shot);
  }
  rb_probe_summary();
  if (o.frame_limit != 0) std::fprintf(stderr, "[DONE] %u frames completed\n", frame);
  if (o.benchmark_frames != 0 || o.measure_frames != 0) print_bench_line(frame);
  if (!l->user_quit || host_timing_dump_enabled())
    std::fprintf(stderr,
                 "[INTERP] hybrid_jmp/call_interpret: %d total calls, %d unique true-miss addrs, %llu raw "
                 "miss events\n",
                 int(glue_interp_call_count()), int(glue_unique_miss_count()),
                 static_cast<unsigned long long>(glue_miss_count()));
  if (o.exec_coverage_path != nullptr) write_exec_coverage(o.exec_coverage_path);
  pacer_timer_close();
  sram_flush_final();
  sram_close();
  if (app.debug_server_on) cmd_server_stop();
  framelog_close();
  if (audio_wav_active()) audio_wav_stop();
  rewind_shutdown();
  glue_shutdown();
  audio_close();
  if (app.yield_log != nullptr) {
    glue_yield_log = nullptr;
    std::fclose(app.yield_log);
    app.yield_log = nullptr;
  }
  if (app.texture != nullptr) SDL_DestroyTexture(app.texture);
  video_shutdown();
  gamepad_close_all();
  if (app.renderer != nullptr) SDL_DestroyRenderer(app.renderer);
  if (app.window != nullptr) SDL_DestroyWindow(app.window);
  video_forget_logical_size();
  app.texture = nullptr;
  app.renderer = nullptr;
  app.window = nullptr;
  SDL_Quit();
  if (o.measure_frames != 0 && frame != o.measure_frames) return 2;
  return 0;
}

// Host frames until something ends the loop, then the shutdown; returns the
// exit code.
int run_loop() {
  const run_options& o = app.options;
  frame_loop loop;
  loop_start(&loop);
  while (loop.running && (o.frame_limit == 0 || loop.frame < o.frame_limit)) {
    run_host_frame(&loop);
    if (loop.script_exit) return script_exit(&loop);
  }
  return loop_shutdown(&loop);
}

}  // namespace

void app_dir_of(const char* path, char* out, u32 size) {
  const char* cut = nullptr;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  if (cut == nullptr) {
    std::snprintf(out, size, "./");
    return;
  }
  u32 n = u32(cut - path) + 1;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, path, n);
  out[n] = '\0';
}

int app_symbol_path(const char* rom_path, char* out, u32 size) {
  const char* cut = nullptr;
  for (const char* p = rom_path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  const int dir_len = cut != nullptr ? int(cut - rom_path) + 1 : 0;
  const int n = std::snprintf(out, size, "%.*s%s", dir_len, rom_path, "annotations_from_disasm.csv");
  if (n < 0 || u32(n) >= size) {
    if (size != 0) out[0] = '\0';
    return 0;
  }
  return 1;
}

int app_load_rom(const char* path, u8** data, u32* size) {
  return app_load_rom_into(path, nullptr, 0, data, size, nullptr);
}

int app_load_rom_into(const char* path, u8* into, u32 capacity, u8** data, u32* size, file_identity* identity) {
  *data = nullptr;
  *size = 0;
  if (identity != nullptr) *identity = file_identity{};
  // Only a regular file is read: a pipe or a device (a link to /dev/zero)
  // is refused at once instead of holding the start-up.
  u64 length = 0;
  std::FILE* f = safe_file_open_regular(path, "rb", &length);
  if (f == nullptr) {
    if (errno == EISDIR) std::fprintf(stderr, "ROM path is a directory, not a ROM file: %s\n", path);
    else if (errno == EINVAL) std::fprintf(stderr, "ROM path is not a regular file: %s\n", path);
    else std::fprintf(stderr, "fopen: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  if (length < 1 || length > ROM_MAX_BYTES) {
    std::fprintf(stderr, "ROM size out of range: %ld bytes\n", long(length));
    std::fclose(f);
    return 1;
  }
  const bool fits = into != nullptr && length <= capacity;
  u8* buffer = fits ? into : static_cast<u8*>(std::malloc(size_t(length)));
  if (buffer == nullptr) {
    std::fclose(f);
    return 1;
  }
  // The identity stands for these bytes only when no change came between.
  os_prefault_for_write(buffer, size_t(length));
  file_identity read_as;
  const size_t got = os_read_identified(f, buffer, size_t(length), &read_as);
  const bool same = read_as.size == length;
  std::fclose(f);
  if (got != size_t(length)) {
    std::fputs("ROM read error\n", stderr);
    if (!fits) std::free(buffer);
    return 1;
  }
  *data = buffer;
  *size = u32(length);
  if (identity != nullptr && same) *identity = read_as;
  return 0;
}

int app_check_rom_identity(const game_spec_record* spec, const u8* data, u32 size) {
  const char* name = spec->display_name != nullptr ? spec->display_name : "game";
  if (spec->rom_size != 0 && spec->rom_size != size) {
    std::fprintf(stderr,
                 "ROM identity mismatch for %s: size=%u, expected=%u. Refusing to execute address-specific "
                 "recompiled code.\n",
                 name, size, spec->rom_size);
    return 1;
  }
  if (spec->rom_crc32 != 0) {
    const u32 crc = crc32_buf(data, size);
    if (crc != spec->rom_crc32) {
      std::fprintf(stderr,
                   "ROM identity mismatch for %s: CRC32=%08X, expected=%08X. Refusing to execute "
                   "address-specific recompiled code.\n",
                   name, crc, spec->rom_crc32);
      return 1;
    }
  }
  return 0;
}

namespace {

// The program's own files beside it that are written through temporaries.
int own_file_name(const char* name) {
  return slots_own_file_name(name) || sram_own_file_name(name) || evidence_file_name(name) ||
         std::strcmp(name, "ramdump_native.bin") == 0;
}

// ---- Start-up steps -----------------------------------------------------------------

// A step's result when start-up goes on; any other result is the exit code.
constexpr int STARTUP_GO_ON = -1;
// Buffers of the settings path, the file dialog's answer and the symbol path.
constexpr u32 SETTINGS_PATH_BYTES = 600;
constexpr u32 ROM_PATH_BYTES = 512;
constexpr u32 SYMBOL_PATH_BYTES = 640;
// The rate the chips' sound is mixed at; the bridge resamples it for the device.
constexpr i32 SOUND_RATE_HZ = 223721;
// The program's name in messages when argv[0] is missing.
constexpr const char* PROGRAM_NAME = "genesis_runner";

// What start-up carries from one step to the next until the loop begins.
struct startup_record {
  app_state* app;
  int argc;
  char** argv;
  char settings_path[SETTINGS_PATH_BYTES];  // empty when it does not fit
  const char* rom_path;                     // the option's path, or `chosen`
  char chosen[ROM_PATH_BYTES];
  u8* rom;  // the image until the core and battery RAM have what they need of it:
            // the core's own copy when the file fits it, else a malloc'd buffer
  u32 rom_size;
  file_identity rom_identity;  // of the ROM file for the evidence stamp, or all zero
  char symbols[SYMBOL_PATH_BYTES];
  double fps;  // the target frame rate
};

const char* program_name(const startup_record* s) { return s->argc > 0 ? s->argv[0] : PROGRAM_NAME; }

// Options, and what they settle at once: help, and the script's frame
// overrides. Help goes to standard error like every line but the benchmark
// line.
int read_command_line(startup_record* s) {
  const options_actions actions{audio_set_psg_divisor, evidence_request_fresh, widescreen_accepts};
  const int option_rc = options_parse(&s->app->options, s->argc, s->argv, &actions);
  if (option_rc != 0) return option_rc;
  const run_options& o = s->app->options;
  if (o.help) {
    options_print_help(stderr, program_name(s));
    return EXIT_OK;
  }
  if (o.script_start_given) script_start_frame = o.script_start_frame;
  if (o.script_right_given) script_right_frame = o.script_right_frame;
  return STARTUP_GO_ON;
}

// settings.ini beside the executable, after the adapter's default video mode
// (which only a custom renderer reads); the adapter hears of the path after.
void load_settings(startup_record* s) {
  if (const char* p = exe_file("[config]", "settings.ini")) std::memcpy(s->settings_path, p, std::strlen(p) + 1);
  if (adapter_spec->custom_renderer != nullptr && !widescreen_parse_default(adapter_spec->video_default))
    std::fprintf(stderr, "[config] ignoring invalid video_default \"%s\"; widescreen stays opt-in\n",
                 adapter_spec->video_default != nullptr ? adapter_spec->video_default : "");
  settings_defaults();
  if (s->settings_path[0] != '\0') settings_load(s->settings_path);
  if (adapter_spec->on_settings_loaded != nullptr) adapter_spec->on_settings_loaded(s->settings_path);
}

// The ROM path from the command line, else from the file dialog; a
// cancelled dialog ends the program with the usage line.
int choose_rom_path(startup_record* s) {
  s->rom_path = s->app->options.rom_path;
  if (s->rom_path != nullptr) return STARTUP_GO_ON;
  if (!ask_rom_path(s->chosen, sizeof s->chosen)) {
    std::fprintf(stderr, "Usage: %s <rom.bin>  (or install zenity/kdialog for a file picker)\n", program_name(s));
    return EXIT_STARTUP_FAILED;
  }
  s->rom_path = s->chosen;
  return STARTUP_GO_ON;
}

// The image read whole, straight into the core's copy when it fits (the core
// then has nothing to copy); nothing of the recompiled code runs unless it is
// the one the translation was made from.
int load_checked_rom(startup_record* s) {
  if (app_load_rom_into(s->rom_path, rom_image, CORE_ROM_BYTES, &s->rom, &s->rom_size, &s->rom_identity) != 0)
    return EXIT_STARTUP_FAILED;
  if (app_check_rom_identity(adapter_spec, s->rom, s->rom_size) != 0) return EXIT_STARTUP_FAILED;
  return STARTUP_GO_ON;
}

// The input script, then the symbol file beside the ROM for crash reports.
// A script that cannot be read would leave a run that nothing drives or
// ends, so it stops the start-up (the loader has said why).
int load_script_and_symbols(startup_record* s) {
  const run_options& o = s->app->options;
  if (o.input_script_path != nullptr && !input_script_load(o.input_script_path)) return EXIT_STARTUP_FAILED;
  if (!app_symbol_path(s->rom_path, s->symbols, sizeof s->symbols))
    std::fprintf(stderr, "[crash_report] symbol file path beside %s does not fit %u bytes; not loaded\n", s->rom_path,
                 unsigned(sizeof s->symbols));
  const i32 symbol_count = s->symbols[0] != '\0' ? crash_report_load_symbols(s->symbols) : 0;
  if (symbol_count > 0) std::fprintf(stderr, "[crash_report] loaded %d symbols from %s\n", symbol_count, s->symbols);
  cmd_path_set_program_files(s->rom_path, s->symbols);
  return STARTUP_GO_ON;
}

void release_rom(startup_record* s) {
  if (s->rom != rom_image) std::free(s->rom);
  s->rom = nullptr;
}

// The audio device (not for a benchmark, which runs silent); a runtime
// measurement needs it, and without it ends the program with SDL shut down.
int open_audio(startup_record* s) {
  const run_options& o = s->app->options;
  if (o.benchmark_frames != 0) return STARTUP_GO_ON;
  if (audio_open(SOUND_RATE_HZ) != 0 && o.measure_frames != 0) {
    std::fputs("--measure-runtime requires a working audio device/mixer\n", stderr);
    release_rom(s);
    SDL_Quit();
    return EXIT_OPTION_ERROR;
  }
  audio_set_volume_percent(settings.volume);
  return STARTUP_GO_ON;
}

// The machine, the core with its own copy of the image, the sound chips and
// the colour model.
void start_machine_and_core(startup_record* s) {
  machine_init();
  evidence_rom_identity(&s->rom_identity);
  glue_init(s->rom, s->rom_size);
  audio_reset();
  screen_configure_from_env();
}

// The cartridge's battery-RAM window and file; after it the image is no
// longer needed. Temporaries left by a killed run are swept away then (a
// live runner's are locked).
void attach_battery_ram(startup_record* s) {
  bus_sram_window_from_header(&machine.bus);
  bus_sram_set_window(&machine.bus, adapter_spec->sram_start, adapter_spec->sram_end);
  sram_set_directory(exe_dir);
  sram_load(s->rom_path);
  // The flush rule watches battery RAM in every run but a benchmark, so a
  // fatal end writes the change of its own frame too.
  sram_state.watched = benchmark_run() ? 0 : 1;
  release_rom(s);
  safe_file_sweep_temporaries(exe_dir, own_file_name, exe_dir);
}

// debug.ini beside the executable turns the debug server on; the options
// win over its display mode, frame rate, port and pacing.
void settle_display_and_pacing(startup_record* s) {
  app_state* a = s->app;
  const run_options& o = a->options;
  debug_ini ini;
  debug_ini_read(&ini, exe_file("[config]", "debug.ini"));
  a->debug_server_on = ini.present;

  a->interlace_raw = options_resolve_interlace(o.interlace_name, ini.interlace_display, a->interlace_raw);
  video_set_interlace_raw(int(a->interlace_raw));
  s->fps = options_resolve_fps(o.target_fps, ini.target_fps);
  std::fprintf(stderr, "[pacer] target frame rate: %.4f fps\n", s->fps);
  const i32 port = options_resolve_port(o.port, ini.port);
  cmd_server_set_front_end(&debug_server_front_end);
  if (a->debug_server_on) cmd_server_start(port);
  a->pacing_accurate = options_resolve_pacing(o.pacing_name, ini.pacing, a->pacing_accurate);
  glue_pacing_accurate = a->pacing_accurate != 0 ? 1 : 0;
}

// What the loop needs armed: the probe's begin hook, the video module's
// per-frame reset, the menus' front end, the rewind ring (off when the adapter says states are
// unavailable), real-time sound unless in turbo, the pacer and the timing
// ring, and the benchmark's baselines.
void arm_frame_loop(startup_record* s) {
  app_state* a = s->app;
  const run_options& o = a->options;
  const session_hooks probe_hooks{session_begin_frame_extra, nullptr, nullptr, nullptr, nullptr, nullptr};
  rb_probe_set_hooks(&probe_hooks);
  session_set_video_begin(video_begin_frame);
  overlay_set_front_end(&menu_front_end);
  const int rewind_on = settings.rewind_enabled && (adapter_spec->state_unavailable_reason == nullptr ||
                                                    adapter_spec->state_unavailable_reason() == nullptr);
  rewind_init(exe_dir, rewind_on, settings.rewind_depth, settings.rewind_interval);
  audio_set_realtime(!o.turbo);
  pacer_start(&a->pacer, counter_freq(), s->fps);
  pacer_wake = wake_for_loop;
  host_timing_reset(&a->timing);
  if (o.benchmark_frames != 0 || o.measure_frames != 0) bench_take_baseline(&a->baseline, counter_now());
}

// Start-up up to the first pass of the loop, in its fixed order; a step
// that ends the program gives its exit code, and the image is freed then.
int start_up(startup_record* s) {
  if (const int rc = read_command_line(s); rc != STARTUP_GO_ON) return rc;
  load_settings(s);
  if (const int rc = choose_rom_path(s); rc != STARTUP_GO_ON) return rc;
  if (const int rc = load_checked_rom(s); rc != STARTUP_GO_ON) return rc;
  if (const int rc = load_script_and_symbols(s); rc != STARTUP_GO_ON) return rc;
  if (start_sdl(s->app) != 0) return EXIT_STARTUP_FAILED;
  if (const int rc = open_audio(s); rc != STARTUP_GO_ON) return rc;
  start_machine_and_core(s);
  attach_battery_ram(s);
  settle_display_and_pacing(s);
  open_optional_logs(s->app);
  arm_frame_loop(s);
  return STARTUP_GO_ON;
}

}  // namespace

namespace {

// SIGHUP (the terminal went away) ends the program as SIGTERM does: passed
// on as SIGTERM, which SDL's handler turns into a quit that the loop hears
// and shuts down on, battery RAM and evidence written.
void on_hangup(int) { ::raise(SIGTERM); }

}  // namespace

void app_install_signal_handlers() {
  struct sigaction hangup;
  std::memset(&hangup, 0, sizeof hangup);
  hangup.sa_handler = on_hangup;
  sigemptyset(&hangup.sa_mask);
  hangup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hangup, nullptr);
  // A write to a reader that has gone (standard error on a closed viewer, a
  // debug client) and a write past the file-size limit fail with EPIPE and
  // EFBIG, which the writer reports, instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

int app_main(int argc, char** argv) {
  app_install_signal_handlers();
  std::memset(&app, 0, sizeof app);
  exe_dir_resolve();
  input_config_defaults();
  startup_record s{};
  s.app = &app;
  s.argc = argc;
  s.argv = argv;
  const int rc = start_up(&s);
  if (rc != STARTUP_GO_ON) {
    release_rom(&s);
    return rc;
  }
  return run_loop();
}
