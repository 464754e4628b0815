// Evidence files read into each kind's set, the entries then looked up and
// written back out to a memory stream.
#include <cstdio>

#include "diag/evidence_internal.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = fuzz::input_path(data, size);
  static char out[1 << 16];
  for (i32 kind = 0; kind < EVIDENCE_KINDS; ++kind) {
    evidence_set* set = evidence_kind_set(kind);
    if (set == nullptr) continue;
    evidence_header header;
    evidence_read_file(path, set, &header);
    for (i32 i = 0; i < set->count; ++i) evidence_find(set, set->entries[i].address);
    std::FILE* f = fmemopen(out, sizeof out, "w");
    if (f != nullptr) evidence_write_stream(f, set, "2026-01-01T00:00:00Z");  // closes the stream
    evidence_clear(set);
  }
  return 0;
}
