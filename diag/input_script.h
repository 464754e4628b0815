// Input scripts: a text file of directives, loaded once at start-up, that
// plays the controllers of players 1 to 6 and checks or changes 68000 memory
// frame by frame. The front end steps the script after every emulated frame,
// reads the held buttons when it builds the next frame's input and takes the
// pending file requests (states, dumps, screenshots) after each step.
#pragma once

#include "base/types.h"

// Directive numbers, the op field of a directive.
enum : u32 {
  INPUT_SCRIPT_WAIT = 0,
  INPUT_SCRIPT_HOLD = 1,
  INPUT_SCRIPT_RELEASE = 2,
  INPUT_SCRIPT_PRESS = 3,
  INPUT_SCRIPT_ASSERT_RAM8 = 4,
  INPUT_SCRIPT_WAIT_RAM8 = 5,
  INPUT_SCRIPT_ASSERT_RAM16 = 6,
  INPUT_SCRIPT_WAIT_RAM16 = 7,
  INPUT_SCRIPT_WRITE_RAM8 = 8,
  INPUT_SCRIPT_WRITE_RAM16 = 9,
  INPUT_SCRIPT_WRITE_RAM32 = 10,
  INPUT_SCRIPT_SCREENSHOT = 11,
  INPUT_SCRIPT_SAVE_STATE = 12,
  INPUT_SCRIPT_LOAD_STATE = 13,
  INPUT_SCRIPT_DUMP_RAM = 14,
  INPUT_SCRIPT_DUMP_VRAM = 15,
  INPUT_SCRIPT_EXIT = 16,
};

constexpr i32 INPUT_SCRIPT_MAX_DIRECTIVES = 4096;
constexpr u32 INPUT_SCRIPT_PATH_SIZE = 260;        // at most 259 characters + NUL
constexpr u32 INPUT_SCRIPT_PIECE_CHARS = 255;      // a longer line is a parse error
constexpr u64 INPUT_SCRIPT_FILE_LIMIT = 4u << 20;  // a larger file is not loaded
constexpr i32 INPUT_SCRIPT_PLAYERS = 6;

// Kinds of pending file request, the index into input_script_state::pending.
enum : u32 {
  INPUT_SCRIPT_REQ_SCREENSHOT = 0,
  INPUT_SCRIPT_REQ_SAVE_STATE = 1,
  INPUT_SCRIPT_REQ_LOAD_STATE = 2,
  INPUT_SCRIPT_REQ_DUMP_RAM = 3,
  INPUT_SCRIPT_REQ_DUMP_VRAM = 4,
  INPUT_SCRIPT_REQ_KINDS = 5,
};

struct input_script_directive {
  u32 op;       // INPUT_SCRIPT_*
  u32 subject;  // player 0-5, WAIT frames, 68000 address or exit code
  u32 operand;  // PRESS frames or the memory value
  u8 mask;      // button bits of HOLD, RELEASE and PRESS
  u32 line;     // line number in the file, for messages
  char path[INPUT_SCRIPT_PATH_SIZE];
};

// The runner state. The directives themselves live in input_script_directives.
struct input_script_state {
  i32 active;                       // 1 while a script is loaded
  u8 held[INPUT_SCRIPT_PLAYERS];    // pad bits held per player, in the pad_word layout
  u8 driven[INPUT_SCRIPT_PLAYERS];  // 1 when a PLAYER, HOLD or PRESS line named that player
  i32 count;                        // directives stored
  i32 index;                        // next directive to run
  i32 current_player;               // 0-5, used while parsing
  u64 resume_frame;                 // no directive runs in a step whose frame is below it
  i32 exit_flag;
  i32 exit_code;
  char pending[INPUT_SCRIPT_REQ_KINDS][INPUT_SCRIPT_PATH_SIZE];  // "" = none pending
  u64 release_frame[INPUT_SCRIPT_PLAYERS][8];                    // per player and button bit; 0 = no timed release
};

extern input_script_state input_script;
extern input_script_directive input_script_directives[INPUT_SCRIPT_MAX_DIRECTIVES];

// Start-up and per frame.
int input_script_load(const char* path);  // 1 loaded, 0 failed (no script active)
// Runs the script for the frame (frames completed so far). Any accessor may be
// null: a missing read yields 0, a missing write is skipped. A failed assertion
// writes a crash report and ends the process with exit code 3.
void input_script_step(u64 frame, u8 (*read8)(u32), u16 (*read16)(u32), void (*write8)(u32, u8),
                       void (*write16)(u32, u16), void (*write32)(u32, u32));
// 1 with the pending path copied (when buffer and size are given) and cleared, else 0.
int input_script_take_save_state(char* buffer, u32 size);
int input_script_take_load_state(char* buffer, u32 size);
int input_script_take_dump_ram(char* buffer, u32 size);
int input_script_take_dump_vram(char* buffer, u32 size);
int input_script_take_screenshot(char* buffer, u32 size);
int input_script_exit_requested();
int input_script_exit_code();
int input_script_active();

// Input queries.
u8 input_script_held_buttons(i32 player);    // 0 without a script or outside 0..5
int input_script_drives_player(i32 player);  // 0 without a script or outside 0..5

// Parsing, used by the load.
int input_script_parse_line(const char* text, u32 line);    // 1 ok (or ignored), 0 parse error
int input_script_parse_button(const char* name, u8* mask);  // 1 with the bit, 0 for an unknown name
