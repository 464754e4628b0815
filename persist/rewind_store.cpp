// Rewind snapshot store: linear scans over at most 512 slots; blobs are
// never copied.
#include "persist/rewind_store.h"

#include <cstdlib>

namespace {

// Frees the slot's blob and zeroes every field, so the slot reads as free again; the caller
// adjusts the used count.
void release(rewind_store_entry* e) {
  std::free(e->blob);
  *e = rewind_store_entry{};
}

// Adopts the blob without freeing what the slot held before, so a caller replacing a blob frees
// the old one first.
void take(rewind_store_entry* e, u32 key, u8* blob, u64 size) {
  e->in_use = 1;
  e->key = key;
  e->blob = blob;
  e->size = size;
}

}  // namespace

// The capacity is clamped, for example 0 becomes 40 and 1000 becomes 512; calloc zeroes every
// slot, so each starts free with used and next at 0.
rewind_store* rewind_store_new(u32 capacity) {
  if (capacity == 0) capacity = REWIND_STORE_DEFAULT_CAPACITY;
  if (capacity > REWIND_STORE_MAX_CAPACITY) capacity = REWIND_STORE_MAX_CAPACITY;
  auto* store = static_cast<rewind_store*>(std::calloc(1, sizeof(rewind_store)));
  if (store == nullptr) return nullptr;
  store->entries = static_cast<rewind_store_entry*>(std::calloc(capacity, sizeof(rewind_store_entry)));
  if (store->entries == nullptr) {
    std::free(store);
    return nullptr;
  }
  store->capacity = capacity;
  return store;
}

int rewind_store_put(rewind_store* store, u32 key, u8* blob, u64 size) {
  if (store == nullptr || blob == nullptr || size == 0) return 0;
  const u32 cap = store->capacity;

  // A matching key is replaced in place before any free slot is searched, so a key never occupies
  // two slots and used stays unchanged.
  for (u32 i = 0; i < cap; ++i) {
    rewind_store_entry* e = &store->entries[i];
    if (e->in_use && e->key == key) {
      std::free(e->blob);
      take(e, key, blob, size);
      return 1;
    }
  }

  // The free-slot search wraps from the cursor: with capacity 40 and next at 39 it tries slot 39,
  // then 0, 1 and onwards.
  if (store->used < cap) {
    for (u32 n = 0; n < cap; ++n) {
      const u32 i = (store->next + n) % cap;
      rewind_store_entry* e = &store->entries[i];
      if (!e->in_use) {
        take(e, key, blob, size);
        store->used += 1;
        store->next = (i + 1) % cap;
        return 1;
      }
    }
  }

  // Evict the smallest key; among equal keys (which put never creates) the
  // highest index.
  i64 victim = -1;
  // Using <= lets a later slot with an equal key win, which gives the highest index; victim stays
  // -1 only when no slot is in use.
  for (u32 i = 0; i < cap; ++i) {
    const rewind_store_entry* e = &store->entries[i];
    if (e->in_use && (victim < 0 || e->key <= store->entries[victim].key)) victim = i;
  }
  if (victim < 0) return 0;
  rewind_store_entry* e = &store->entries[victim];
  std::free(e->blob);
  take(e, key, blob, size);
  // The cursor moves past the evicted slot, and used stays as it was because one blob replaced
  // another.
  store->next = u32((victim + 1) % cap);
  return 1;
}

const u8* rewind_store_get(const rewind_store* store, u32 key, u64* out_size) {
  if (store != nullptr) {
    for (u32 i = 0; i < store->capacity; ++i) {
      const rewind_store_entry* e = &store->entries[i];
      if (e->in_use && e->key == key) {
        if (out_size != nullptr) *out_size = e->size;
        return e->blob;
      }
    }
  }
  if (out_size != nullptr) *out_size = 0;
  return nullptr;
}

// The guard keeps used from wrapping below zero.
u32 rewind_store_drop_newer(rewind_store* store, u32 key) {
  if (store == nullptr) return 0;
  u32 freed = 0;
  for (u32 i = 0; i < store->capacity; ++i) {
    rewind_store_entry* e = &store->entries[i];
    if (e->in_use && e->key > key) {
      release(e);
      if (store->used > 0) store->used -= 1;
      ++freed;
    }
  }
  return freed;
}

void rewind_store_clear(rewind_store* store) {
  if (store == nullptr) return;
  for (u32 i = 0; i < store->capacity; ++i) release(&store->entries[i]);
  store->used = 0;
  store->next = 0;
}

// The store is cleared first, so every blob is released before the slot array holding their
// pointers is freed.
void rewind_store_free(rewind_store* store) {
  if (store == nullptr) return;
  rewind_store_clear(store);
  std::free(store->entries);
  std::free(store);
}
