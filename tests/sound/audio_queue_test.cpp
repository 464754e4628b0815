/*
 * Tests the audio write queue, a fixed ring of 8-byte entries (mc, kind, value, two reserved
 * bytes) that keeps one slot empty, so it holds AUDIO_QUEUE_SLOTS - 1 writes. Each test starts and
 * ends with audio_queue_clear, and machine_frame is reset because the write log records it. The
 * tests cover pushing, popping in order, refused pushes on a full ring, the write log, save and
 * restore blobs, and a digest over the queued entries. Save blobs are a 4-byte little-endian count
 * followed by 8 bytes per entry, oldest first.
 */
#include "sound/audio_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/machine_state.h"

namespace {

// The write log is opened on the first push of the process, so the variable
// is set before any test runs; every push of this program is logged there.
struct WriteLogFile {
  // Set by the constructor at static initialisation, before any test pushes, so the log the first
  // push opens goes to this per-process file.
  std::string path;
  WriteLogFile() {
    path = "/tmp/audio_queue_test_" + std::to_string(getpid()) + ".log";
    setenv("GENESIS_AUDIO_WRITEDUMP", path.c_str(), 1);
  }
  ~WriteLogFile() { std::remove(path.c_str()); }
  std::string contents() const {
    // Flushes every C stream so that log lines still buffered by the queue are in the file before
    // it is read.
    std::fflush(nullptr);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};
WriteLogFile write_log;

// One slot always stays empty, so the full ring holds 262143 writes, as the OVERFLOW line's
// cap=262144 head=262143 tail=0 shows.
constexpr u32 CAPACITY = AUDIO_QUEUE_SLOTS - 1;

std::vector<audio_write> drain() {
  std::vector<audio_write> out;
  audio_write w;
  while (audio_queue_pop(&w)) out.push_back(w);
  return out;
}

std::vector<u8> save() {
  // The first call, with no buffer, only returns the size needed; the second call must write
  // exactly that many bytes.
  std::vector<u8> blob(audio_queue_save(nullptr, 0));
  EXPECT_EQ(audio_queue_save(blob.data(), blob.size()), blob.size());
  return blob;
}

u64 fnv(const std::vector<u8>& bytes) {
  // 64-bit FNV-1a (offset basis, then xor and multiply by the prime per byte), used to predict
  // audio_queue_digest.
  u64 h = 0xCBF29CE484222325ull;
  for (u8 b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

struct AudioQueue : ::testing::Test {
  void SetUp() override {
    audio_queue_clear();
    machine_frame = 0;
  }
  void TearDown() override { audio_queue_clear(); }
};

TEST_F(AudioQueue, PushPopInOrderAndScanline) {
  audio_write out{};
  EXPECT_EQ(audio_queue_pop(&out), 0);
  audio_queue_push(895000, 1, 0x42);
  EXPECT_EQ(machine_scanline, 261u);
  audio_queue_push(3419, 4, 0x9F);
  EXPECT_EQ(machine_scanline, 0u);
  audio_queue_push(3420, 0, 0x28);
  EXPECT_EQ(machine_scanline, 1u);
  const auto w = drain();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].mc, 895000u);
  EXPECT_EQ(w[0].kind, 1);
  EXPECT_EQ(w[0].value, 0x42);
  EXPECT_EQ(w[1].kind, 4);
  EXPECT_EQ(w[2].value, 0x28);
}

TEST_F(AudioQueue, PopOnEmptyLeavesOutputUntouched) {
  audio_write out{0x12345678, 3, 0x77, 0xBEEF};
  EXPECT_EQ(audio_queue_pop(&out), 0);
  EXPECT_EQ(out.mc, 0x12345678u);
  EXPECT_EQ(out.kind, 3);
  EXPECT_EQ(out.value, 0x77);
  EXPECT_EQ(out.reserved, 0xBEEF);
}

TEST_F(AudioQueue, FullQueueDropsAndCountsAndStopsTalking) {
  for (u32 i = 0; i < CAPACITY; ++i) audio_queue_push(i, u8(i % 5), u8(i));
  const std::vector<u8> full = save();
  ASSERT_EQ(full.size(), 4 + 8ull * CAPACITY);

  // Push until the message limit of the process has passed, checking each
  // refused push changes nothing but the count.
  int messages = 0;
  for (int i = 0; i < 12; ++i) {
    // audio_queue_overflows counts for the whole process, so only the first nine overflows of the
    // run print a line; this loop passes that limit.
    const u64 before = audio_queue_overflows;
    testing::internal::CaptureStderr();
    audio_queue_push(7, 1, 0xEE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(audio_queue_overflows, before + 1);
    if (audio_queue_overflows <= 9) {
      EXPECT_EQ(err, "[audio-queue] OVERFLOW cap=262144 head=262143 tail=0\n");
      ++messages;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // No refused push may change the queue, so the blob must match the one saved at capacity.
  EXPECT_EQ(save(), full);

  // A batch that does not fit counts once and prints nothing.
  audio_queue_clear();
  // Two slots are left free, so the first two entries of the four-entry batch are stored and the
  // rest are refused, counting one overflow in total.
  for (u32 i = 0; i < CAPACITY - 2; ++i) audio_queue_push(i, 0, 0);
  const audio_write batch[4] = {{1, 1, 1, 0x0101}, {2, 2, 2, 0x0202}, {3, 3, 3, 0}, {4, 4, 4, 0}};
  const u64 before = audio_queue_overflows;
  testing::internal::CaptureStderr();
  audio_queue_push_batch(batch, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(audio_queue_overflows, before + 1);
  const auto w = drain();
  ASSERT_EQ(w.size(), CAPACITY);
  EXPECT_EQ(w[CAPACITY - 2].reserved, 0x0101);  // batches store whole entries
  EXPECT_EQ(w[CAPACITY - 1].mc, 2u);

  // Clearing does not make the message come back.
  audio_queue_clear();
  for (u32 i = 0; i < CAPACITY; ++i) audio_queue_push(i, 0, 0);
  testing::internal::CaptureStderr();
  audio_queue_push(0, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AudioQueue, DroppedWriteIsStillLogged) {
  for (u32 i = 0; i < CAPACITY; ++i) audio_queue_push(0, 0, 0);
  machine_frame = 4321;
  audio_write_pc = 0xFFFF;
  testing::internal::CaptureStderr();
  // Kind 4 is logged as PSG. 6840 * 3 + 5 = 20525 mc gives sl=6 (20525 / 3420), and the write is
  // logged even though the full ring refuses it.
  audio_queue_push(6840 * 3 + 5, 4, 0xAB);
  audio_write_pc = 0x01C2;
  audio_queue_push(17, 2, 0x2B);
  testing::internal::GetCapturedStderr();
  const std::string log = write_log.contents();
  EXPECT_NE(log.find("f=4321 sl=6 PSG $AB mc=20525 wf=4321 pcz=$FFFF\n"), std::string::npos);
  EXPECT_NE(log.find("f=4321 sl=0 FM  p2 $2B mc=17 wf=4321 pcz=$01C2\n"), std::string::npos);
}

TEST_F(AudioQueue, EmptySaveAndRestore) {
  EXPECT_EQ(audio_queue_save(nullptr, 0), 4u);
  u8 blob[4] = {9, 9, 9, 9};
  // A buffer smaller than the blob is refused whole, and nothing is written into it.
  EXPECT_EQ(audio_queue_save(blob, 3), 0u);  // too small: nothing written
  EXPECT_EQ(blob[0], 9);
  EXPECT_EQ(audio_queue_save(blob, 4), 4u);
  EXPECT_EQ(std::memcmp(blob, "\0\0\0\0", 4), 0);
  audio_queue_push(1, 1, 1);
  // Restoring the empty blob discards the pushed entry.
  EXPECT_EQ(audio_queue_restore(blob, 4), 1);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AudioQueue, WrappedRingSavesOldestFirstAndRestoresFromSlotZero) {
  for (u32 i = 0; i < CAPACITY - 10; ++i) audio_queue_push(0, 0, 0);
  // Popping everything moves head and tail near the end of the ring, so the next 30 pushes wrap
  // past slot zero.
  drain();  // head and tail now near the end of the ring
  for (u32 i = 0; i < 30; ++i) audio_queue_push(100 + i, u8(i % 5), u8(i));
  const u64 digest = audio_queue_digest();
  const std::vector<u8> blob = save();
  ASSERT_EQ(blob.size(), 4u + 8 * 30);
  EXPECT_EQ(blob[0], 30);
  for (u32 i = 0; i < 30; ++i) {
    const u8* e = blob.data() + 4 + 8 * i;
    EXPECT_EQ(e[0] | (e[1] << 8), int(100 + i));
    EXPECT_EQ(e[4], i % 5);
    EXPECT_EQ(e[5], i);
  }
  audio_queue_clear();
  ASSERT_EQ(audio_queue_restore(blob.data(), blob.size()), 1);
  // The digest depends on the entries and not on their slots, so it survives the move to slot
  // zero.
  EXPECT_EQ(audio_queue_digest(), digest);  // same entries, another ring position
  EXPECT_EQ(save(), blob);
  const auto w = drain();
  ASSERT_EQ(w.size(), 30u);
  EXPECT_EQ(w[29].mc, 129u);
}

TEST_F(AudioQueue, RestoreRefusesBadBlobsAndKeepsTheQueue) {
  audio_queue_push(55, 1, 0x66);
  const u64 digest = audio_queue_digest();
  auto blob_of = [](u32 count, u64 size) {
    std::vector<u8> b(size, 0);
    for (int i = 0; i < 4 && size_t(i) < size; ++i) b[i] = u8(count >> (8 * i));
    return b;
  };
  std::vector<u8> kind5 = blob_of(2, 20);
  // Offset 4 + 8 + 4 is the second entry's kind byte; 5 lies outside the kinds the other tests use
  // (0 to 4).
  kind5[4 + 8 + 4] = 5;
  const std::vector<std::vector<u8>> bad = {
      {0, 0, 0},                                                             // shorter than the count
      blob_of(1, 11),                                                        // size other than 4 + 8 * count
      blob_of(1, 13), blob_of(0, 12), blob_of(0x40000, 4 + 8ull * 0x40000),  // a count of the whole ring
      kind5,
  };
  // A null blob and every bad blob below return 0 and leave the one queued write in place, which
  // the unchanged digest confirms.
  EXPECT_EQ(audio_queue_restore(nullptr, 4), 0);
  for (const auto& b : bad) EXPECT_EQ(audio_queue_restore(b.data(), b.size()), 0) << b.size();
  EXPECT_EQ(audio_queue_digest(), digest);

  // Reserved bytes may hold anything and travel unchanged; a push into that
  // slot afterwards writes only bytes 0-5.
  std::vector<u8> ok = blob_of(1, 12);
  // Count 1, mc 0x10 and kind 4, with reserved bytes 10 and 11 holding 0xABCD little-endian.
  ok[4] = 0x10;
  ok[8] = 4;
  ok[10] = 0xCD;
  ok[11] = 0xAB;
  ASSERT_EQ(audio_queue_restore(ok.data(), ok.size()), 1);
  EXPECT_EQ(save(), ok);
  audio_write w;
  ASSERT_EQ(audio_queue_pop(&w), 1);
  EXPECT_EQ(w.reserved, 0xABCD);
  audio_queue_clear();
  // Clearing does not zero the slot, and a push writes only bytes 0 to 5, so the restored reserved
  // value is still there.
  audio_queue_push(1, 1, 1);
  ASSERT_EQ(audio_queue_pop(&w), 1);
  EXPECT_EQ(w.reserved, 0xABCD);
}

TEST_F(AudioQueue, Digest) {
  EXPECT_EQ(audio_queue_digest(), fnv(std::vector<u8>(8, 0)));
  audio_queue_push(0x01020304, 3, 0xAA);
  audio_queue_push(0x10, 4, 0x55);
  // Eight header bytes beginning with the count, then six bytes per entry (mc little-endian, kind,
  // value), with the reserved bytes left out.
  const std::vector<u8> fed = {2, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 3, 0xAA, 0x10, 0, 0, 0, 4, 0x55};
  EXPECT_EQ(audio_queue_digest(), fnv(fed));
}

}  // namespace
