// fm_compare: plays register-write scripts into our FM chip and compares the
// output with reference renders.
//
// usage: fm_compare [DIR] [--write DIR2] [--lags N] [--min-exact N]
//   DIR        directory of NAME.txt scripts with NAME.wav references
//   --write    also writes our output as DIR2/NAME.wav
//   --lags     also reports the best correlation within +-N samples
//   --min-exact  also fails unless at least N cases are bit-identical
// Per case it prints the lag-0 normalised cross-correlation (mean removed) of
// each channel, the RMS level difference in dB of each channel and the
// verdict; a case passes with correlation >= 0.95 and |level| <= 1.5 dB on
// both channels. It also counts the frames that differ from the reference in
// either channel ("exact" when none does, else the count and the first such
// frame). The last line is "N passed, N failed, N bit-identical"; the exit
// status is 0 when every case passed (and enough were bit-identical).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "sound/fmkit/opnx.h"

namespace {

// One parsed write line: the frame index it applies at, the port (checked to 0–3) and the byte
// (checked to 0–255).
struct script_write {
  u32 sample;
  u32 port;
  u32 value;
};

// One case: the chip name from the header, the frame count to render and the writes in file order;
// render_with consumes the writes in that order.
struct fm_case {
  std::string chip;
  u32 samples = 0;
  std::vector<script_write> writes;
};

// Skips blank lines and lines starting with '#'. The first other line must be the header and every
// later one a write. On any failure it closes the file, sets err and returns false, so a partly
// filled c must not be used.
bool load_script(const std::string& path, fm_case& c, std::string& err) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  char line[256];
  bool header = false;
  int lineno = 0;
  while (std::fgets(line, sizeof line, f)) {
    lineno++;
    if (line[0] == '\n' || line[0] == '#' || line[0] == '\0') continue;
    if (!header) {
      char chip[32];
      unsigned n;
      // %31s stops at 31 characters, which leaves room for the terminator in chip[32].
      if (std::sscanf(line, "chip %31s samples %u", chip, &n) != 2) {
        err = path + ":1: bad header";
        std::fclose(f);
        return false;
      }
      c.chip = chip;
      c.samples = n;
      header = true;
      continue;
    }
    unsigned s, p, v;
    // %i also takes 0x-prefixed hex, so a script can write values like 0x28; the port and value
    // range checks reject the line rather than truncating it.
    if (std::sscanf(line, "%u %u %i", &s, &p, reinterpret_cast<int*>(&v)) != 3 || p > 3 || v > 255) {
      err = path + ":" + std::to_string(lineno) + ": bad write line";
      std::fclose(f);
      return false;
    }
    c.writes.push_back({s, p, v});
  }
  std::fclose(f);
  // A file holding only blank or comment lines never reaches a header, so it is rejected.
  if (!header) {
    err = path + ": empty script";
    return false;
  }
  return true;
}

// Little-endian reads. p[3] is widened to u32 before the 24-bit shift so a top byte of 0x80 or
// more does not shift into int's sign bit.
u32 rd32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 rd16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Reads the whole file and walks the RIFF chunks from offset 12. A "fmt " chunk for 16-bit stereo
// PCM must come before the "data" chunk, whose frames are then split into l and r. The sample rate
// is not checked.
bool load_wav(const std::string& path, std::vector<i16>& l, std::vector<i16>& r, std::string& err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  std::vector<u8> d;
  u8 buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + got);
  std::fclose(f);
  // The 12 bytes are "RIFF", the size and "WAVE".
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) {
    err = path + ": not a RIFF/WAVE file";
    return false;
  }
  size_t i = 12;
  bool fmt_ok = false;
  while (i + 8 <= d.size()) {
    u32 sz = rd32(&d[i + 4]);
    size_t body = i + 8;
    // A chunk size past the end of the file is cut to the bytes that remain, so a truncated data
    // chunk gives the frames present instead of reading out of bounds.
    if (sz > d.size() - body) sz = static_cast<u32>(d.size() - body);
    // Offsets into the fmt body: 0 is the format tag (1 = PCM), 2 the channel count and 14 the
    // bits per sample. A fmt chunk shorter than 16 bytes is skipped and leaves fmt_ok false.
    if (!std::memcmp(&d[i], "fmt ", 4) && sz >= 16) {
      fmt_ok = rd16(&d[body]) == 1 && rd16(&d[body + 2]) == 2 && rd16(&d[body + 14]) == 16;
    } else if (!std::memcmp(&d[i], "data", 4)) {
      if (!fmt_ok) {
        err = path + ": not 16-bit stereo PCM";
        return false;
      }
      // Four bytes per stereo frame, and a trailing partial frame is dropped: sz = 10 gives 2
      // frames.
      size_t n = sz / 4;
      l.resize(n);
      r.resize(n);
      for (size_t k = 0; k < n; k++) {
        l[k] = static_cast<i16>(rd16(&d[body + 4 * k]));
        r[k] = static_cast<i16>(rd16(&d[body + 4 * k + 2]));
      }
      return true;
    }
    // Chunks are padded to an even length, so sz = 7 puts the next chunk at body + 8.
    i = body + sz + (sz & 1);
  }
  err = path + ": no data chunk";
  return false;
}

// Writes the 44-byte canonical header followed by interleaved little-endian frames. The frame
// count comes from l, so r must be at least as long. It returns false if opening, any write or the
// close fails.
bool save_wav(const std::string& path, const std::vector<i16>& l, const std::vector<i16>& r) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  u32 n = static_cast<u32>(l.size());
  u8 h[44];
  auto w32 = [&h](int at, u32 v) {
    for (int k = 0; k < 4; k++) h[at + k] = static_cast<u8>(v >> (8 * k));
  };
  auto w16 = [&h](int at, u32 v) {
    h[at] = static_cast<u8>(v);
    h[at + 1] = static_cast<u8>(v >> 8);
  };
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts the 36 header bytes after this field plus the data: 1000 frames give
  // 4036.
  w32(4, 36 + n * 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  w32(16, 16);
  w16(20, 1);
  w16(22, 2);
  w32(24, 53267);
  // The byte rate is the sample rate times the 4-byte block of one stereo frame.
  w32(28, 53267 * 4);
  w16(32, 4);
  w16(34, 16);
  std::memcpy(h + 36, "data", 4);
  w32(40, n * 4);
  bool ok = std::fwrite(h, 1, 44, f) == 44;
  for (u32 k = 0; k < n && ok; k++) {
    // Each sample is cast to u16 before the shift, so the high byte comes from the
    // two's-complement bits.
    u8 s[4] = {static_cast<u8>(l[k]), static_cast<u8>(static_cast<u16>(l[k]) >> 8), static_cast<u8>(r[k]),
               static_cast<u8>(static_cast<u16>(r[k]) >> 8)};
    ok = std::fwrite(s, 1, 4, f) == 4;
  }
  // fclose is checked as well, since buffered writes can fail only when it flushes.
  return std::fclose(f) == 0 && ok;
}

// Saturates the chip's 32-bit frame values to the 16-bit WAV range.
i16 clamp16(i32 v) { return static_cast<i16>(std::clamp(v, -32768, 32767)); }

// Builds a fresh chip, resets it and renders one frame per script sample. Every write whose sample
// is at or before s is applied before frame s, so a write at sample 0 affects the first frame.
// Writes at or past c.samples are never applied.
template <class Chip> void render_with(const fm_case& c, std::vector<i16>& l, std::vector<i16>& r) {
  opnx::chip_interface intf;
  Chip chip(intf);
  chip.reset();
  l.assign(c.samples, 0);
  r.assign(c.samples, 0);
  size_t w = 0;
  for (u32 s = 0; s < c.samples; s++) {
    // The <= check lets several writes that share a sample all go in, in file order, before that
    // frame.
    while (w < c.writes.size() && c.writes[w].sample <= s) {
      chip.write(c.writes[w].port, static_cast<u8>(c.writes[w].value));
      w++;
    }
    opnx::frame fr;
    chip.generate(&fr, 1);
    l[s] = clamp16(fr.data[0]);
    r[s] = clamp16(fr.data[1]);
  }
}

void render(const fm_case& c, std::vector<i16>& l, std::vector<i16>& r) {
  // Only the exact string "ym3438" selects that model; any other chip name renders as a ym2612.
  if (c.chip == "ym3438") render_with<opnx::ym3438>(c, l, r);
  else render_with<opnx::ym2612>(c, l, r);
}

// Pearson correlation of a[i] with b[i + lag] over the overlap.
double correlation(const std::vector<i16>& a, const std::vector<i16>& b, long lag) {
  // The overlap keeps both indexes in range. With n = 10 and lag = 3, i runs over [0,7) and b over
  // [3,10); with lag = -3, i runs over [3,10) and b over [0,7).
  long n = static_cast<long>(std::min(a.size(), b.size()));
  long lo = std::max(0L, -lag), hi = std::min(n, n - lag);
  // Fewer than two overlapping frames, which includes |lag| >= n - 1, gives 0.
  if (hi - lo < 2) return 0.0;
  double ma = 0, mb = 0;
  for (long i = lo; i < hi; i++) {
    ma += a[i];
    mb += b[i + lag];
  }
  ma /= static_cast<double>(hi - lo);
  mb /= static_cast<double>(hi - lo);
  double sab = 0, saa = 0, sbb = 0;
  for (long i = lo; i < hi; i++) {
    double x = a[i] - ma, y = b[i + lag] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  // The flatness threshold scales with the overlap, so it means a mean squared deviation of at
  // most 1e-6. Two silent channels then count as a perfect match, and one silent against one
  // moving counts as none.
  const double eps = 1e-6 * static_cast<double>(hi - lo);
  if (saa <= eps && sbb <= eps) return 1.0;  // both flat
  if (saa <= eps || sbb <= eps) return 0.0;
  return sab / std::sqrt(saa * sbb);
}

// Compares the sums of squares over the common length in dB; a positive value means ours is
// louder. Double the amplitude gives 10*log10(4), about +6.02 dB. Silence on exactly one side
// gives ±120, which always fails the 1.5 dB limit.
double level_db(const std::vector<i16>& ours, const std::vector<i16>& ref) {
  double so = 0, sr = 0;
  for (size_t i = 0; i < ours.size() && i < ref.size(); i++) {
    so += static_cast<double>(ours[i]) * ours[i];
    sr += static_cast<double>(ref[i]) * ref[i];
  }
  if (so == 0 && sr == 0) return 0.0;
  if (so == 0 || sr == 0) return so == 0 ? -120.0 : 120.0;
  return 10.0 * std::log10(so / sr);
}

}  // namespace

// The default directory comes from GENESIS_TESTDATA_DIR when it is defined, and the last
// non-option argument overrides it. An option given as the last argument has no value, so it falls
// through to the usage error with status 2.
int main(int argc, char** argv) {
  std::string dir;
#ifdef GENESIS_TESTDATA_DIR
  dir = std::string(GENESIS_TESTDATA_DIR) + "/fm";
#endif
  std::string write_dir;
  long lags = 0;
  long min_exact = 0;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
      write_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--lags") && i + 1 < argc) {
      // strtol gives 0 for a non-numeric value, which turns the lag search off.
      lags = std::strtol(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--min-exact") && i + 1 < argc) {
      min_exact = std::strtol(argv[++i], nullptr, 10);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: fm_compare [DIR] [--write DIR] [--lags N] [--min-exact N]\n");
      return 2;
    } else {
      dir = argv[i];
    }
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      // Every NAME.txt becomes a case, and its reference is NAME.wav beside it. A file named only
      // ".txt" is skipped by the size check.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  } else {
    std::fprintf(stderr, "[fm_compare] cannot open directory %s\n", dir.c_str());
    return 2;
  }
  // readdir order is unspecified, so the names are sorted to give a stable report.
  std::sort(names.begin(), names.end());
  int passed = 0, failed = 0, identical = 0;
  for (const std::string& name : names) {
    fm_case c;
    std::string err;
    std::vector<i16> rl, rr, ol, orr;
    // Short-circuiting means the WAV is loaded only after the script parses, and err holds the
    // first failure. A load error counts as a failed case.
    if (!load_script(dir + "/" + name + ".txt", c, err) || !load_wav(dir + "/" + name + ".wav", rl, rr, err)) {
      std::printf("%-22s ERROR %s\n", name.c_str(), err.c_str());
      failed++;
      continue;
    }
    render(c, ol, orr);
    // A length mismatch is only noted here. The measures below work on the common length.
    if (rl.size() != c.samples)
      std::printf("%-22s note: reference has %zu frames, script says %u\n", name.c_str(), rl.size(), c.samples);
    double cl = correlation(ol, rl, 0), cr = correlation(orr, rr, 0);
    double dl = level_db(ol, rl), dr = level_db(orr, rr);
    bool ok = cl >= 0.95 && cr >= 0.95 && std::fabs(dl) <= 1.5 && std::fabs(dr) <= 1.5;
    size_t ndiff = 0, first = 0;
    // Differences are counted over the common prefix only. exact also needs equal lengths, so a
    // shorter but otherwise equal reference prints "diff 0 from 0".
    size_t nmin = std::min(ol.size(), rl.size());
    for (size_t k = 0; k < nmin; k++) {
      if (ol[k] != rl[k] || orr[k] != rr[k]) {
        if (!ndiff) first = k;
        ndiff++;
      }
    }
    bool exact = ndiff == 0 && ol.size() == rl.size();
    std::printf("%-22s corr L %.4f R %.4f  level L %+.2f dB R %+.2f dB  %s", name.c_str(), cl, cr, dl, dr,
                ok ? "PASS" : "FAIL");
    if (exact) std::printf("  exact");
    else std::printf("  diff %zu from %zu", ndiff, first);
    if (exact) identical++;
    // The lag search runs on the left channel only. best starts below any correlation value, and
    // the strict > keeps the most negative lag on ties.
    if (lags > 0) {
      double best = -2;
      long bl = 0;
      for (long lag = -lags; lag <= lags; lag++) {
        double v = correlation(ol, rl, lag);
        if (v > best) {
          best = v;
          bl = lag;
        }
      }
      std::printf("  best L %.4f at lag %ld", best, bl);
    }
    std::printf("\n");
    if (!write_dir.empty()) save_wav(write_dir + "/" + name + ".wav", ol, orr);
    (ok ? passed : failed)++;
  }
  std::printf("%d passed, %d failed, %d bit-identical\n", passed, failed, identical);
  if (identical < min_exact) std::printf("only %d bit-identical, %ld required\n", identical, min_exact);
  // At least one case must pass, so an empty directory exits with 1.
  return failed == 0 && passed > 0 && identical >= min_exact ? 0 : 1;
}
