// Renders two seconds of chip writes through the per-frame mixer into a
// 16-bit stereo WAV file at the FM rate (about 53,267 Hz): a PSG square tone
// from the start, an FM note keyed on at half a second and off at one and a
// half. The PSG samples are box-averaged onto the FM frames and added.
//
//   sound_render_wav [out.wav]    (default: sound_render.wav)
//
// Exits 1 when the file cannot be written or either chip stayed silent.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/machine.h"
#include "machine/machine_state.h"
#include "sound/audio_mixer.h"
#include "sound/psg.h"

namespace {

constexpr u32 kSampleRate = 53267;  // 53,693,175 / 1,008
constexpr int kFrames = 120;

// Part I register/value pairs: channel 1, algorithm 7 with one audible
// operator, A4 (block 4, F-number 0x43B).
const u8 kFmVoice[][2] = {
    // clang-format off
    {0x22, 0x00}, {0x27, 0x00}, {0x28, 0x00}, {0x30, 0x01}, {0x34, 0x01}, {0x38, 0x01},
    {0x3C, 0x01}, {0x40, 0x7F}, {0x44, 0x7F}, {0x48, 0x7F}, {0x4C, 0x08}, {0x50, 0x1F},
    {0x54, 0x1F}, {0x58, 0x1F}, {0x5C, 0x1F}, {0x60, 0x00}, {0x64, 0x00}, {0x68, 0x00},
    {0x6C, 0x04}, {0x70, 0x00}, {0x74, 0x00}, {0x78, 0x00}, {0x7C, 0x02}, {0x80, 0x0F},
    {0x84, 0x0F}, {0x88, 0x0F}, {0x8C, 0x2F}, {0xB0, 0x07}, {0xB4, 0xC0}, {0xA4, 0x24},
    {0xA0, 0x3B},
    // clang-format on
};

void fm_pair(u32& mc, u8 reg, u8 value) {
  audio_queue_push(mc, 0, reg);
  audio_queue_push(mc + 40, 1, value);
  mc += 200;
}

void put16(std::FILE* f, u16 v) {
  const u8 b[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
  std::fwrite(b, 1, 2, f);
}
void put32(std::FILE* f, u32 v) {
  put16(f, static_cast<u16>(v));
  put16(f, static_cast<u16>(v >> 16));
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "sound_render.wav";
  audio_reset();

  std::vector<i16> pcm;  // interleaved left, right
  std::vector<fm_frame> fm(AUDIO_FM_CAPACITY);
  std::vector<i16> psg(AUDIO_PSG_CAPACITY);
  int fm_peak = 0, psg_peak = 0;

  for (int frame = 0; frame < kFrames; ++frame) {
    u32 mc = 5000;
    if (frame == 0) {
      // Tone 0 at C5: 3,579,545 / (32 x 214) = 523 Hz, attenuation 4 (-8 dB).
      audio_queue_push(mc, 4, 0x80 | (214 & 0x0F));
      audio_queue_push(mc + 100, 4, static_cast<u8>(214 >> 4));
      audio_queue_push(mc + 200, 4, 0x94);
    }
    if (frame == 30) {
      for (const auto& rv : kFmVoice) fm_pair(mc, rv[0], rv[1]);
      fm_pair(mc, 0x28, 0xF0);  // key on, all four operators
    }
    if (frame == 60) audio_queue_push(400000, 4, 0x9F);  // tone off
    if (frame == 90) fm_pair(mc, 0x28, 0x00);            // key off

    u64 fm_n = 0, psg_n = 0;
    audio_render_frame(AUDIO_FRAME_MC, fm.data(), fm.size(), &fm_n, psg.data(), psg.size(), &psg_n);
    ++machine_frame;
    for (u64 i = 0; i < fm_n; ++i) {
      // The PSG samples that fall into this FM frame's span.
      const u64 lo = i * psg_n / fm_n;
      u64 hi = (i + 1) * psg_n / fm_n;
      if (hi <= lo) hi = lo + 1;
      i64 sum = 0;
      for (u64 j = lo; j < hi && j < psg_n; ++j) sum += psg[j];
      const i32 p = static_cast<i32>(sum / static_cast<i64>(hi - lo));
      psg_peak = std::max(psg_peak, std::abs(p));
      fm_peak = std::max({fm_peak, std::abs(int(fm[i].left)), std::abs(int(fm[i].right))});
      for (i32 v : {fm[i].left + p, fm[i].right + p}) {
        pcm.push_back(static_cast<i16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v));
      }
    }
  }

  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "[WAV] cannot open %s\n", path);
    return 1;
  }
  const u32 data_bytes = static_cast<u32>(pcm.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  put32(f, 36 + data_bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put32(f, 16);
  put16(f, 1);  // PCM
  put16(f, 2);  // stereo
  put32(f, kSampleRate);
  put32(f, kSampleRate * 4);
  put16(f, 4);
  put16(f, 16);
  std::fwrite("data", 1, 4, f);
  put32(f, data_bytes);
  for (i16 s : pcm) put16(f, static_cast<u16>(s));
  const bool ok = std::fclose(f) == 0;
  std::fprintf(stderr, "[WAV] %s: %zu frames at %u Hz, FM peak %d, PSG peak %d\n", path, pcm.size() / 2, kSampleRate,
               fm_peak, psg_peak);
  return ok && fm_peak > 500 && psg_peak > 500 ? 0 : 1;
}
