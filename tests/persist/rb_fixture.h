// Shared helpers of the rollback tests: the synthetic cartridge booted and
// run a few frames, blobs as vectors, and stderr capture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist/rb_blob.h"
#include "persist/rb_digest.h"
#include "tests/fixtures/cart_harness.h"

namespace rbtest {

inline std::vector<u8> save_blob() {
  std::vector<u8> blob(rb_state_size());
  const u64 n = rb_state_save(blob.data(), blob.size());
  EXPECT_EQ(n, blob.size());
  blob.resize(n);
  return blob;
}

inline rb_digest digest_now() {
  rb_digest d;
  rb_state_digest(&d);
  return d;
}

inline bool digest_equal(const rb_digest& a, const rb_digest& b) { return rb_digest_equal(&a, &b) != 0; }

inline bool digest_zero(const rb_digest& d) {
  if (d.combined != 0) return false;
  for (u64 p : d.part)
    if (p != 0) return false;
  return true;
}

inline u32 get_u32(const std::vector<u8>& b, u64 at) {
  return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}

inline void put_u32(std::vector<u8>& b, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = u8(v >> (8 * i));
}

// Boots the cartridge, runs `frames` ticks, and turns the negative control off.
struct Cart : ::testing::Test {
  void SetUp() override {
    rb_state_set_negative_control(nullptr);
    ASSERT_TRUE(cart::boot());
    cart::run_ticks(6);
  }
  void TearDown() override { rb_state_set_negative_control(nullptr); }
};

}  // namespace rbtest
