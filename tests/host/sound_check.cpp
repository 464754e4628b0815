// Checks what the audio device played in a run of the program (SDL's disk
// driver writes it to a file: 16-bit stereo at 48 kHz), for
// tests/host/window_sound.sh:
//
//   sound_check SOUND.raw SILENCES FIRST_MS
//
// The sound starts after the pre-roll and then runs without a gap except
// where the player stopped it: exactly SILENCES stretches of silence (at
// least 5 ms of zeros on both channels) lie between its first and its last
// sample. Every such stretch, and the start, is entered through a fade-out
// and left through a fade-in: within the bridge's 3 ms gain ramp (144 frames)
// next to it every sample lies under the ramp's envelope scaled to the
// loudest sample of the run, a few frames wider because the quietest end of
// a fade rounds to zeros where the sound crosses zero. A cut instead leaves
// loud samples right at its edge. The first stretch lasts at most FIRST_MS
// milliseconds.
//
// Prints one line per stretch and per finding that fails; exits 1 if any
// did, 2 on bad use or an unreadable file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/types.h"

namespace {

constexpr int kRate = 48000;
constexpr int kRampFrames = 144;  // 3 ms at 48 kHz
constexpr int kSlack = 4;
constexpr size_t kMinSilence = 240;  // 5 ms

int failures = 0;

struct sound {
  std::vector<i16> s;  // interleaved left, right
  size_t frames() const { return s.size() / 2; }
  bool silent(size_t f) const { return s[2 * f] == 0 && s[2 * f + 1] == 0; }
  int level(size_t f) const { return std::max(std::abs(s[2 * f]), std::abs(s[2 * f + 1])); }
};

bool read_sound(const char* path, sound& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  u8 buf[4096];
  size_t n;
  std::vector<u8> bytes;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    out.s.push_back(static_cast<i16>(bytes[at] | bytes[at + 1] << 8));
    out.s.push_back(static_cast<i16>(bytes[at + 2] | bytes[at + 3] << 8));
  }
  return true;
}

// The largest amount by which a frame near an edge exceeds the ramp's
// envelope: `dir` -1 looks back from `edge` (a fade-out ending there), +1
// forward from it (a fade-in starting there).
double over_envelope(const sound& snd, size_t edge, int dir, double peak, size_t* worst) {
  double most = 0.0;
  for (int k = 1; k <= kRampFrames; ++k) {
    const long f = static_cast<long>(edge) + (dir < 0 ? -k : k - 1);
    if (f < 0 || static_cast<size_t>(f) >= snd.frames()) break;
    const double over = snd.level(static_cast<size_t>(f)) - (peak * (k + kSlack) / kRampFrames + 1.0);
    if (over > most) {
      most = over;
      *worst = static_cast<size_t>(f);
    }
  }
  return most;
}

void check_edge(const sound& snd, size_t edge, int dir, double peak, const char* what, double at_s) {
  size_t worst = 0;
  const double over = over_envelope(snd, edge, dir, peak, &worst);
  if (over > 0.0) {
    std::printf("[sound_check] %s at %.3f s is not faded: frame %zu (%.3f s) has level %d, %.0f above the ramp\n", what,
                at_s, worst, double(worst) / kRate, snd.level(worst), over);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sound_check SOUND.raw SILENCES FIRST_MS\n");
    return 2;
  }
  sound snd;
  if (!read_sound(argv[1], snd)) {
    std::fprintf(stderr, "sound_check: cannot read %s\n", argv[1]);
    return 2;
  }
  const long want = std::atol(argv[2]);
  const long first_ms = std::atol(argv[3]);
  int peak = 0;
  for (size_t f = 0; f < snd.frames(); ++f) peak = std::max(peak, snd.level(f));
  std::printf("[sound_check] %zu frames (%.2f s), loudest sample %d\n", snd.frames(), double(snd.frames()) / kRate,
              peak);

  size_t f = 0;
  while (f < snd.frames() && snd.silent(f)) ++f;
  if (f == snd.frames()) {
    std::printf("[sound_check] nothing was heard\n");
    return 1;
  }
  check_edge(snd, f, 1, peak, "the start", double(f) / kRate);

  long silences = 0;
  while (f < snd.frames()) {
    size_t end = f;
    while (end < snd.frames() && snd.silent(end)) ++end;
    if (end - f >= kMinSilence && end < snd.frames()) {
      const double ms = double(end - f) * 1000.0 / kRate;
      ++silences;
      std::printf("[sound_check] silence %ld at %.3f s: %.1f ms\n", silences, double(f) / kRate, ms);
      check_edge(snd, f, -1, peak, "the fade-out", double(f) / kRate);
      check_edge(snd, end, 1, peak, "the fade-in", double(end) / kRate);
      if (silences == 1 && ms > first_ms) {
        std::printf("[sound_check] the first silence lasts %.1f ms, more than %ld ms\n", ms, first_ms);
        ++failures;
      }
    }
    f = end + 1;
  }
  if (silences != want) {
    std::printf("[sound_check] %ld stretches of silence, expected %ld\n", silences, want);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
