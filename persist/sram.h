// Battery RAM of the cartridge, kept in a file beside the executable: loaded
// once at start-up, hashed every frame by the front end's flush rule, and
// written back atomically once it has been unchanged for 30 frames. Without
// battery RAM (an empty SRAM window) nothing is named, read or written.
#pragma once
#include "base/types.h"

constexpr u32 SRAM_QUIET_FRAMES = 30;

// What stood at the battery RAM file's name at start-up and is moved aside
// before the first write there.
enum sram_aside : u32 {
  SRAM_ASIDE_NONE = 0,
  SRAM_ASIDE_WRONG_SIZE,  // a file of another size: "<file>.wrong-size"
  SRAM_ASIDE_FOLDER,      // a folder: "<file>.set-aside"
  SRAM_ASIDE_ODD,         // a pipe, a device or a file that cannot be read: "<file>.set-aside"
  SRAM_ASIDE_OLDER,       // an older image than the one loaded from another file: "<file>.older"
};

struct sram_state_record {
  u32 present;       // the cartridge has battery RAM (set by sram_load, never cleared)
  u64 last_hash;     // hash remembered by the load and the flush rule
  u32 dirty;         // changed since the last load or write
  u32 change_frame;  // host frame of the last change seen
  char path[512];    // the battery-RAM file (read at start-up)
  u32 size;          // battery RAM bytes, fixed by sram_load for the whole run
  u32 keep_aside;    // an sram_aside: what to move out of the way before writing
  i64 wrong_length;  // the length of a file of the wrong size
  // Where this session writes: the battery-RAM file, or, while another
  // runner holds that one, "<file>.runner-<pid>" beside it.
  char write_path[512];
  // The file the image came from when it was not the battery-RAM file (a
  // second runner's or a fallback file that was newer), else empty; it is
  // removed once the battery-RAM file holds its play.
  char loaded_from[512];
  u32 loaded_kind;  // an sram_left_kind: what loaded_from is
  u32 failing;      // the last flush failed (said once until one succeeds)
  u32 holds_lock;   // this session holds the battery-RAM file's lock (and writes that file)
  // Set by the front end when its flush rule watches battery RAM this
  // session (every run but a benchmark): a fatal end then also writes the
  // change of the frame it comes in, which the rule has not seen yet.
  u32 watched;
};

// What a file other sessions left beside the battery-RAM file, in $HOME or
// in /tmp is.
enum sram_left_kind : u32 {
  SRAM_LEFT_NONE = 0,
  SRAM_LEFT_RUNNER,  // a second runner's "<file>.runner-<pid>" beside the file
  SRAM_LEFT_OURS,    // a fallback made for this battery-RAM file
  SRAM_LEFT_LEGACY,  // an older runner's "<name>.unsaved" away from the file: it does not say whose it is
};

extern sram_state_record sram_state;

// Directory (with its trailing separator) that holds the battery-RAM file;
// the executable's directory until set.
void sram_set_directory(const char* dir);
// When the cartridge has battery RAM: names the file (the adapter's name
// when it gives a non-empty one, else the ROM file's base name with its
// last extension replaced by ".srm"), loads it when its length matches the
// battery RAM (else starts fresh), remembers the hash and clears dirty.
// An adapter name with a separator or ':', or "." or "..", or 256 bytes or
// longer ends the process with exit code 1. A file path longer than 511
// bytes is refused with a message, never cut: battery RAM is then neither
// read nor written this run. Only a regular file is read: a pipe or device
// there is neither waited on nor read, and like a folder or a file of the
// wrong size it is moved aside before the first write.
//
// The session holds a lock on "<file>.lock" (taken without waiting, a file
// only the player's user may open) until it ends, and then removes it. A
// session that does not get it keeps its own battery RAM in
// "<file>.runner-<pid>" beside the file (one "[SRAM]" line saying why),
// never in the file itself: when another runner holds the lock, when
// somebody who is no runner holds it (a shared lock, another user's), and
// when it cannot be taken at all (a lock file of another user's that only
// its owner may open, a pipe or a link at its name, a folder that cannot
// hold it), since another window of the player's may be in the same case.
//
// Every session also looks for the images other sessions left: second
// runners' "<file>.runner-<pid>" files beside the file, of runners no
// longer running (a process of that id that started after the file was
// last written, or that runs another program, is not its runner), and the
// fallbacks made for this battery-RAM file beside it, in $HOME and in /tmp
// ("<name>.unsaved-<tag>" and "<name>.unsaved-<tag>.N", the tag a digest of
// the file's full path, so that another install's are never taken), and
// those of older runners ("<name>.unsaved", "<name>.unsaved.N"). Only a
// regular file of the player's own, with no write permission for others
// and no second name, and of the right size, counts. The newest image is
// loaded (a time equal to the file's own is not newer), with a line saying
// where it came from and one line for each older image kept where it is.
// When it is not the battery-RAM file's own and this session writes that
// file, the file's older image is moved aside as "<file>.older" before the
// first write, and the file the image came from is removed once the
// battery-RAM file holds the session's play (an older runner's fallback
// away from the file stays, since it may be another install's). Stale
// temporaries of fallbacks in $HOME and /tmp are swept away.
void sram_load(const char* rom_path);
// Ends the session: its hold on the battery-RAM file is let go, the lock
// dropped and its file removed. Until then the exit handler owes the session
// its last write (sram_flush_fatal), and does this too, at every exit.
void sram_close();
// Test seam: the folder taken for /tmp by the fallbacks and the search.
void sram_set_temp_folder(const char* dir);
// Writes the battery RAM through a fresh temporary beside the file, flushed
// and committed to disk before it replaces the file (a link the player made
// at the file's name is written through to the file it names). Returns 1
// when written and clean; 0 without battery RAM or on failure (the
// temporary is removed, the previous file is untouched, dirty stays set).
// A file of the wrong size found at start-up is first moved aside as
// "<file>.wrong-size" (".wrong-size.1", ... when that name is taken), with a
// line; when it cannot be moved, nothing is written. The file always has
// the size fixed at start-up: when the machine's window no longer has that
// size, the flush is refused with a line and nothing is written.
int sram_flush();
// The last write of a session (shutdown, an input script's EXIT), when
// battery RAM is dirty: sram_flush, and when that fails a fallback file, so
// that the session's saves survive a folder in the way, a read-only folder
// or a full disk: "<name>.unsaved-<tag>" beside the file, else in $HOME,
// else in /tmp (numbered when the name is taken, never over another's),
// its path said in one line. A session that holds the lock and started
// from a fallback of this file writes that one again. Side files and
// fallbacks are written 0600, whatever the umask. Returns 1 when written
// somewhere (then clean), else 0.
int sram_flush_final();
// The last write at a fatal end of the program: battery RAM changed since
// its last write, also in the frame the end comes in while the front end's
// rule watches it (sram_state.watched), is written as by sram_flush_final.
// The exit handler calls it at every exit before sram_close, from whichever
// fiber exits; a fatal trap, which aborts, calls it itself. Returns 1 when
// written somewhere.
int sram_flush_fatal();
// FNV-1a 64 of the battery-RAM bytes (the offset basis without any).
u64 sram_hash();
// The front end's flush rule, once per completed host frame (not in
// benchmark runs): a changed hash marks battery RAM dirty at `frame`; a
// dirty battery RAM unchanged for 30 frames is flushed (and retried every
// following frame while the flush fails). A flush that keeps failing says
// so once; the next success says so again, and so does the last write of
// the session (sram_flush_final).
void sram_frame_tick(u32 frame);
// 1 when `name` (in the battery RAM file's folder) is that file's or one
// set aside from it: its name, or its name followed by '.' and a suffix.
int sram_own_file_name(const char* name);
