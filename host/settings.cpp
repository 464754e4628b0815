#include "host/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/gamepad.h"
#include "host/video.h"
#include "platform/safe_file.h"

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
    // clang-format off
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
    // clang-format on
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The binding index of Name in "key.Name" / "pad.Name", or -1.
int binding_index(const char* name) {
  for (int i = 0; i < INPUT_BINDINGS; ++i) {
    if (std::strcmp(name, input_binding_name(i)) == 0) return i;
  }
  return -1;
}

// Where a value is read: the section's name and the key, for the line that
// refuses a bad value.
struct setting_place {
  const char* section;
  const char* key;
};

// A C decimal integer written whole (optional sign, digits, nothing after
// them); 1 with *out set. A number beyond long long reads as its nearer
// end, which lies outside every key's range as the number itself does.
bool whole_number(const char* text, long long* out) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  for (const char* q = p; *q != '\0'; ++q)
    if (*q < '0' || *q > '9') return false;
  *out = std::strtoll(text, nullptr, 10);  // saturates, with ERANGE, beyond long long
  return true;
}

// What a number outside a key's range does.
enum range_rule : u8 {
  RANGE_KEEP,   // keeps the key's value: a range of this program's own
  RANGE_CLAMP,  // brought to the nearer end: the key's own bounds
};

// Reads `value` into *field when it is a whole number within [min, max].
// A value that is not a number keeps the field as it was (its default, or
// an earlier line's value) and says so in one line naming the key; a number
// outside the range does the same with RANGE_KEEP, and with RANGE_CLAMP is
// brought to the nearer end, with a line naming the value given and used.
void set_number(const setting_place& at, const char* value, i32* field, i32 min, i32 max,
                range_rule rule = RANGE_KEEP) {
  long long n = 0;
  const bool number = whole_number(value, &n);
  if (number && n >= min && n <= max) {
    *field = i32(n);
    return;
  }
  if (number && rule == RANGE_CLAMP) {
    *field = n < min ? min : max;
    std::fprintf(stderr, "[config] settings.ini [%s] %s = %s is outside %d..%d; using %d\n", at.section, at.key, value,
                 min, max, *field);
    return;
  }
  std::fprintf(stderr, "[config] settings.ini [%s] %s = '%s' is not a number from %d to %d; keeping %d\n", at.section,
               at.key, value, min, max, *field);
}

// A value that only tells two choices apart: any whole number (one beyond
// i32 is stored as its nearer end, so on stays on); `meaning` says which
// number is which in the line that refuses anything else.
void set_switch(const setting_place& at, const char* value, i32* field, const char* meaning) {
  long long n = 0;
  if (!whole_number(value, &n)) {
    std::fprintf(stderr, "[config] settings.ini [%s] %s = '%s' is not a number (%s); keeping %d\n", at.section, at.key,
                 value, meaning, *field);
    return;
  }
  *field = n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : i32(n);
}

constexpr char ZERO_IS_OFF[] = "0 is off, any other number on";

void set_unsigned(const setting_place& at, const char* value, u32* field, i32 min, i32 max) {
  i32 n = static_cast<i32>(*field);
  set_number(at, value, &n, min, max);
  *field = static_cast<u32>(n);
}

// "button:N" or "axis:N" with an optional ":-" for the negative direction;
// any other text unbinds. A number that is not one of the controller's
// buttons or axes keeps the binding as it was, with a line.
void parse_pad_binding(const setting_place& at, input_pad_binding* binding, const char* value) {
  const bool button = std::strncmp(value, "button:", 7) == 0;
  const bool axis = std::strncmp(value, "axis:", 5) == 0;
  if (!button && !axis) {
    *binding = input_pad_binding{INPUT_BIND_NONE, 0, 0};
    return;
  }
  char number[32];
  const char* text = value + (button ? 7 : 5);
  const size_t length = axis ? std::strcspn(text, ":") : std::strlen(text);
  const i32 max = (button ? GAMEPAD_BUTTONS : GAMEPAD_AXES) - 1;
  long long index = -1;
  bool ok = length < sizeof number;
  if (ok) {
    std::memcpy(number, text, length);
    number[length] = '\0';
    ok = whole_number(number, &index) && index >= 0 && index <= max;
  }
  if (!ok) {
    std::fprintf(stderr, "[config] settings.ini [%s] %s = '%s' names no %s from 0 to %d; the binding stays\n",
                 at.section, at.key, value, button ? "button" : "axis", max);
    return;
  }
  binding->kind = button ? INPUT_BIND_BUTTON : INPUT_BIND_AXIS;
  binding->index = i32(index);
  binding->sign = 0;
  if (axis) {
    const char* last_colon = std::strrchr(value, ':');
    binding->sign = last_colon[1] == '-' ? -1 : 1;
  }
}

void apply_input_key(const setting_place& at, input_player_config* player, const char* value) {
  const char* key = at.key;
  if (std::strcmp(key, "device") == 0) {
    set_unsigned(at, value, &player->device, 0, INPUT_DEVICE_KEYBOARD | INPUT_DEVICE_CONTROLLER);
  } else if (std::strcmp(key, "pad_type") == 0) {
    i32 n = static_cast<i32>(player->pad_type);
    set_switch(at, value, &n, "1 is a six-button pad, any other number three-button");
    player->pad_type = static_cast<u32>(n);
  } else if (std::strcmp(key, "deadzone") == 0) {
    set_number(at, value, &player->deadzone, 0, 100, RANGE_CLAMP);
  } else if (std::strncmp(key, "key.", 4) == 0) {
    int i = binding_index(key + 4);
    if (i >= 0) set_number(at, value, &player->key[i], 0, SETTINGS_SCANCODE_MAX);
  } else if (std::strncmp(key, "pad.", 4) == 0) {
    int i = binding_index(key + 4);
    if (i >= 0) parse_pad_binding(at, &player->pad[i], value);
  }
}

void apply_key(section_id section, int player, const setting_place& at, const char* value) {
  const char* key = at.key;
  switch (section) {
    case SECTION_VIDEO:
      if (std::strcmp(key, "window_scale") == 0) {
        set_number(at, value, &settings.window_scale, 1, 8, RANGE_CLAMP);
      } else if (std::strcmp(key, "fullscreen") == 0) {
        set_number(at, value, &settings.fullscreen, 0, 2, RANGE_CLAMP);
      } else if (std::strcmp(key, "linear_filter") == 0) {
        set_switch(at, value, &settings.linear_filter, ZERO_IS_OFF);
      } else if (std::strcmp(key, "widescreen") == 0) {
        set_switch(at, value, &settings.widescreen, ZERO_IS_OFF);
      } else if (std::strcmp(key, "widescreen_cells") == 0) {
        set_number(at, value, &settings.widescreen_cells, 0, VIDEO_WS_CELLS_MAX);
      }
      break;
    case SECTION_AUDIO:
      if (std::strcmp(key, "volume") == 0) set_number(at, value, &settings.volume, 0, 100, RANGE_CLAMP);
      break;
    case SECTION_LAUNCHER:
      if (std::strcmp(key, "skip_launcher") == 0) set_switch(at, value, &settings.skip_launcher, ZERO_IS_OFF);
      break;
    case SECTION_MODS_WIDESCREEN:
      if (std::strcmp(key, "enabled") == 0) {
        i32 n = settings.ws_enabled;
        set_switch(at, value, &n, "1 is on, any other number off");
        settings.ws_enabled = n == 1 ? 1 : 0;
      } else if (std::strcmp(key, "aspect") == 0) {
        int index = widescreen_aspect_index(value);
        settings.ws_aspect = index < 0 ? 0 : index;
      }
      break;
    case SECTION_REWIND:
      if (std::strcmp(key, "enabled") == 0) {
        i32 n = settings.rewind_enabled;
        set_switch(at, value, &n, ZERO_IS_OFF);
        settings.rewind_enabled = n != 0 ? 1 : 0;
      } else if (std::strcmp(key, "depth") == 0) {
        set_number(at, value, &settings.rewind_depth, 4, 240, RANGE_CLAMP);
      } else if (std::strcmp(key, "interval") == 0) {
        set_number(at, value, &settings.rewind_interval, 1, 60, RANGE_CLAMP);
      }
      break;
    case SECTION_INPUT: apply_input_key(at, &settings.players[player], value); break;
    case SECTION_NONE: break;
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
  // Only a regular file is read: a pipe or a device at the name is refused
  // at once instead of holding or flooding the start-up.
  u64 size = 0;
  std::FILE* file = safe_file_open_regular(path, "rb", &size);
  if (file == nullptr) {
    if (errno != ENOENT)
      std::fprintf(stderr, "[config] %s is not a readable file (%s); defaults kept\n", path, std::strerror(errno));
    return 0;
  }
  if (size > SETTINGS_FILE_LIMIT)
    std::fprintf(stderr, "[config] %s is larger than %u bytes; reading stops there\n", path,
                 unsigned(SETTINGS_FILE_LIMIT));

  char buffer[512];
  section_id section = SECTION_NONE;
  const char* section_text = "";
  int player = 0;
  u64 budget = SETTINGS_FILE_LIMIT - safe_file_skip_bom(file);
  u32 cut = 0;
  // A line longer than the buffer is read as its first 511 characters; the
  // rest of it is skipped rather than taken for a line of its own (the tail
  // of a long comment must not become a setting).
  while (u64 taken = safe_file_read_line(file, buffer, sizeof buffer, budget, &cut)) {
    budget -= taken;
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
          section_text = s.name;
          break;
        }
      }
      continue;
    }
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    const setting_place at{section_text, settings_trim(line)};
    apply_key(section, player, at, settings_trim(equals + 1));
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
