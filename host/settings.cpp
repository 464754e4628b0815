#include "host/settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/video.h"

settings_record settings;
widescreen_default_mode video_default = {0, 0};

namespace {

const char* const kAspectNames[4] = {"fit", "16:9", "21:9", "32:9"};

enum section_id {
  SECTION_NONE,
  SECTION_VIDEO,
  SECTION_AUDIO,
  SECTION_LAUNCHER,
  SECTION_MODS_WIDESCREEN,
  SECTION_REWIND,
  SECTION_INPUT,  // plus the player index
};

struct section_name {
  const char* name;
  section_id id;
  int player;
};

const section_name kSections[] = {
    {"video", SECTION_VIDEO, 0},
    {"audio", SECTION_AUDIO, 0},
    {"launcher", SECTION_LAUNCHER, 0},
    {"mods.widescreen", SECTION_MODS_WIDESCREEN, 0},
    {"rewind", SECTION_REWIND, 0},
    {"input.p1", SECTION_INPUT, 0},
    {"input.p2", SECTION_INPUT, 1},
    {"input.p3", SECTION_INPUT, 2},
    {"input.p4", SECTION_INPUT, 3},
    {"input.p5", SECTION_INPUT, 4},
    {"input.p6", SECTION_INPUT, 5},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The binding index of Name in "key.Name" / "pad.Name", or -1.
int binding_index(const char* name) {
  for (int i = 0; i < INPUT_BINDINGS; ++i) {
    if (std::strcmp(name, input_binding_name(i)) == 0) return i;
  }
  return -1;
}

void parse_pad_binding(input_pad_binding* binding, const char* value) {
  binding->kind = INPUT_BIND_NONE;
  binding->index = 0;
  binding->sign = 0;
  if (std::strncmp(value, "button:", 7) == 0) {
    binding->kind = INPUT_BIND_BUTTON;
    binding->index = settings_parse_int(value + 7);
  } else if (std::strncmp(value, "axis:", 5) == 0) {
    binding->kind = INPUT_BIND_AXIS;
    binding->index = settings_parse_int(value + 5);
    const char* last_colon = std::strrchr(value, ':');
    binding->sign = last_colon[1] == '-' ? -1 : 1;
  }
}

void apply_input_key(input_player_config* player, const char* key, const char* value) {
  if (std::strcmp(key, "device") == 0) {
    player->device = static_cast<u32>(settings_parse_int(value));
  } else if (std::strcmp(key, "pad_type") == 0) {
    player->pad_type = static_cast<u32>(settings_parse_int(value));
  } else if (std::strcmp(key, "deadzone") == 0) {
    player->deadzone = settings_parse_int(value);
  } else if (std::strncmp(key, "key.", 4) == 0) {
    int i = binding_index(key + 4);
    if (i >= 0) player->key[i] = settings_parse_int(value);
  } else if (std::strncmp(key, "pad.", 4) == 0) {
    int i = binding_index(key + 4);
    if (i >= 0) parse_pad_binding(&player->pad[i], value);
  }
}

void apply_key(section_id section, int player, const char* key, const char* value) {
  switch (section) {
    case SECTION_VIDEO:
      if (std::strcmp(key, "window_scale") == 0) {
        settings.window_scale = settings_parse_int(value);
      } else if (std::strcmp(key, "fullscreen") == 0) {
        i32 n = settings_parse_int(value);
        settings.fullscreen = n < 0 ? 0 : (n > 2 ? 2 : n);
      } else if (std::strcmp(key, "linear_filter") == 0) {
        settings.linear_filter = settings_parse_int(value);
      } else if (std::strcmp(key, "widescreen") == 0) {
        settings.widescreen = settings_parse_int(value);
      } else if (std::strcmp(key, "widescreen_cells") == 0) {
        settings.widescreen_cells = settings_parse_int(value);
      }
      break;
    case SECTION_AUDIO:
      if (std::strcmp(key, "volume") == 0) settings.volume = settings_parse_int(value);
      break;
    case SECTION_LAUNCHER:
      if (std::strcmp(key, "skip_launcher") == 0) settings.skip_launcher = settings_parse_int(value);
      break;
    case SECTION_MODS_WIDESCREEN:
      if (std::strcmp(key, "enabled") == 0) {
        settings.ws_enabled = settings_parse_int(value) == 1 ? 1 : 0;
      } else if (std::strcmp(key, "aspect") == 0) {
        int index = widescreen_aspect_index(value);
        settings.ws_aspect = index < 0 ? 0 : index;
      }
      break;
    case SECTION_REWIND:
      if (std::strcmp(key, "enabled") == 0) {
        settings.rewind_enabled = settings_parse_int(value) != 0 ? 1 : 0;
      } else if (std::strcmp(key, "depth") == 0) {
        settings.rewind_depth = settings_parse_int(value);
      } else if (std::strcmp(key, "interval") == 0) {
        settings.rewind_interval = settings_parse_int(value);
      }
      break;
    case SECTION_INPUT:
      apply_input_key(&settings.players[player], key, value);
      break;
    case SECTION_NONE:
      break;
  }
}

}  // namespace

void settings_defaults() {
  settings.window_scale = 2;
  settings.fullscreen = 0;
  settings.linear_filter = 0;
  settings.widescreen = 0;
  settings.widescreen_cells = 8;
  settings.ws_enabled = video_default.enabled;
  settings.ws_aspect = video_default.aspect;
  settings.volume = 100;
  settings.skip_launcher = 0;
  settings.rewind_enabled = 1;
  settings.rewind_depth = 60;
  settings.rewind_interval = 6;
}

char* settings_trim(char* text) {
  while (is_blank(*text)) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && (is_blank(text[n - 1]) || text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  text[n] = '\0';
  return text;
}

i32 settings_parse_int(const char* text) {
  long long n = std::strtoll(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<i32>(n);
}

int settings_load(const char* path) {
  if (path == nullptr) return 0;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;

  char buffer[512];
  section_id section = SECTION_NONE;
  int player = 0;
  for (;;) {
    buffer[sizeof buffer - 1] = 'x';  // cleared by fgets only when it filled the buffer
    if (std::fgets(buffer, sizeof buffer, file) == nullptr) break;
    // A line longer than the buffer is read as its first 511 characters; the
    // rest of it is skipped rather than taken for a line of its own (the tail
    // of a long comment must not become a setting).
    if (buffer[sizeof buffer - 1] == '\0' && buffer[sizeof buffer - 2] != '\n') {
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
    }
    char* line = settings_trim(buffer);
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      char* close = std::strchr(line, ']');
      if (close == nullptr) continue;
      *close = '\0';
      const char* name = line + 1;
      section = SECTION_NONE;
      for (const section_name& s : kSections) {
        if (std::strcmp(name, s.name) == 0) {
          section = s.id;
          player = s.player;
          break;
        }
      }
      continue;
    }
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    const char* key = settings_trim(line);
    const char* value = settings_trim(equals + 1);
    apply_key(section, player, key, value);
  }
  std::fclose(file);
  return 1;
}

int widescreen_aspect_index(const char* name) {
  if (name == nullptr) return -1;
  if (std::strcmp(name, "adaptive") == 0) return 0;
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(name, kAspectNames[i]) == 0) return i;
  }
  return -1;
}

int widescreen_parse_default(const char* text) {
  if (text == nullptr || std::strcmp(text, "off") == 0) {
    video_default.enabled = 0;
    video_default.aspect = 0;
    return 1;
  }
  int index = widescreen_aspect_index(text);
  if (index < 0) return 0;
  video_default.enabled = 1;
  video_default.aspect = index;
  return 1;
}

const char* widescreen_settings_mode() {
  if (!settings.ws_enabled) return "off";
  if (settings.ws_aspect < 0 || settings.ws_aspect > 3) return kAspectNames[0];
  return kAspectNames[settings.ws_aspect];
}

void widescreen_apply_settings(const custom_renderer* ops) {
  if (ops == nullptr || ops->set_mode == nullptr) return;
  ops->set_mode(widescreen_settings_mode());
}
