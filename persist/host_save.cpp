// Host save files: header, deferred atomic save, validated load with the
// running machine put back when applying fails.
#include "persist/host_save.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/hash.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "persist/state_stream.h"
#include "sound/audio_out.h"

// The header begins with these eight bytes; the load compares all eight before it reads any other
// field.
const char HOST_SAVE_MAGIC[8] = {'Q', 'X', 'H', 'O', 'S', 'T', '2', '\0'};

// An empty path means no save is queued: state_queue_host_save_target fills it and forget_pending
// empties it.
host_save_pending_record host_save_pending = {"", {-1, 0, "", ""}, 0};

namespace {

// Every load failure prints this same line, whatever check failed, so the log does not say which
// check it was.
const char LOAD_REJECTED[] = "rejected: missing, damaged, incompatible build or configuration";

// CRC-32 of the first rom_size bytes of the running ROM image.
u32 rom_crc() {
  // rom_size is clamped to ROM_IMAGE_SIZE so the CRC never reads past rom_image. A save stores
  // this value and a load compares it, so a file loads only against the same ROM bytes.
  u64 n = adapter_spec->rom_size;
  if (n > ROM_IMAGE_SIZE) n = ROM_IMAGE_SIZE;
  return crc32_buf(rom_image, size_t(n));
}

// Drops the queued save and the folder it kept open.
void forget_pending() {
  // Clearing the path first marks the queue empty; then the folder the queued target kept open is
  // released.
  host_save_pending.path[0] = '\0';
  safe_file_close(&host_save_pending.target);
}

// Puts the running machine's stream back from the backup file. The stream
// was written by this process a moment ago, so failing to read it back
// leaves a machine that is neither the old one nor the file's.
void restore_backup(std::FILE* backup) {
  // Writing the backup, and the load's seek to its FM section, leave the position elsewhere, so
  // the stream is read from the start.
  std::rewind(backup);
  if (!state_stream_read(backup)) {
    std::fputs("[LOAD] fatal: could not restore pre-load state\n", stderr);
    // Aborting is chosen over running on with a machine that matches neither the old state nor the
    // file.
    std::abort();
  }
}

}  // namespace

void host_save_header_encode(const host_save_header* h, u8 out[HOST_SAVE_HEADER_SIZE]) {
  // The whole 112 bytes are zeroed first, so any byte that no field covers comes out as zero.
  std::memset(out, 0, HOST_SAVE_HEADER_SIZE);
  std::memcpy(out + HOST_OFF_MAGIC, h->magic, sizeof h->magic);
  // The whole identity field is copied, padding included. The save zero-fills the header, so the
  // bytes after the id are zero, and the load needs the field's last byte to be zero.
  std::memcpy(out + HOST_OFF_ID, h->identity, HOST_SAVE_ID_FIELD);
  put_le32(out + HOST_OFF_ROM_CRC, h->rom_crc32);
  put_le32(out + HOST_OFF_PAYLOAD_LEN, h->payload_length);
  put_le32(out + HOST_OFF_PAYLOAD_CRC, h->payload_crc32);
  put_le32(out + HOST_OFF_GAME_SIZE, h->game_state_size);
  put_le32(out + HOST_OFF_CPU_SIZE, h->cpu_size);
  put_le32(out + HOST_OFF_RAM_SIZE, h->ram_size);
  put_le32(out + HOST_OFF_MACHINE_SIZE, h->machine_size);
  put_le32(out + HOST_OFF_FM_SIZE, h->fm_size);
  put_le32(out + HOST_OFF_PSG_SIZE, h->psg_size);
}

void host_save_header_decode(host_save_header* h, const u8 in[HOST_SAVE_HEADER_SIZE]) {
  // Nothing is checked here: state_load_host_target checks the decoded fields afterwards.
  std::memcpy(h->magic, in + HOST_OFF_MAGIC, sizeof h->magic);
  std::memcpy(h->identity, in + HOST_OFF_ID, HOST_SAVE_ID_FIELD);
  h->rom_crc32 = get_le32(in + HOST_OFF_ROM_CRC);
  h->payload_length = get_le32(in + HOST_OFF_PAYLOAD_LEN);
  h->payload_crc32 = get_le32(in + HOST_OFF_PAYLOAD_CRC);
  h->game_state_size = get_le32(in + HOST_OFF_GAME_SIZE);
  h->cpu_size = get_le32(in + HOST_OFF_CPU_SIZE);
  h->ram_size = get_le32(in + HOST_OFF_RAM_SIZE);
  h->machine_size = get_le32(in + HOST_OFF_MACHINE_SIZE);
  h->fm_size = get_le32(in + HOST_OFF_FM_SIZE);
  h->psg_size = get_le32(in + HOST_OFF_PSG_SIZE);
}

// ---- Deferred save ---------------------------------------------------------------

int state_queue_host_save_target(const safe_file_target* target) {
  // A shown path needs room for its terminator: a length of 512 or more is refused.
  if (target == nullptr || std::strlen(target->shown) >= sizeof host_save_pending.path) return 0;
  // Only one save can be queued. A second request is refused until host_save_frame_tick writes or
  // drops the first.
  if (host_save_pending.path[0] != '\0') return 0;
  // The target is copied, so the caller may close its own copy. If the copy fails, nothing is
  // queued.
  if (safe_file_copy(&host_save_pending.target, target) != 0) return 0;
  std::memcpy(host_save_pending.path, target->shown, std::strlen(target->shown) + 1);
  host_save_pending.wait_frames = 0;
  // The write waits for the core's halt at a gameplay boundary, which host_save_frame_tick checks
  // on each frame.
  glue_request_halt(1);
  std::fprintf(stderr, "[SAVE] queued for the next completed gameplay tick: %s\n", target->shown);
  return 1;
}

void host_save_frame_tick() {
  if (adapter_spec->host_state_size == nullptr || host_save_pending.path[0] == '\0') return;
  // A halted game is written now. Otherwise wait_frames counts up: ticks 1 to 119 return at once,
  // and on the 120th the save is dropped.
  if (glue_is_halted()) {
    state_save_host_target(&host_save_pending.target);
  } else if (++host_save_pending.wait_frames < HOST_SAVE_WAIT_FRAMES) {
    return;
  } else {
    std::fputs("[SAVE] no resumable game boundary; previous state retained.\n", stderr);
  }
  // On both outcomes the queue is cleared and the halt request is withdrawn, so the game runs on.
  forget_pending();
  glue_request_halt(0);
}

// ---- Save ------------------------------------------------------------------------

int state_save_host(const char* path) {
  safe_file_target target;
  // The path is resolved into a target, and the target is closed whatever the write returns.
  if (path == nullptr || safe_file_at_own_path(&target, path) != 0) return 0;
  const int ok = state_save_host_target(&target);
  safe_file_close(&target);
  return ok;
}

int state_save_host_target(const safe_file_target* target) {
  const game_spec_record* spec = adapter_spec;
  const char* path = target->shown;
  // All three hooks are needed. The id must leave at least one zero byte in its field, because the
  // load checks that the field's last byte is zero.
  if (spec->host_save_id == nullptr || spec->host_state_size == nullptr || spec->host_state_save == nullptr) return 0;
  const size_t id_len = std::strlen(spec->host_save_id);
  if (id_len >= HOST_SAVE_ID_FIELD) return 0;

  host_save_header header;
  // Zeroing leaves the payload length and CRC at 0 in the first header write; they are filled in
  // only once the payload is on disk.
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic, HOST_SAVE_MAGIC, sizeof header.magic);
  std::memcpy(header.identity, spec->host_save_id, id_len);
  header.rom_crc32 = rom_crc();

  const u32 game_size = spec->host_state_size();
  // An empty or oversized game state is refused before any buffer is allocated.
  if (game_size == 0 || game_size > HOST_SAVE_PAYLOAD_MAX) return 0;
  u8* game = static_cast<u8*>(std::malloc(game_size));
  if (game == nullptr) return 0;
  if (spec->host_state_save(game, game_size) == 0) {
    std::free(game);
    std::fputs("[SAVE] The game adapter cannot save in its current mode.\n", stderr);
    return 0;
  }

  safe_file_write w;
  // The file is opened with "w+b" because its payload is read back from it to compute the CRC.
  std::FILE* f = safe_file_begin(&w, target, "w+b");
  if (f == nullptr) {
    std::free(game);
    std::fprintf(stderr, "[SAVE] %s %s\n", "failed (previous state retained)", path);
    return 0;
  }

  header.game_state_size = game_size;
  u8 bytes[HOST_SAVE_HEADER_SIZE];
  host_save_header_encode(&header, bytes);
  // The header goes out first as a placeholder. state_stream_write then fills the header's machine
  // section sizes, which the final header carries.
  int ok = std::fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
  ok = ok && std::fwrite(game, 1, game_size, f) == game_size;
  ok = ok && state_stream_write(f, &header);
  std::free(game);

  const long end = std::ftell(f);
  // The payload length comes from the end position: an end of 1,000,112 gives a payload of
  // 1,000,000 bytes, and it must stay within HOST_SAVE_PAYLOAD_MAX.
  ok = ok && end >= long(HOST_SAVE_HEADER_SIZE) && u64(end) - HOST_SAVE_HEADER_SIZE <= HOST_SAVE_PAYLOAD_MAX;
  if (ok) {
    const u32 length = u32(u64(end) - HOST_SAVE_HEADER_SIZE);
    u8* payload = static_cast<u8*>(std::malloc(length));
    // The CRC is taken over the bytes as read back from the file, not over the buffers that were
    // written.
    ok = payload != nullptr && std::fseek(f, HOST_SAVE_HEADER_SIZE, SEEK_SET) == 0 &&
         std::fread(payload, 1, length, f) == length;
    if (ok) {
      header.payload_length = length;
      header.payload_crc32 = crc32_buf(payload, length);
      host_save_header_encode(&header, bytes);
      // The header is rewritten at offset 0 with the final length, CRC and section sizes.
      ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
    }
    std::free(payload);
  }
  // After any failure the pending write is aborted, which leaves the previous file as it was. A
  // commit that fails also counts as a failure.
  if (!ok) safe_file_abort(&w);
  ok = ok && safe_file_commit(&w) == 0;
  if (!ok) {
    std::fprintf(stderr, "[SAVE] %s %s\n", "failed (previous state retained)", path);
    return 0;
  }
  std::fprintf(stderr, "[SAVE] %s %s\n", "saved", path);
  return 1;
}

// ---- Load ------------------------------------------------------------------------

int state_load_host(const char* path) {
  safe_file_target target;
  if (path == nullptr || safe_file_at_own_path(&target, path) != 0) {
    forget_pending();
    glue_request_halt(0);
    std::fprintf(stderr, "[LOAD] %s %s\n", LOAD_REJECTED, path != nullptr ? path : "");
    return 0;
  }
  const int ok = state_load_host_target(&target);
  safe_file_close(&target);
  return ok;
}

int state_load_host_target(const safe_file_target* target) {
  // Any load cancels a queued save and withdraws the halt first, even when the file is then
  // rejected.
  forget_pending();
  glue_request_halt(0);

  const game_spec_record* spec = adapter_spec;
  const char* path = target->shown;
  std::FILE* file = safe_file_open_read(target, "rb");
  std::FILE* backup = nullptr;
  std::FILE* stage = nullptr;
  u8* payload = nullptr;
  int ok = file != nullptr;

  host_save_header h;
  std::memset(&h, 0, sizeof h);
  if (ok) {
    u8 bytes[HOST_SAVE_HEADER_SIZE];
    ok = std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes;
    if (ok) host_save_header_decode(&h, bytes);
  }
  // Identity and shape, in this order, before anything is read further.
  ok = ok && std::memcmp(h.magic, HOST_SAVE_MAGIC, sizeof h.magic) == 0;
  ok = ok && spec->host_save_id != nullptr;
  ok = ok && h.identity[HOST_SAVE_ID_FIELD - 1] == '\0';
  ok = ok && std::strcmp(h.identity, spec->host_save_id) == 0;
  ok = ok && h.rom_crc32 == rom_crc();
  ok = ok && h.payload_length >= 1 && h.payload_length <= HOST_SAVE_PAYLOAD_MAX;
  ok = ok && spec->host_state_size != nullptr && spec->host_state_load != nullptr &&
       h.game_state_size == spec->host_state_size();
  ok = ok &&
       u64(h.game_state_size) + h.cpu_size + h.ram_size + h.machine_size + h.fm_size + h.psg_size == h.payload_length;

  if (ok) {
    payload = static_cast<u8*>(std::malloc(h.payload_length));
    ok = payload != nullptr && std::fread(payload, 1, h.payload_length, file) == h.payload_length;
    // The payload must end the file: one more read has to hit EOF with no read error.
    ok = ok && std::fgetc(file) == EOF && !std::ferror(file);
    ok = ok && crc32_buf(payload, h.payload_length) == h.payload_crc32;
  }
  // The adapter first sees the game state with 0, before anything in the machine changes. Only
  // with 1, at the end, is it applied.
  ok = ok && spec->host_state_load(payload, h.game_state_size, 0) != 0;

  if (ok) {
    // Two temporary files are used: backup holds the running machine's stream, and stage holds the
    // file's stream for state_stream_read.
    backup = std::tmpfile();
    stage = std::tmpfile();
    ok = backup != nullptr && stage != nullptr;
  }
  host_save_header running;
  std::memset(&running, 0, sizeof running);
  // Writing the backup also fills running's section sizes, which the shape check compares against
  // the file's sizes.
  if (ok) ok = state_stream_write(backup, &running);
  if (ok) {
    // The file must have been written by a machine of the same shape.
    ok = h.cpu_size == running.cpu_size && h.ram_size == running.ram_size && h.machine_size == running.machine_size &&
         h.fm_size == running.fm_size && h.psg_size == running.psg_size;
    u8 live_len[4];
    // The first four bytes of the live FM section (after the CPU, RAM and machine sections) must
    // equal the first four bytes of the file's FM section, which sits after the game state inside
    // the payload.
    ok = ok && std::fseek(backup, long(running.cpu_size + running.ram_size + running.machine_size), SEEK_SET) == 0 &&
         std::fread(live_len, 1, 4, backup) == 4;
    const u64 fm_at = u64(h.game_state_size) + h.cpu_size + h.ram_size + h.machine_size;
    ok = ok && h.fm_size >= 4 && get_le32(payload + fm_at) == get_le32(live_len);
  }
  if (ok) {
    // Everything after the game state is the machine stream. It is copied to stage because
    // state_stream_read reads from a FILE.
    const u32 stream_len = h.payload_length - h.game_state_size;
    ok = std::fwrite(payload + h.game_state_size, 1, stream_len, stage) == stream_len && std::fflush(stage) == 0;
    std::rewind(stage);
    // A failed stage write or stream read may leave the machine partly changed, so the backup is
    // put back.
    if (!ok || !state_stream_read(stage)) {
      restore_backup(backup);
      ok = 0;
    }
  }
  // If the adapter refuses to apply its state, the machine stream is rolled back to the backup.
  if (ok && spec->host_state_load(payload, h.game_state_size, 1) == 0) {
    restore_backup(backup);
    ok = 0;
  }

  // Cleanup runs on every path, both success and failure.
  if (file != nullptr) std::fclose(file);
  if (backup != nullptr) std::fclose(backup);
  if (stage != nullptr) std::fclose(stage);
  std::free(payload);
  if (!ok) {
    std::fprintf(stderr, "[LOAD] %s %s\n", LOAD_REJECTED, path);
    return 0;
  }
  // After a load succeeds, sound delivery starts over and the resume address is applied.
  audio_reset_delivery();
  state_apply_resume_address();
  std::fprintf(stderr, "[LOAD] %s %s\n", "loaded", path);
  return 1;
}
