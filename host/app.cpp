// Program entry, start-up order, the host frame loop and the shutdown.
#include "host/app.h"

#include <SDL.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/glue_bus.h"
#include "core/glue_miss.h"
#include "core/glue_state.h"
#include "core/m68k_run.h"
#include "diag/cmd_server.h"
#include "diag/crash_report.h"
#include "diag/evidence.h"
#include "diag/input_script.h"
#include "host/app_links.h"
#include "host/bench_line.h"
#include "host/options.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_save.h"
#include "machine/machine_state.h"
#include "machine/session.h"
#include "machine/vdp.h"
#include "persist/rb_probe.h"
#include "persist/rewind.h"
#include "persist/sram.h"
#include "persist/state_file.h"
#include "sound/audio_mixer.h"

extern char** environ;

namespace {

constexpr u32 ROM_MAX_BYTES = 8388608;

// Module state that start-up sets for the rest of the front end.
struct app_state {
  char exe_dir[512];
  u32 interlace_raw;
  u32 pacing_accurate;
  u32 debug_server_on;
  u32 texture_upload_whole;
  SDL_Window* window;
  SDL_Renderer* renderer;
  SDL_Texture* texture;
  std::FILE* framelog;
  std::FILE* yield_log;
  app_settings settings;
  run_options options;
  bench_baseline baseline;
};

app_state app;

// The frame's sound buffers.
fm_frame fm_buffer[SESSION_FM_FRAMES];
i16 psg_buffer[SESSION_PSG_SAMPLES];
u64 fm_count = 0;
u64 psg_count = 0;

int widescreen_accepts(const char*) {
  // No custom renderer in this build takes a widescreen mode.
  return 0;
}

void resolve_exe_dir() {
  char path[512];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    std::snprintf(app.exe_dir, sizeof app.exe_dir, "./");
    return;
  }
  path[n] = '\0';
  app_dir_of(path, app.exe_dir, sizeof app.exe_dir);
}

// Asks for a ROM with zenity or kdialog; 1 with the chosen existing path.
int run_picker(char* const* args, char* out, u32 size) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args, environ);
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

void open_optional_logs() {
  const run_options& o = app.options;
  if (o.mem_write_log_spec != nullptr) {
    u32 lows[32];
    u32 highs[32];
    u32 frames = 0;
    const u32 count = options_parse_mem_spec(o.mem_write_log_spec, lows, highs, 32, &frames);
    if (!mem_write_log_arm_cli(lows, highs, count, frames,
                               app_exe_dir_path(app.exe_dir, "mem_write_log_native.log")))
      std::fprintf(stderr, "[MEM-WRITE-LOG] failed to arm (spec=%s)\n", o.mem_write_log_spec);
  }
  if (o.wav_path != nullptr && app_audio_wav_start(o.wav_path) != 0)
    std::fprintf(stderr, "[WAV] failed to open %s\n", o.wav_path);
  if (o.framelog_path != nullptr) app.framelog = std::fopen(o.framelog_path, "w");
  if (o.yield_log) {
    const char* env = std::getenv("GENESIS_YIELD_LOG");
    char path[512];
    if (env == nullptr || env[0] == '\0' || std::strcmp(env, "1") == 0)
      std::snprintf(path, sizeof path, "%s", app_exe_dir_path(app.exe_dir, "yield_log_native.log"));
    else
      std::snprintf(path, sizeof path, "%s", env);
    app.yield_log = std::fopen(path, "w");
    if (app.yield_log != nullptr) {
      std::fputs("# frame cycle_acc v_vblank_count vbla_routine\n", app.yield_log);
      std::fprintf(stderr, "[yield-log] writing %s\n", path);
      app_core_set_yield_log(app.yield_log);
    } else {
      std::fprintf(stderr, "[yield-log] cannot open %s\n", path);
    }
  }
}

// SDL, gamepads, window, renderer and texture. 0 or the exit code.
int start_sdl() {
  const run_options& o = app.options;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  app_input_open(adapter_spec->pad_slots);
  const char* title = adapter_window_title();

  int scale = app.settings.window_scale;
  if (scale < 1) scale = 1;
  if (scale > 8) scale = 8;
  const int width = 320 * scale;
  const int height = 224 * scale;
  const char* label = "4:3";

  u32 flags = SDL_WINDOW_RESIZABLE;
  if (o.benchmark_frames != 0) {
    flags |= SDL_WINDOW_HIDDEN;
  } else {
    if (std::getenv("KVT_SCRIPT") != nullptr && std::getenv("KVT_TEST_HIDDEN") != nullptr)
      flags |= SDL_WINDOW_HIDDEN;
    else
      flags |= SDL_WINDOW_SHOWN;
    if (app.settings.fullscreen == 2)
      flags |= SDL_WINDOW_FULLSCREEN;
    else if (app.settings.fullscreen == 1)
      flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  }
  app.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (app.window == nullptr) {
    std::fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
    return 1;
  }
  std::fprintf(stderr, "[VIDEO] window %dx%d (%s)\n", width, height, label);

  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, app.settings.linear_filter ? "1" : "0");
  const bool no_vsync = o.benchmark_frames != 0 || o.runtime_uncapped != 0;
  u32 rflags = SDL_RENDERER_ACCELERATED | (no_vsync ? 0u : u32(SDL_RENDERER_PRESENTVSYNC));
  app.renderer = SDL_CreateRenderer(app.window, -1, rflags);
  if (app.renderer == nullptr) app.renderer = SDL_CreateRenderer(app.window, -1, SDL_RENDERER_ACCELERATED);
  if (app.renderer == nullptr) {
    std::fprintf(stderr, "SDL_CreateRenderer: %s\n", SDL_GetError());
    return 1;
  }
  SDL_RendererInfo info;
  const char* driver = "(unknown)";
  int vsync = 0;
  if (SDL_GetRendererInfo(app.renderer, &info) == 0) {
    if (info.name != nullptr) driver = info.name;
    vsync = (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
  }
  std::fprintf(stderr, "%s name=%s vsync=%d\n",
               o.benchmark_frames != 0 ? "VORNIC_BENCHMARK_RENDERER" : "[VIDEO] renderer", driver, vsync);
  app_video_logical_size(app.renderer);
  app.texture = SDL_CreateTexture(app.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  int(APP_FB_STRIDE), int(APP_FB_ROWS));
  if (app.texture == nullptr) {
    std::fprintf(stderr, "SDL_CreateTexture: %s\n", SDL_GetError());
    return 1;
  }
  SDL_ScaleMode mode = SDL_ScaleModeNearest;
  app.texture_upload_whole = SDL_GetTextureScaleMode(app.texture, &mode) != 0 || mode != SDL_ScaleModeNearest;
  return 0;
}

void toggle_fullscreen() {
  if (app.window == nullptr) return;
  const u32 f = SDL_GetWindowFlags(app.window);
  if ((f & SDL_WINDOW_FULLSCREEN) != 0) {
    SDL_SetWindowFullscreen(app.window, 0);
  } else {
    SDL_SetWindowFullscreen(app.window,
                            app.settings.fullscreen == 2 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
  }
  app_video_logical_size(app.renderer);
}

// What one host frame's event drain asked for.
struct event_result {
  int quit;
  int menu;  // 0 none, 1 SAVE STATES, 2 REWIND
};

void handle_key(const SDL_KeyboardEvent& key, event_result* r) {
  const SDL_Keycode sym = key.keysym.sym;
  const u16 mod = key.keysym.mod;
  const bool shift = (mod & KMOD_SHIFT) != 0;
  const bool ctrl = (mod & KMOD_CTRL) != 0;
  const bool alt = (mod & KMOD_ALT) != 0;
  const bool gui = (mod & KMOD_GUI) != 0;
  if ((sym == SDLK_F7 || sym == SDLK_F8) && key.repeat == 0 && !shift && !ctrl) {
    r->menu = sym == SDLK_F7 ? 1 : 2;
  } else if (sym == SDLK_ESCAPE) {
    r->quit = 1;
  } else if (sym == SDLK_RETURN && alt) {
    toggle_fullscreen();
  } else if (sym == SDLK_f && (ctrl || gui)) {
    toggle_fullscreen();
  } else if (sym == SDLK_F11) {
    toggle_fullscreen();
  } else if (sym >= SDLK_F1 && sym <= SDLK_F9) {
    char name[48];
    const int slot = int(sym - SDLK_F1) + 1;
    std::snprintf(name, sizeof name, "native_save_%d.bin", slot);
    if (shift) {
      if (state_save_path(name)) slots_write_thumbnail(slot);
    } else {
      state_load_path(name);
    }
  } else if (sym == SDLK_F12) {
    app_chip_trace_unavailable("chip_ring.txt");
    snd_trace_unavailable("snd_ring.txt");
  }
}

void ramdump_write_auto() {
  const char* path = app_exe_dir_path(app.exe_dir, "ramdump_native.bin");
  char copy[512];
  std::snprintf(copy, sizeof copy, "%s", path);
  std::FILE* f = std::fopen(copy, "wb");
  if (f == nullptr) return;
  const size_t ok = std::fwrite(work_ram, 1, sizeof work_ram, f);
  std::fclose(f);
  if (ok == sizeof work_ram) std::fprintf(stderr, "[RAMDUMP] Wrote %s (50 gameplay frames in)\n", copy);
}

u64 phase_since(u64 from, u64 to) {
  const u64 freq = app_counter_freq();
  return freq != 0 ? (to - from) * 1000000ull / freq : 0;
}

void print_bench_line(u32 frames) {
  const run_options& o = app.options;
  bench_report r;
  std::memset(&r, 0, sizeof r);
  r.game = adapter_report_id();
  r.frames = frames;
  const u64 freq = app_counter_freq();
  r.seconds = freq != 0 ? double(app_counter() - app.baseline.counter) / double(freq) : 0.0;
  r.cpu_seconds = bench_process_cpu_seconds() - app.baseline.cpu_seconds;
  const u64 cycles_now = bench_process_cycles();
  r.cpu_cycles = cycles_now >= app.baseline.cycles ? cycles_now - app.baseline.cycles : 0;
  state_digest_parts parts;
  r.state_fnv1a64 = state_digest(&parts);
  u64 audio = 0xCBF29CE484222325ull;
  audio = bench_fnv1a64_mix_u64(audio, parts.fm);
  audio = bench_fnv1a64_mix_u64(audio, parts.psg);
  audio = bench_fnv1a64_mix_u64(audio, parts.audio_queue);
  r.audio_state_fnv1a64 = audio;
  r.vdp_plane_impl = vdp_plane_impl_name();
  r.host_wait_native = app_pacer_timer_active();
  r.rb_digest_impl = rb_digest_impl_name();
  r.workload_scope = bench_workload_scope(o.measure_frames, o.runtime_uncapped);
  r.requested_frames = o.measure_frames != 0 ? o.measure_frames : o.benchmark_frames;
  app_audio_totals totals;
  app_audio_get_totals(&totals);
  r.audio_flushes = totals.flushes;
  r.mixed_fm_frames = totals.fm_frames;
  r.mixed_psg_frames = totals.psg_frames;
  r.audio_pushed_frames = totals.pushed_frames;
  r.audio_overflow_drops = totals.overflow_drops;
  char line[1024];
  bench_line_format(line, sizeof line, &r);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void write_exec_coverage(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "[EXECCOV] cannot open '%s' for writing\n", path);
    return;
  }
  std::fputs("# executed-PC coverage from the Tier-3 interpreter (m68k_interp). One word-aligned address per line.\n",
             f);
  std::fprintf(f,
               "# force_interp=%d \xE2\x80\x94 with GENESIS_FORCE_INTERP=1 this is the\n"
               "# complete set for the run; otherwise it is floor capsules only.\n",
               int(app_force_interp_enabled()));
  const i32 count = m68k_interp_dump_coverage(f);
  std::fclose(f);
  if (count < 0)
    std::fprintf(stderr,
                 "[EXECCOV] nothing was interpreted this run; '%s' has no addresses. Set GENESIS_FORCE_INTERP=1 "
                 "to interpret the whole program.\n",
                 path);
  else
    std::fprintf(stderr, "[EXECCOV] wrote %ld executed PCs to %s\n", long(count), path);
}

// The host frame loop and the shutdown; returns the exit code.
int run_loop() {
  const run_options& o = app.options;
  const bool benchmark = o.benchmark_frames != 0;
  const session_hooks normal_hooks{session_begin_frame, app_video_line_sink, nullptr, session_post_drain_audio,
                                   nullptr,             nullptr};
  const session_hooks extra_hooks{session_begin_frame_extra, app_video_line_sink, nullptr, session_post_continue,
                                  nullptr,                   nullptr};
  const audio_sink sink{fm_buffer, SESSION_FM_FRAMES, &fm_count, psg_buffer, SESSION_PSG_SAMPLES, &psg_count};

  u32 frame = 0;
  int running = 1;
  int user_quit = 0;
  int prev_turbo = int(o.turbo);
  i32 last_mode = -1;
  u32 mode_seq = 0;
  u32 vint_dump_done = 0;
  int auto_ramdump = -1;
  u32 gameplay_frames = 0;
  u32 auto_ramdump_done = 0;
  u32 input_override = 0;
  u8 input_override_pad = 0;
  u32 phase_us[9];
  frame_input input;

  while (running && (o.frame_limit == 0 || frame < o.frame_limit)) {
    const u64 frame_start = app_counter();
    std::memset(phase_us, 0, sizeof phase_us);

    cmd_poll_result poll;
    std::memset(&poll, 0, sizeof poll);
    if (app.debug_server_on) {
      cmd_server_poll(&poll);
      if (poll.quit) {
        running = 0;
        break;
      }
      if (poll.input_override) {
        input_override = 1;
        input_override_pad = poll.input_pad;
      }
      if (poll.input_release) {
        input_override = 0;
        input_override_pad = 0;
      }
    }

    event_result events{0, 0};
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      app_input_event(&ev);
      if (ev.type == SDL_QUIT) events.quit = 1;
      else if (ev.type == SDL_KEYDOWN) handle_key(ev.key, &events);
    }
    if (events.quit) {
      running = 0;
      user_quit = 1;
      break;
    }

    // Menus: this build has no gamepad menu mask, so only the keys ask.
    if (events.menu != 0) {
      const int opened = events.menu == 1 ? slots_overlay_open() : rewind_overlay_open();
      if (opened) {
        rewind_overlay_run(app.renderer, app.texture, &running, prev_turbo);
        if (!running) {
          user_quit = 1;
          break;
        }
        continue;
      }
    }

    int turbo_now = 0;
    if (o.measure_frames == 0) {
      const u8* keys = SDL_GetKeyboardState(nullptr);
      turbo_now = (keys != nullptr && keys[SDL_SCANCODE_TAB]) || app_input_back_held() || o.turbo;
    }
    app_audio_set_realtime(!turbo_now);
    u64 mark = app_counter();
    phase_us[0] = u32(phase_since(frame_start, mark));

    std::memset(fm_buffer, 0, size_t(fm_count) * sizeof(fm_frame));
    std::memset(psg_buffer, 0, size_t(psg_count) * sizeof(i16));
    fm_count = 0;
    psg_count = 0;
    app_input_build(&input, frame, input_override, input_override_pad);

    if (rb_probe_armed()) rb_probe_pre_tick();
    const int ticked = session_tick(&input, &sink, &normal_hooks);
    if (ticked == 1 && rb_probe_armed()) rb_probe_post_tick();
    u64 now = app_counter();
    phase_us[1] = u32(phase_since(mark, now));
    mark = now;

    const u32 out_w = app_video_output_width();
    const u32 out_h = app_video_output_height();

    if (ticked == 0) {
      std::fputs("[session] tick stopped by the post-drain hook (reverse-debug quit)\n", stderr);
      running = 0;
      break;
    }
    now = app_counter();
    phase_us[7] = u32(phase_since(mark, now));
    mark = now;

    if (auto_ramdump < 0) auto_ramdump = options_env_on("GENESIS_AUTO_RAMDUMP");
    if (auto_ramdump == 1) {
      const u8 mode = u8(work_ram[adapter_profile->game_mode_addr & 0xFFFF] & 0x7F);
      if (adapter_mode_in_list(adapter_profile->gameplay_modes, adapter_profile->gameplay_mode_count, mode) &&
          work_ram[adapter_profile->object0_addr & 0xFFFF] == 1)
        gameplay_frames += 1;
      if (gameplay_frames == 50 && !auto_ramdump_done) {
        auto_ramdump_done = 1;
        ramdump_write_auto();
      }
    }

    if (app.framelog != nullptr) app_framelog_write(app.framelog, frame);

    if (o.snd_dump_frame != 0 && o.snd_dump_frame == frame) {
      app_chip_trace_unavailable("chip_ring.txt");
      snd_trace_unavailable("snd_ring.txt");
      snd_z80_dump_unavailable("z80_ram.bin");
      std::fprintf(stderr, "[CHIP-TRACE] auto-dumped chip_ring at frame %u\n", frame);
    }
    if (o.snd_dump_vint != 0 && !vint_dump_done) {
      const u32 addr = adapter_profile->frame_counter_addr;
      const u32 v = addr != 0 ? glue_peek32(addr) : 0;
      if (v >= o.snd_dump_vint) {
        app_chip_trace_unavailable("chip_ring.txt");
        vint_dump_done = 1;
        std::fprintf(stderr, "[CHIP-TRACE] auto-dumped chip_ring at vint %u (frame %u)\n", v, frame);
      }
    }

    if (app.debug_server_on) {
      frame_ring_capture(frame);
      fm_trace_frame_tick();
    }
    mem_write_log_frame_tick();

    if (poll.extra_frames > 0) {
      for (u32 n = 0; n < poll.extra_frames; ++n) {
        frame += 1;
        std::memset(fm_buffer, 0, sizeof fm_buffer);
        std::memset(psg_buffer, 0, sizeof psg_buffer);
        fm_count = 0;
        psg_count = 0;
        app_input_build(&input, frame, input_override, input_override_pad);
        const int r = session_tick(&input, &sink, &extra_hooks);
        if (r == 1 && app.debug_server_on) frame_ring_capture(frame);
        if (r == 0) {
          running = 0;
          break;
        }
      }
      if (app.debug_server_on) cmd_reply_frames_run(poll.extra_frames);
    }
    now = app_counter();
    phase_us[3] = u32(phase_since(mark, now));
    mark = now;

    if (!turbo_now || app_audio_wav_active())
      app_audio_flush_frame(frame, !turbo_now, fm_buffer, fm_count, psg_buffer, psg_count);
    now = app_counter();
    phase_us[4] = u32(phase_since(mark, now));
    mark = now;

    const u32 frame_index = frame;
    frame += 1;

    if (adapter_spec->host_state_size != nullptr && host_save_pending.path[0] != '\0') {
      bool done = false;
      if (glue_is_halted()) {
        state_save_host(host_save_pending.path);
        done = true;
      } else if (++host_save_pending.wait_frames >= 120) {
        std::fputs("[SAVE] no resumable game boundary; previous state retained.\n", stderr);
        done = true;
      }
      if (done) {
        host_save_pending.path[0] = '\0';
        glue_request_halt(0);
      }
    }

    if (input_script_active()) {
      input_script_step(frame, glue_peek8, glue_peek16, glue_poke8, glue_poke16, glue_poke32);
      char request[260];
      if (input_script_take_save_state(request, sizeof request)) state_save_path(request);
      if (input_script_take_load_state(request, sizeof request)) state_load_path(request);
      // RAM and VRAM dumps and screenshots belong to the dumps module.
      input_script_take_dump_ram(request, sizeof request);
      input_script_take_dump_vram(request, sizeof request);
      input_script_take_screenshot(request, sizeof request);
      if (input_script_exit_requested()) {
        std::fprintf(stderr, "[input_script] exiting per script directive (code=%d)\n", input_script_exit_code());
        if (sram_state.dirty) sram_flush();
        return input_script_exit_code();
      }
    }

    if (o.hash_frames != 0 && frame % o.hash_frames == 0)
      std::fprintf(stderr, "[FBHASH] frame=%u w=%d h=%d hash=0x%016llX\n", frame, int(out_w), int(out_h),
                   static_cast<unsigned long long>(app_video_framebuffer_hash(out_w, out_h)));
    if (o.hash_on_mode && adapter_profile->game_mode_addr != 0) {
      const i32 mode = glue_peek8(adapter_profile->game_mode_addr);
      if (mode != last_mode) {
        std::fprintf(stderr, "[MODEHASH] seq=%u mode=0x%02X frame=%u w=%d h=%d hash=0x%016llX\n", mode_seq,
                     unsigned(mode), frame, int(out_w), int(out_h),
                     static_cast<unsigned long long>(app_video_framebuffer_hash(out_w, out_h)));
        mode_seq += 1;
        last_mode = mode;
      }
    }

    if (!benchmark && sram_state.present) {
      const u64 h = sram_hash();
      if (h != sram_state.last_hash) {
        sram_state.last_hash = h;
        sram_state.dirty = 1;
        sram_state.change_frame = frame;
      } else if (sram_state.dirty && frame - sram_state.change_frame >= 30) {
        sram_flush();
      }
    }
    now = app_counter();
    phase_us[5] = u32(phase_since(mark, now));
    mark = now;

    if (!benchmark) {
      const u32 w = out_w < APP_FB_STRIDE ? out_w : APP_FB_STRIDE;
      const u32 h = out_h < APP_FB_ROWS ? out_h : APP_FB_ROWS;
      app_video_logical_size(app.renderer);
      SDL_RenderClear(app.renderer);
      if (app.texture_upload_whole) {
        SDL_UpdateTexture(app.texture, nullptr, app_framebuffer, int(APP_FB_STRIDE * 4));
      } else {
        const SDL_Rect rect{0, 0, int(w), int(h)};
        SDL_UpdateTexture(app.texture, &rect, app_framebuffer, int(APP_FB_STRIDE * 4));
      }
      const SDL_Rect src{0, 0, int(w), int(h)};
      SDL_RenderCopy(app.renderer, app.texture, &src, nullptr);
      if (turbo_now || o.runtime_uncapped)
        app_pacer_reset();
      else
        app_pacer_wait();
      now = app_counter();
      phase_us[8] = u32(phase_since(mark, now));
      mark = now;
      SDL_RenderPresent(app.renderer);
      rewind_capture(app_framebuffer, APP_FB_STRIDE, w, h);
      now = app_counter();
      phase_us[6] = u32(phase_since(mark, now));
      mark = now;
    }

    if (app.debug_server_on) frame_perf_push(frame_index, phase_us);
    prev_turbo = turbo_now;
  }

  // A player's quit silences the program at once.
  if (user_quit) {
    if (app.window != nullptr) SDL_HideWindow(app.window);
    app_audio_close();
  } else {
    std::fprintf(stderr, "[session] loop ended: running=%d frame=%u\n", running, frame);
  }

  if (options_env_on("GENESIS_RUN_DONE"))
    std::fprintf(stderr, "RUN_DONE frames=%u state=%016llx\n", frame,
                 static_cast<unsigned long long>(state_digest(nullptr)));
  const char* shot = std::getenv("GENESIS_SCREENSHOT_AT_EXIT");
  if (shot != nullptr && shot[0] != '\0')
    std::fprintf(stderr, "[SCREENSHOT] screenshots are not available in this build (%s)\n", shot);
  rb_probe_summary();
  if (o.frame_limit != 0) std::fprintf(stderr, "[DONE] %u frames completed\n", frame);
  if (o.benchmark_frames != 0 || o.measure_frames != 0) print_bench_line(frame);
  if (!user_quit)
    std::fprintf(stderr, "[INTERP] hybrid_jmp/call_interpret: %d total calls, %d unique true-miss addrs, %llu raw "
                         "miss events\n",
                 int(glue_interp_call_count()), int(glue_unique_miss_count()),
                 static_cast<unsigned long long>(glue_miss_count()));
  if (o.exec_coverage_path != nullptr) write_exec_coverage(o.exec_coverage_path);
  app_pacer_timer_close();
  if (sram_state.dirty) sram_flush();
  if (app.debug_server_on) cmd_server_stop();
  if (app.framelog != nullptr) {
    std::fclose(app.framelog);
    app.framelog = nullptr;
  }
  if (app_audio_wav_active()) app_audio_wav_stop();
  rewind_shutdown();
  app_core_shutdown();
  app_audio_close();
  if (app.yield_log != nullptr) {
    app_core_set_yield_log(nullptr);
    std::fclose(app.yield_log);
    app.yield_log = nullptr;
  }
  if (app.texture != nullptr) SDL_DestroyTexture(app.texture);
  app_input_close();
  if (app.renderer != nullptr) SDL_DestroyRenderer(app.renderer);
  if (app.window != nullptr) SDL_DestroyWindow(app.window);
  app.texture = nullptr;
  app.renderer = nullptr;
  app.window = nullptr;
  SDL_Quit();
  if (o.measure_frames != 0 && frame != o.measure_frames) return 2;
  return 0;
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

void app_symbol_path(const char* rom_path, char* out, u32 size) {
  const char* cut = nullptr;
  for (const char* p = rom_path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  const int dir_len = cut != nullptr ? int(cut - rom_path) + 1 : 0;
  std::snprintf(out, size, "%.*s%s", dir_len, rom_path, "annotations_from_disasm.csv");
}

int app_load_rom(const char* path, u8** data, u32* size) {
  *data = nullptr;
  *size = 0;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "fopen: %s\n", std::strerror(errno));
    return 1;
  }
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length < 1 || length > long(ROM_MAX_BYTES)) {
    std::fprintf(stderr, "ROM size out of range: %ld bytes\n", length < 0 ? 0L : length);
    std::fclose(f);
    return 1;
  }
  std::fseek(f, 0, SEEK_SET);
  u8* buffer = static_cast<u8*>(std::malloc(size_t(length)));
  if (buffer == nullptr) {
    std::fclose(f);
    return 1;
  }
  const size_t got = std::fread(buffer, 1, size_t(length), f);
  std::fclose(f);
  if (got != size_t(length)) {
    std::fputs("ROM read error\n", stderr);
    std::free(buffer);
    return 1;
  }
  *data = buffer;
  *size = u32(length);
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
    const u32 crc = app_crc32(data, size);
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

int app_main(int argc, char** argv) {
  std::memset(&app, 0, sizeof app);
  resolve_exe_dir();
  app_input_defaults();

  const options_actions actions{app_audio_set_psg_divisor, evidence_request_fresh, widescreen_accepts};
  const int option_rc = options_parse(&app.options, argc, argv, &actions);
  if (option_rc != 0) return option_rc;
  const run_options& o = app.options;

  char settings_path[600];
  std::snprintf(settings_path, sizeof settings_path, "%s", app_exe_dir_path(app.exe_dir, "settings.ini"));
  app_settings_load(&app.settings, settings_path);
  if (adapter_spec->on_settings_loaded != nullptr) adapter_spec->on_settings_loaded(settings_path);

  char chosen[512];
  const char* rom_path = o.rom_path;
  if (rom_path == nullptr) {
    if (!ask_rom_path(chosen, sizeof chosen)) {
      std::fprintf(stderr, "Usage: %s <rom.bin>  (or install zenity/kdialog for a file picker)\n",
                   argc > 0 ? argv[0] : "genesis_runner");
      return 1;
    }
    rom_path = chosen;
  }

  u8* rom = nullptr;
  u32 rom_size = 0;
  if (app_load_rom(rom_path, &rom, &rom_size) != 0) return 1;
  if (app_check_rom_identity(adapter_spec, rom, rom_size) != 0) {
    std::free(rom);
    return 1;
  }

  if (o.input_script_path != nullptr) input_script_load(o.input_script_path);
  char symbols[640];
  app_symbol_path(rom_path, symbols, sizeof symbols);
  const i32 symbol_count = crash_report_load_symbols(symbols);
  if (symbol_count > 0) std::fprintf(stderr, "[crash_report] loaded %d symbols from %s\n", symbol_count, symbols);

  if (start_sdl() != 0) {
    std::free(rom);
    return 1;
  }

  if (o.benchmark_frames == 0) {
    if (!app_audio_open(223721) && o.measure_frames != 0) {
      std::fputs("--measure-runtime requires a working audio device/mixer\n", stderr);
      std::free(rom);
      SDL_Quit();
      return 2;
    }
    app_audio_set_volume_percent(app.settings.volume);
  }
  machine_init();
  app_core_init(rom, rom_size);
  audio_reset();

  // Colour models are not part of this build: the picture is always raw.
  bus_sram_window_from_header(&machine.bus);
  bus_sram_set_window(&machine.bus, adapter_spec->sram_start, adapter_spec->sram_end);
  sram_set_directory(app.exe_dir);
  sram_load(rom_path);
  std::free(rom);
  rom = nullptr;

  debug_ini ini;
  debug_ini_read(&ini, app_exe_dir_path(app.exe_dir, "debug.ini"));
  app.debug_server_on = ini.present;

  app.interlace_raw = options_resolve_interlace(o.interlace_name, ini.interlace_display, app.interlace_raw);
  const double fps = options_resolve_fps(o.target_fps, ini.target_fps);
  std::fprintf(stderr, "[pacer] target frame rate: %.4f fps\n", fps);
  const i32 port = options_resolve_port(o.port, ini.port);
  if (app.debug_server_on) cmd_server_start(port);
  app.pacing_accurate = options_resolve_pacing(o.pacing_name, ini.pacing, app.pacing_accurate);

  open_optional_logs();

  const session_hooks probe_hooks{session_begin_frame_extra, nullptr, nullptr, nullptr, nullptr, nullptr};
  rb_probe_set_hooks(&probe_hooks);
  const int rewind_on = app.settings.rewind_enabled &&
                        (adapter_spec->state_unavailable_reason == nullptr ||
                         adapter_spec->state_unavailable_reason() == nullptr);
  rewind_init(app.exe_dir, rewind_on, app.settings.rewind_depth, app.settings.rewind_interval);
  app_audio_set_realtime(!o.turbo);
  app_pacer_start(fps);
  if (o.benchmark_frames != 0 || o.measure_frames != 0) bench_take_baseline(&app.baseline, app_counter());
  return run_loop();
}
