// Little-endian byte order: the order of every integer in the program's own
// files and blobs. put_le* stores a value's bytes least significant first at
// p, get_le* reads them back.
#pragma once

#include "base/types.h"

inline void put_le16(u8* p, u16 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}
inline void put_le32(u8* p, u32 v) {
  put_le16(p, u16(v));
  put_le16(p + 2, u16(v >> 16));
}
inline void put_le64(u8* p, u64 v) {
  put_le32(p, u32(v));
  put_le32(p + 4, u32(v >> 32));
}

inline u16 get_le16(const u8* p) { return u16(p[0] | p[1] << 8); }
inline u32 get_le32(const u8* p) { return u32(get_le16(p)) | u32(get_le16(p + 2)) << 16; }
inline u64 get_le64(const u8* p) { return u64(get_le32(p)) | u64(get_le32(p + 4)) << 32; }
