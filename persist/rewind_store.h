// Rewind snapshot store: a small keyed container of heap blobs. It holds up
// to `capacity` blobs, each under a u32 key, and when it is full gives up the
// blob with the smallest key. It owns every blob it holds and knows nothing
// of what they contain. Main thread only.
#pragma once

#include "base/types.h"

struct rewind_store_entry {
  u32 in_use;  // 1 while the slot holds a blob; a free slot has every field 0
  u32 key;
  u8* blob;  // allocated with std::malloc, owned by the store while in use
  u64 size;
};

struct rewind_store {
  rewind_store_entry* entries;  // capacity slots
  u32 capacity;                 // 1 to REWIND_STORE_MAX_CAPACITY, fixed at creation
  u32 used;                     // slots in use
  u32 next;                     // where the search for a free slot starts, below capacity
};

constexpr u32 REWIND_STORE_DEFAULT_CAPACITY = 40;
constexpr u32 REWIND_STORE_MAX_CAPACITY = 512;

// Capacity 0 means the default; above the maximum it is cut to the maximum.
// Null when an allocation fails (nothing is left allocated).
rewind_store* rewind_store_new(u32 capacity);
// 1 when stored: the blob (from std::malloc) is then the store's. 0 for a
// null store, a null blob or size 0: the blob still belongs to the caller.
// An existing key is replaced in place; otherwise a free slot is taken
// round-robin from the cursor, and a full store evicts the smallest key.
int rewind_store_put(rewind_store* store, u32 key, u8* blob, u64 size);
// The stored blob (not a copy: do not free it; valid until its slot is
// replaced, evicted, dropped or cleared) and its size, or null and size 0.
// out_size may be null.
const u8* rewind_store_get(const rewind_store* store, u32 key, u64* out_size);
// Frees every blob whose key is greater than key; returns how many.
u32 rewind_store_drop_newer(rewind_store* store, u32 key);
// Frees every blob and empties every slot; the slot array stays.
void rewind_store_clear(rewind_store* store);
// Clears, then frees the slot array and the store itself.
void rewind_store_free(rewind_store* store);
