// Frame history and timing rings of the debug server.
#include "diag/frame_ring.h"

#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "diag/cmd_json.h"
#include "diag/cmd_reply.h"
#include "game/adapter.h"

namespace {

// One slot per frame number modulo FRAME_RING_CAPACITY, so a newer frame overwrites the one a
// capacity earlier. A slot's own frame field is what frame_ring_find checks before handing it out.
struct frame_ring_state {
  frame_ring_record slots[FRAME_RING_CAPACITY];
  u32 captured;  // newest captured frame + 1
  // The frame number given to the latest frame_ring_capture call; reset to 0 with the rest.
  u32 last_frame;
};

// Rows are written at pushed modulo the capacity, and pushed counts every push since the last
// reset. The readable rows are therefore the last min(pushed, capacity) pushes, oldest first from
// index pushed - capacity.
struct frame_perf_state {
  frame_perf_row rows[FRAME_RING_CAPACITY];
  u32 pushed;
};

// Zero-initialised module storage for the whole run: pages are touched only
// as frames are captured.
frame_ring_state ring;
frame_perf_state perf;

// Reads a little-endian word and sign-extends it through i16: bytes FF FF give 0xFFFF, then -1.
i32 le16s(const u8* p) { return i32(i16(get_le16(p))); }

// The game_data fields that the replies name.
struct game_fields {
  u32 version, game_mode, vblank_flag, joy_held, joy_press, scroll_x, x, y;
  // Signed, because they come through le16s; the other fields are unsigned.
  i32 xvel, yvel, inertia;
  u32 routine, status, angle, obj_id, internal_frame;
};

// Decodes a record's raw game_data bytes at the GAME_DATA_* offsets: one-byte fields are taken as
// they are, the rest as little-endian words, and the velocities are sign-extended. A record whose
// adapter captured nothing keeps the zeros from frame_ring_capture, so every field reads 0.
game_fields read_game_data(const u8* g) {
  game_fields f;
  f.version = get_le32(g + GAME_DATA_VERSION);
  f.game_mode = g[GAME_DATA_GAME_MODE];
  f.vblank_flag = g[GAME_DATA_VBLANK_FLAG];
  f.joy_held = g[GAME_DATA_JOY_HELD];
  f.joy_press = g[GAME_DATA_JOY_PRESS];
  f.scroll_x = get_le16(g + GAME_DATA_SCROLL_X);
  f.x = get_le16(g + GAME_DATA_X);
  f.y = get_le16(g + GAME_DATA_Y);
  f.xvel = le16s(g + GAME_DATA_XVEL);
  f.yvel = le16s(g + GAME_DATA_YVEL);
  f.inertia = le16s(g + GAME_DATA_INERTIA);
  f.routine = g[GAME_DATA_ROUTINE];
  f.status = g[GAME_DATA_STATUS];
  f.angle = g[GAME_DATA_ANGLE];
  f.obj_id = g[GAME_DATA_OBJ_ID];
  f.internal_frame = get_le32(g + GAME_DATA_INTERNAL_FRAME);
  return f;
}

// Sends a finished reply and frees it; "alloc failed" when building it ran
// out of memory somewhere along the way.
void send_buf(json_buf* b, i32 id, bool failed) {
  // The buffer is freed on both paths, so the caller must not touch it afterwards.
  if (failed || b->text == nullptr) cmd_reply_error(id, "alloc failed");
  else cmd_send_line(b->text);
  json_buf_free(b);
}

// The range rules of frame_range, tavix_history and addr_history; 1 when valid.
int check_range(i32 start, i32 end, i32 id) {
  // A missing key yields the -1 default, so an absent start or end is refused here as well.
  if (start < 0 || end < 0 || end < start) {
    cmd_reply_error(id, "invalid start/end");
    return 0;
  }
  // Computed in i64 so that start 0 and end INT32_MAX cannot overflow. The count is inclusive:
  // start 10 and end 19 is 10 frames.
  if (i64(end) - i64(start) + 1 > i64(FRAME_RING_CAPACITY)) {
    cmd_reply_error(id, "max 600 frames per request");
    return 0;
  }
  return 1;
}

// Appends bytes as a hex string; false when the buffer could not grow.
bool append_hex(json_buf* b, const u8* bytes, u32 count) {
  const u32 before = b->length;
  json_buf_append_hex(b, bytes, count);
  // A complete append grows the buffer by two characters per byte plus two more: 3 bytes give 8.
  // Any shorter growth means it was cut short.
  return b->length == before + 2 * count + 2;
}

using row_writer = i32 (*)(json_buf* b, u32 frame, const frame_ring_record* r);

// Each row writer returns json_buf_printf's result, which range_command treats as a failure when
// it is negative.
i32 write_summary_row(json_buf* b, u32 frame, const frame_ring_record* r) {
  const game_fields g = read_game_data(r->game_data);
  return json_buf_printf(b, "{\"frame\":%u,\"game_mode\":%u,\"yvel\":%d,\"routine\":%u,\"joy\":%u,\"scroll_x\":%u}",
                         frame, g.game_mode, g.yvel, g.routine, g.joy_held, g.scroll_x);
}

i32 write_tavix_row(json_buf* b, u32 frame, const frame_ring_record* r) {
  const game_fields g = read_game_data(r->game_data);
  return json_buf_printf(b,
                         "{\"frame\":%u,\"x\":%u,\"y\":%u,\"xvel\":%d,\"yvel\":%d,\"inertia\":%d,\"routine\":%u,"
                         "\"status\":%u,\"angle\":%u,\"game_mode\":%u,\"joy_held\":%u,\"joy_press\":%u}",
                         frame, g.x, g.y, g.xvel, g.yvel, g.inertia, g.routine, g.status, g.angle, g.game_mode,
                         g.joy_held, g.joy_press);
}

// Builds one array entry per frame from start to end. Frames no longer, or not yet, in the ring
// get an {"available":false} entry instead of a row. The loop stops at the first failed append,
// and that flag makes send_buf reply with the error.
void range_command(const cmd_json_doc* doc, i32 id, row_writer write_row) {
  const i32 start = cmd_json_find_int(doc, "start", -1);
  const i32 end = cmd_json_find_int(doc, "end", -1);
  if (!check_range(start, end, id)) return;
  json_buf b;
  if (!json_buf_init(&b)) {
    cmd_reply_error(id, "alloc failed");
    return;
  }
  bool failed = json_buf_printf(&b, "{\"id\":%d,\"ok\":true,\"frames\":[", id) < 0;
  for (i32 f = start; f <= end && !failed; ++f) {
    // Each element but the first is preceded by a comma.
    if (f != start) failed = json_buf_printf(&b, ",") < 0;
    const frame_ring_record* r = frame_ring_find(u32(f));
    if (r != nullptr) failed = failed || write_row(&b, u32(f), r) < 0;
    else failed = failed || json_buf_printf(&b, "{\"frame\":%d,\"available\":false}", f) < 0;
  }
  failed = failed || json_buf_printf(&b, "]}") < 0;
  send_buf(&b, id, failed);
}

// Reads hex digits until the first character that is not one; there is no 0x prefix, and none read
// gives 0. "FF04]" gives 0xFF04. Past eight digits the high ones are shifted out of the u32.
u32 hex_after(const char* p) {
  u32 v = 0;
  for (;; ++p) {
    const char c = *p;
    u32 d;
    if (c >= '0' && c <= '9') d = u32(c - '0');
    else if (c >= 'a' && c <= 'f') d = u32(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = u32(c - 'A' + 10);
    else return v;
    v = (v << 4) | d;
  }
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// One frame's value of a timeseries field; false for an unknown field.
bool series_value(const frame_ring_record* r, const char* field, i64* out) {
  const game_fields g = read_game_data(r->game_data);
  const u8* w = r->wram;
  if (std::strcmp(field, "tavix.x") == 0) *out = g.x;
  else if (std::strcmp(field, "tavix.y") == 0) *out = g.y;
  else if (std::strcmp(field, "tavix.xvel") == 0) *out = g.xvel;
  else if (std::strcmp(field, "tavix.yvel") == 0) *out = g.yvel;
  else if (std::strcmp(field, "tavix.routine") == 0) *out = g.routine;
  else if (std::strcmp(field, "game_mode") == 0) *out = g.game_mode;
  else if (std::strcmp(field, "internal_frame") == 0) *out = g.internal_frame;
  else if (std::strcmp(field, "scroll_x") == 0) *out = g.scroll_x;
  else if (std::strcmp(field, "m68k.SR") == 0) *out = r->m68k.sr;
  else if (std::strcmp(field, "m68k.A7") == 0) *out = r->m68k.a[7];
  else if (std::strcmp(field, "z80.PC") == 0) *out = r->z80.pc;
  else if (std::strcmp(field, "z80.SP") == 0) *out = r->z80.sp;
  else if (std::strcmp(field, "vdp.access_addr") == 0) *out = r->vdp.access_addr;
  else if (std::strcmp(field, "verify_pass") == 0) *out = r->verify_pass;
  else if (starts_with(field, "wram16[")) {
    // The mask makes the address even and keeps it and a+1 within 0..0xFFFF. The bytes are joined
    // high byte first: "wram16[FF05]" reads w[0xFF04] << 8 | w[0xFF05].
    const u32 a = hex_after(field + 7) & 0xFFFE;
    *out = u32(w[a]) << 8 | w[a + 1];
  } else if (starts_with(field, "wram32[")) {
    // Rounded down to a multiple of four; the four bytes are joined high byte first, as with
    // wram16.
    const u32 a = hex_after(field + 7) & 0xFFFC;
    *out = u32(w[a]) << 24 | u32(w[a + 1]) << 16 | u32(w[a + 2]) << 8 | w[a + 3];
  } else if (starts_with(field, "wram[")) {
    *out = w[hex_after(field + 5) & 0xFFFF];
  } else if (starts_with(field, "z80ram[")) {
    *out = r->z80.ram[hex_after(field + 7) & 0x1FFF];
  } else if (starts_with(field, "fm[")) {
    // The index must lie below both the recorded log length and the array's size; otherwise the
    // value is 0 rather than a read out of range.
    const u32 h = hex_after(field + 3);
    *out = h < r->fm_log_len && h < sizeof r->fm_log ? r->fm_log[h] : 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// ---- Feeding ------------------------------------------------------------------------

void frame_ring_capture(u32 frame) {
  // The slot is cleared whole, so log lengths start at 0 and game_data stays zero when there is no
  // adapter hook. verify_pass starts at -1 until something else sets it.
  ring.last_frame = frame;
  frame_ring_record* r = &ring.slots[frame % FRAME_RING_CAPACITY];
  std::memset(r, 0, sizeof *r);
  r->frame = frame;
  r->verify_pass = -1;
  cmd_snapshot_m68k(&r->m68k);
  cmd_snapshot_z80(&r->z80);
  cmd_snapshot_vdp(&r->vdp);
  cmd_snapshot_wram(r->wram);
  if (adapter_spec != nullptr && adapter_spec->capture_game_data != nullptr)
    adapter_spec->capture_game_data(r->game_data);
  // Set from this frame, not from the largest seen. Capturing a lower frame number therefore moves
  // the window that frame_ring_find accepts back down.
  ring.captured = frame + 1;
}

// Exactly eight phase times are copied; a null array stores zeros. They fill the eight *_us
// columns of frame_performance in order.
void frame_perf_push(u32 frame, const u32* phase_us) {
  frame_perf_row* row = &perf.rows[perf.pushed % FRAME_RING_CAPACITY];
  row->frame = frame;
  for (int k = 0; k < 8; ++k) row->phase[k] = phase_us != nullptr ? phase_us[k] : 0;
  perf.pushed += 1;
}

u32 frame_ring_captured_count() { return ring.captured; }
u32 frame_ring_last_frame() { return ring.last_frame; }

// Accepts only the window [captured - capacity, captured): with capacity 600 and captured 1000,
// frames 400 to 999. The slot's frame field must also match, which rejects a slot still holding an
// older frame for the same index.
const frame_ring_record* frame_ring_find(u32 frame) {
  const u32 c = ring.captured;
  if (c == 0 || frame >= c) return nullptr;
  if (c > FRAME_RING_CAPACITY && frame < c - FRAME_RING_CAPACITY) return nullptr;
  const frame_ring_record* r = &ring.slots[frame % FRAME_RING_CAPACITY];
  return r->frame == frame ? r : nullptr;
}

// Slots are not cleared: captured being 0 makes every lookup fail until the next capture.
void frame_ring_reset() {
  ring.captured = 0;
  ring.last_frame = 0;
  perf.pushed = 0;
}

// ---- Commands -----------------------------------------------------------------------

void frame_ring_cmd_frame_info(const cmd_json_doc*, i32 id) {
  // current_frame reports captured, one past the newest frame, and oldest_frame the lowest frame
  // number frame_ring_find can accept.
  const u32 c = ring.captured;
  char reply[160];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"current_frame\":%u,\"oldest_frame\":%u,\"capacity\":%u}",
                id, c, c > FRAME_RING_CAPACITY ? c - FRAME_RING_CAPACITY : 0u, FRAME_RING_CAPACITY);
  cmd_send_line(reply);
}

void frame_ring_cmd_get_frame(const cmd_json_doc* doc, i32 id) {
  const i32 frame = cmd_json_find_int(doc, "frame", -1);
  if (frame < 0) {
    cmd_reply_error(id, "missing or invalid frame");
    return;
  }
  const frame_ring_record* r = frame_ring_find(u32(frame));
  if (r == nullptr) {
    cmd_reply_error(id, "frame not in ring buffer");
    return;
  }
  // A missing include list becomes an empty one, so only the always-present sections are sent.
  char include[256];
  if (cmd_json_find_string(doc, "include", include, sizeof include) == nullptr) include[0] = '\0';
  const bool all = cmd_json_list_has(include, "all");

  json_buf b;
  if (!json_buf_init(&b)) {
    cmd_reply_error(id, "alloc failed");
    return;
  }
  const cmd_m68k_snapshot& m = r->m68k;
  bool ok =
      json_buf_printf(&b, "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,", id, r->frame, r->verify_pass) >= 0;
  ok = ok &&
       json_buf_printf(&b,
                       "\"m68k\":{\"D\":[%u,%u,%u,%u,%u,%u,%u,%u],\"A\":[%u,%u,%u,%u,%u,%u,%u,%u],\"USP\":%u,"
                       "\"PC\":%u,\"SR\":%u,\"flags\":{\"C\":%u,\"V\":%u,\"Z\":%u,\"N\":%u,\"X\":%u,"
                       "\"S\":%u,\"imask\":%u}},",
                       m.d[0], m.d[1], m.d[2], m.d[3], m.d[4], m.d[5], m.d[6], m.d[7], m.a[0], m.a[1], m.a[2], m.a[3],
                       m.a[4], m.a[5], m.a[6], m.a[7], m.usp, m.pc, m.sr, m.c, m.v, m.z, m.n, m.x, m.s, m.imask) >= 0;
  // Z80 RAM goes in only when asked for, on its own or through "all".
  ok = ok && json_buf_z80(&b, &r->z80, all || cmd_json_list_has(include, "z80_ram")) != 0;
  ok = ok && json_buf_printf(&b, ",") >= 0;
  // The VDP writer is given the include list itself, or the list of all three memories when "all"
  // was asked.
  ok = ok && json_buf_vdp(&b, &r->vdp, all ? "vram,cram,vsram" : include) != 0;
  // The hex dumps are clamped to the arrays' sizes, while the "len" fields still report the
  // recorded lengths.
  const u32 fm_len = r->fm_log_len <= sizeof r->fm_log ? r->fm_log_len : u32(sizeof r->fm_log);
  const u32 psg_len = r->psg_log_len <= sizeof r->psg_log ? r->psg_log_len : u32(sizeof r->psg_log);
  ok = ok && json_buf_printf(&b, ",\"fm\":{\"len\":%u,\"raw\":", r->fm_log_len) >= 0;
  ok = ok && append_hex(&b, r->fm_log, fm_len);
  ok = ok && json_buf_printf(&b, "},\"psg\":{\"len\":%u,\"raw\":", r->psg_log_len) >= 0;
  ok = ok && append_hex(&b, r->psg_log, psg_len);
  const game_fields g = read_game_data(r->game_data);
  ok = ok && json_buf_printf(&b,
                             "},\"game_data\":{\"tavix\":{\"version\":%u,\"game_mode\":%u,\"vblank_flag\":%u,"
                             "\"joy_held\":%u,\"joy_press\":%u,\"scroll_x\":%u,\"x\":%u,\"y\":%u,\"xvel\":%d,"
                             "\"yvel\":%d,\"inertia\":%d,\"routine\":%u,\"status\":%u,\"angle\":%u,"
                             "\"obj_id\":%u,\"internal_frame\":%u},\"raw\":",
                             g.version, g.game_mode, g.vblank_flag, g.joy_held, g.joy_press, g.scroll_x, g.x, g.y,
                             g.xvel, g.yvel, g.inertia, g.routine, g.status, g.angle, g.obj_id, g.internal_frame) >= 0;
  ok = ok && append_hex(&b, r->game_data, GAME_DATA_RAW_BYTES);
  ok = ok && json_buf_printf(&b, "}") >= 0;
  // Work RAM is sent only on request, through "wram" or "all".
  if (ok && (all || cmd_json_list_has(include, "wram"))) {
    ok = json_buf_printf(&b, ",\"wram\":") >= 0;
    ok = ok && append_hex(&b, r->wram, sizeof r->wram);
  }
  ok = ok && json_buf_printf(&b, "}") >= 0;
  send_buf(&b, id, !ok);
}

void frame_ring_cmd_frame_range(const cmd_json_doc* doc, i32 id) { range_command(doc, id, write_summary_row); }

void frame_ring_cmd_tavix_history(const cmd_json_doc* doc, i32 id) { range_command(doc, id, write_tavix_row); }

// Range rules like check_range's, but with replies of their own. A frame not in the ring, or a
// field series_value does not know, gives null at that position, so the array always has to - from
// + 1 values.
void frame_ring_cmd_frame_timeseries(const cmd_json_doc* doc, i32 id) {
  const i32 from = cmd_json_find_int(doc, "from", -1);
  const i32 to = cmd_json_find_int(doc, "to", -1);
  if (from < 0 || to < 0 || to < from) {
    cmd_reply_error(id, "invalid from/to");
    return;
  }
  if (i64(to) - i64(from) + 1 > i64(FRAME_RING_CAPACITY)) {
    cmd_reply_error(id, "range exceeds ring");
    return;
  }
  char field[64];
  if (cmd_json_find_string(doc, "field", field, sizeof field) == nullptr) {
    cmd_reply_error(id, "missing field");
    return;
  }
  char shown[160];
  // The field name is escaped before it goes into the reply's quoted string.
  cmd_json_escape(shown, sizeof shown - 1, field);
  json_buf b;
  if (!json_buf_init(&b)) {
    cmd_reply_error(id, "alloc failed");
    return;
  }
  bool failed = json_buf_printf(&b, "{\"id\":%d,\"ok\":true,\"field\":\"%s\",\"values\":[", id, shown) < 0;
  for (i32 f = from; f <= to && !failed; ++f) {
    const char* sep = f != from ? "," : "";
    const frame_ring_record* r = frame_ring_find(u32(f));
    i64 v = 0;
    if (r != nullptr && series_value(r, field, &v))
      failed = json_buf_printf(&b, "%s%lld", sep, static_cast<long long>(v)) < 0;
    else failed = json_buf_printf(&b, "%snull", sep) < 0;
  }
  failed = failed || json_buf_printf(&b, "]}") < 0;
  send_buf(&b, id, failed);
}

void frame_ring_cmd_frame_performance(const cmd_json_doc*, i32 id) {
  json_buf b;
  if (!json_buf_init(&b)) {
    cmd_reply_error(id, "alloc failed");
    return;
  }
  bool failed =
      json_buf_printf(&b,
                      "{\"id\":%d,\"ok\":true,\"columns\":[\"frame\",\"input_us\",\"machine_us\",\"chips_us\","
                      "\"bookkeeping_us\",\"device_us\",\"persistence_us\",\"present_us\",\"vblank_us\"],"
                      "\"rows\":[",
                      id) < 0;
  const u32 p = perf.pushed;
  // With 1000 pushes and capacity 600, rows of pushes 400 to 999 are sent in push order; n is the
  // push index, not a frame number.
  const u32 first = p > FRAME_RING_CAPACITY ? p - FRAME_RING_CAPACITY : 0;
  for (u32 n = first; n < p && !failed; ++n) {
    const frame_perf_row& row = perf.rows[n % FRAME_RING_CAPACITY];
    failed = json_buf_printf(&b, "%s[%u,%u,%u,%u,%u,%u,%u,%u,%u]", n != first ? "," : "", row.frame, row.phase[0],
                             row.phase[1], row.phase[2], row.phase[3], row.phase[4], row.phase[5], row.phase[6],
                             row.phase[7]) < 0;
  }
  failed = failed || json_buf_printf(&b, "]}") < 0;
  send_buf(&b, id, failed);
}

void frame_ring_cmd_addr_history(const cmd_json_doc* doc, i32 id) {
  char addr[32];
  if (cmd_json_find_string(doc, "addr", addr, sizeof addr) == nullptr) {
    cmd_reply_error(id, "missing addr");
    return;
  }
  // The range is checked so that bad input gets its own error. A valid request still gets the
  // error below, because no history is recorded for addresses.
  if (!check_range(cmd_json_find_int(doc, "start", -1), cmd_json_find_int(doc, "end", -1), id)) return;
  cmd_reply_error(id, "addr_history requires watchpoint recording (use watch + tavix_history for now)");
}
