// Rewind ring: thumbnails of every presented frame, rollback blobs every
// interval-th frame kept in a rewind store, and stepping back to one of them.
#include "persist/rewind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "persist/rb_blob.h"
#include "persist/rewind_internal.h"

rewind_ring_state rewind_ring;

namespace {

rewind_menu_hooks menu_hooks;

// Without an is_open hook the menu counts as closed.
int menu_open() { return menu_hooks.is_open != nullptr && menu_hooks.is_open() != 0; }

// Leading decimal digits of an environment value, 0 when there are none;
// saturates well above every clamp.
int env_decimal(const char* text) {
  int v = 0;
  // Stops at the first non-digit: "12x" gives 12.
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > 1000000) return 1000000;
  }
  return v;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int entry_index(int selection) {
  const rewind_ring_state& r = rewind_ring;
  // Selection 0 is the newest entry: with depth 5 and write_index 2, selections 0, 1 and 2 map to
  // slots 1, 0 and 4.
  return (r.write_index + r.depth - selection - 1) % r.depth;
}

// Takes one rollback blob and records it with the current thumbnail.
void take_snapshot() {
  rewind_ring_state& r = rewind_ring;
  const u64 size = rb_state_size();
  // Size 0 still asks for 1 byte.
  auto* blob = static_cast<u8*>(std::malloc(size != 0 ? size : 1));
  if (blob == nullptr) return;
  const u64 length = rb_state_save(blob, size);
  if (length == 0) {
    std::free(blob);
    return;
  }
  // The id advances before the put, so ids only grow until a reset or restore sets last_id.
  r.last_id += 1;
  // The blob is freed here only when the put fails.
  if (!rewind_store_put(r.store, r.last_id, blob, length)) {
    std::free(blob);
    return;
  }
  // The first snapshot logs the estimated full ring: depth times this blob's length.
  if (r.filled == 0) {
    std::fprintf(stderr, "[rewind] snapshot size %zu bytes; full ring about %.1f MiB\n", size_t(length),
                 double(r.depth) * double(length) / 1048576.0);
  }
  rewind_ring_entry& e = r.ring[r.write_index];
  e.id = r.last_id;
  std::memcpy(e.thumbnail, r.thumbnail, sizeof e.thumbnail);
  // Once filled equals depth, the oldest entry is overwritten.
  r.write_index = (r.write_index + 1) % r.depth;
  if (r.filled < r.depth) r.filled += 1;
}

}  // namespace

void rewind_set_menu_hooks(const rewind_menu_hooks* hooks) {
  menu_hooks = hooks != nullptr ? *hooks : rewind_menu_hooks{};
}

void rewind_init(const char* exe_dir, int enabled, int depth, int interval) {
  // Any previous store, ring and counters are released first, so init can be called again.
  rewind_shutdown();
  rewind_ring_state& r = rewind_ring;

  const char* dir = exe_dir != nullptr ? exe_dir : "";
  size_t n = std::strlen(dir);
  // A too-long directory becomes empty rather than cut.
  if (n > size_t(REWIND_DIR_MAX)) {
    // Never a cut directory: the slot files then stay with the executable's.
    std::fprintf(stderr, "[rewind] slot directory longer than %d bytes, refused: %s\n", REWIND_DIR_MAX, dir);
    n = 0;
  }
  std::memcpy(r.directory, dir, n);
  r.directory[n] = '\0';

  const char* env = std::getenv("VORNIC_REWIND");
  // Only a value starting with '0' disables; other values keep the argument.
  if (env != nullptr && env[0] == '0') enabled = 0;
  env = std::getenv("VORNIC_REWIND_DEPTH");
  if (env != nullptr && env[0] != '\0') depth = env_decimal(env);
  env = std::getenv("VORNIC_REWIND_INTERVAL");
  if (env != nullptr && env[0] != '\0') interval = env_decimal(env);
  // Clamping comes after the environment overrides, so both sources obey the limits.
  r.depth = clamp(depth, REWIND_DEPTH_MIN, REWIND_DEPTH_MAX);
  r.interval = clamp(interval, REWIND_INTERVAL_MIN, REWIND_INTERVAL_MAX);
  r.filled = 0;
  r.write_index = 0;
  r.frames_since = 0;
  r.last_id = 0;
  // When disabled the store stays null; capture still makes thumbnails but takes no snapshots.
  if (!enabled) return;

  r.store = rewind_store_new(u32(r.depth));
  if (r.store != nullptr)
    r.ring = static_cast<rewind_ring_entry*>(std::calloc(size_t(r.depth), sizeof(rewind_ring_entry)));
  // Either allocation failing frees both through rewind_shutdown.
  if (r.store == nullptr || r.ring == nullptr) {
    std::fprintf(stderr, "[rewind] allocation failed; disabled\n");
    rewind_shutdown();
    return;
  }
  std::fprintf(stderr, "[rewind] %d snapshots, interval %d (%.1f seconds)\n", r.depth, r.interval,
               double(r.interval) * double(r.depth) / 60.0);
}

void rewind_capture(const u32* argb, int stride, int width, int height) {
  // Frames arriving while the menu is open are skipped entirely, so the thumbnail stays frozen.
  if (argb == nullptr || stride < width || width < 1 || height < 1 || menu_open()) return;
  rewind_ring_state& r = rewind_ring;

  for (int y = 0; y < REWIND_THUMB_H; ++y) {
    // Nearest-neighbour downsampling: row y reads source row y * height / REWIND_THUMB_H, and
    // alpha is forced opaque.
    const u32* src = argb + size_t(i64(y) * height / REWIND_THUMB_H) * size_t(stride);
    u32* dst = r.thumbnail + y * REWIND_THUMB_W;
    for (int x = 0; x < REWIND_THUMB_W; ++x) dst[x] = src[i64(x) * width / REWIND_THUMB_W] | 0xFF000000u;
  }

  if (r.store == nullptr) return;
  r.frames_since += 1;
  // With interval 3 snapshots are taken on frames 3, 6 and 9.
  if (r.frames_since < r.interval) return;
  r.frames_since = 0;
  take_snapshot();
}

int rewind_restore(int selection) {
  rewind_ring_state& r = rewind_ring;
  // Only filled entries can be selected.
  if (r.ring == nullptr || r.store == nullptr || selection < 0 || selection >= r.filled) return 0;
  const rewind_ring_entry& e = r.ring[entry_index(selection)];
  u64 size = 0;
  const u8* blob = rewind_store_get(r.store, e.id, &size);
  if (blob == nullptr) return 0;
  // A failed load leaves ring and store unchanged.
  if (!rb_state_load(blob, size)) return 0;
  rewind_store_drop_newer(r.store, e.id);
  // The next snapshot id follows the kept blob.
  r.last_id = e.id;
  r.frames_since = 0;
  r.filled -= selection;
  // Newer entries are discarded: with filled 5 and selection 2, filled becomes 3, and the chosen
  // entry becomes the newest.
  r.write_index = (r.depth + r.write_index - selection) % r.depth;
  if (menu_hooks.close != nullptr) menu_hooks.close();
  return 1;
}

const rewind_ring_entry* rewind_entry(int selection) {
  const rewind_ring_state& r = rewind_ring;
  if (r.ring == nullptr || selection < 0 || selection >= r.filled) return nullptr;
  return &r.ring[entry_index(selection)];
}

// Reports 0 when rewind is disabled.
int rewind_filled() { return rewind_ring.store != nullptr ? rewind_ring.filled : 0; }
int rewind_interval() { return rewind_ring.interval; }
const u32* rewind_entry_thumbnail(int selection) {
  const rewind_ring_entry* e = rewind_entry(selection);
  return e != nullptr ? e->thumbnail : nullptr;
}
const char* rewind_directory() { return rewind_ring.directory; }
const u32* rewind_current_thumbnail() { return rewind_ring.thumbnail; }

// Opening needs at least two entries.
int rewind_can_open() { return rewind_ring.store != nullptr && rewind_ring.filled >= 2 ? 1 : 0; }

// Depth, interval and thumbnail are kept; only the stored blobs and counters restart.
void rewind_reset() {
  rewind_ring_state& r = rewind_ring;
  rewind_store_clear(r.store);
  r.frames_since = 0;
  r.write_index = 0;
  r.filled = 0;
  r.last_id = 0;
}

void rewind_shutdown() {
  rewind_ring_state& r = rewind_ring;
  if (r.store != nullptr) std::fprintf(stderr, "[rewind] shutdown: %d snapshots retained\n", r.filled);
  rewind_store_free(r.store);
  r.store = nullptr;
  // The menu is closed and depth set to 0, so entry_index must not run until init sets a depth
  // again.
  std::free(r.ring);
  r.ring = nullptr;
  if (menu_hooks.close != nullptr) menu_hooks.close();
  r.write_index = 0;
  r.filled = 0;
  r.depth = 0;
}
