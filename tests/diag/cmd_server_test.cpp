// The debug command server over loopback, driven the way the host frame
// loop drives it: a client in this process sends request lines, the test
// polls the server and reads the reply lines. Every wait is bounded.
#include "diag/cmd_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/exe_dir.h"
#include "diag/cmd_reply.h"
#include "diag/cmd_server_internal.h"
#include "game/adapter.h"
#include "sound/audio_out.h"
#include "tests/diag/scoped_cwd.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_adapter.h"

namespace {

// ---- Stand-in services ------------------------------------------------------------

struct service_calls {
  std::string save_path, load_path, shot_path, wav_path, dump_path;
  std::string chip, snd, z80;
  int ws = -1;
  u32 misses = 0;
};
service_calls calls;

int fake_save(const safe_file_target* t) {
  calls.save_path = t->name;
  return 1;
}
int fake_load(const safe_file_target* t) {
  calls.load_path = t->name;
  return 0;
}
i32 fake_shot(const safe_file_target* t) {
  calls.shot_path = t->name;
  return 1;
}
int fake_video_mode(const char*, i32, i32) { return 0; }
void fake_ws(int on) { calls.ws = on; }
void fake_stats(audio_delivery_stats* s) {
  s->last_fm_frames = 1;
  s->last_psg_frames = 2;
  s->total_fm_frames = 5000000000ULL;  // above 32 bits
  s->total_psg_frames = 4;
  s->total_flushes = 5;
  s->dropped_flushes = 0;
  s->turbo_dropped_flushes = 6;
  s->underrun_flushes = 7;
  s->min_queued = 0xFFFFFFFFu;
}
u32 fake_queued() { return 8; }
int fake_wav_active() { return 0; }
int fake_wav_start(const safe_file_target* t) {
  calls.wav_path = t->name;
  return std::strcmp(t->name, "bad.wav") == 0 ? 1 : 0;
}
void fake_wav_stop() {}
int fake_dump(const safe_file_target* t) {
  calls.dump_path = t->name;
  return 0;
}
void fake_chip(const char* p) { calls.chip = p; }
void fake_snd(const char* p) { calls.snd = p; }
void fake_z80(const char* p) { calls.z80 = p; }
u32 fake_evidence() { return calls.misses; }

void merge(cmd_poll_result* into, const cmd_poll_result& r) {
  into->quit |= r.quit;
  if (r.extra_frames) into->extra_frames = r.extra_frames;
  if (r.input_override) {
    into->input_override = 1;
    into->input_pad = r.input_pad;
  }
  into->input_release |= r.input_release;
}

using test_client = loopback_client;

class CmdServer : public ::testing::Test {
 protected:
  // The runner's folder and the current directory are two different
  // temporary folders, as for a runner started from a home folder.
  void SetUp() override {
    exe = test_temp::make_dir("cmd_server_exe");
    home = test_temp::make_dir("cmd_server_home");
    std::memcpy(saved_exe_dir, exe_dir, sizeof saved_exe_dir);
    exe_dir_set_from_path((exe + "/runner").c_str());
    in_home = std::make_unique<scoped_cwd>(home.c_str());
    saved_services = cmd_services;
    saved_spec = adapter_spec;
    saved_profile = adapter_profile;
    calls = service_calls{};
    cmd_services = cmd_service_table{fake_save,  fake_load,   fake_shot,       fake_video_mode, fake_ws,
                                     fake_stats, fake_queued, fake_wav_active, fake_wav_start,  fake_wav_stop,
                                     fake_dump,  fake_chip,   fake_snd,        fake_z80,        fake_evidence};
    frame_ring_capture(0);
    if (start_server) {
      cmd_server_start(0);
      port = cmd_server_port();
      ASSERT_NE(port, 0);
    }
  }
  void TearDown() override {
    for (test_client& c : clients)
      if (c.fd >= 0) close(c.fd);
    cmd_server_stop();
    cmd_services = saved_services;
    adapter_use(saved_spec, saved_profile);
    EXPECT_TRUE(std::filesystem::is_empty(home)) << "nothing lands in the current directory";
    in_home.reset();
    std::memcpy(exe_dir, saved_exe_dir, sizeof saved_exe_dir);
  }

  // The fixture owns its clients and closes them at the end.
  test_client& connect_client() {
    test_client& c = clients.emplace_back();
    c.connect_to(port);
    return c;
  }

  cmd_poll_result poll_server(int times = 1) {
    cmd_poll_result merged{};
    for (int k = 0; k < times; ++k) {
      cmd_poll_result r;
      cmd_server_poll(&r);
      merge(&merged, r);
    }
    return merged;
  }

  // Polls until `want` reply lines reached the client (at most ~2 s).
  std::vector<std::string> replies(test_client* c, size_t want, cmd_poll_result* merged = nullptr, int rounds = 1000) {
    std::vector<std::string> lines;
    std::string line;
    for (int round = 0; round < rounds && lines.size() < want; ++round) {
      const cmd_poll_result r = poll_server();
      if (merged) merge(merged, r);
      c->drain(rounds == 1 ? 0 : 2);
      while (c->take_line(&line)) lines.push_back(line);
    }
    return lines;
  }
  std::string exchange(test_client* c, const std::string& request, cmd_poll_result* merged = nullptr) {
    c->send_text(request + "\n");
    const std::vector<std::string> got = replies(c, 1, merged);
    return got.empty() ? "<no reply>" : got[0];
  }
  // Nothing arrives at the client during `polls` polls.
  bool silent(test_client* c, int polls, cmd_poll_result* merged = nullptr) {
    for (int k = 0; k < polls; ++k) {
      const cmd_poll_result r = poll_server();
      if (merged) merge(merged, r);
      c->drain(1);
    }
    return c->pending.empty();
  }

  // Whether the server closes the client within `polls` polls; what the
  // client received meanwhile goes to its pending text.
  bool dropped(test_client* c, int polls) {
    for (int k = 0; k < polls; ++k) {
      poll_server();
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 2) <= 0) continue;
      char buf[4096];
      const ssize_t r = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r > 0) c->pending.append(buf, size_t(r));
    }
    return false;
  }

  std::string exe, home;
  char saved_exe_dir[sizeof exe_dir];
  std::unique_ptr<scoped_cwd> in_home;
  bool start_server = true;
  u16 port = 0;
  std::deque<test_client> clients;
  cmd_service_table saved_services{};
  const game_spec_record* saved_spec = nullptr;
  const game_profile_record* saved_profile = nullptr;
};

TEST_F(CmdServer, PingEchoesIdAndNewestCapturedFrame) {
  test_client& c = connect_client();
  EXPECT_EQ(exchange(&c, R"({"id":5,"cmd":"ping"})"), R"({"id":5,"ok":true,"frame":0})");
  frame_ring_capture(41);
  frame_ring_capture(42);
  EXPECT_EQ(exchange(&c, R"({"cmd" : "ping", "id" : -3})"), R"({"id":-3,"ok":true,"frame":42})");
}

TEST_F(CmdServer, RequestsAndTheirReplies) {
  struct row {
    const char* request;
    const char* reply;
  };
  const row rows[] = {
      {R"({"id":1})", R"({"id":1,"ok":false,"error":"missing cmd"})"},
      {R"({"id":1,"cmd":42})", R"({"id":1,"ok":false,"error":"missing cmd"})"},
      {R"({"id":"7","cmd":"ping"})", R"({"id":0,"ok":true,"frame":0})"},
      {R"({"id":2,"cmd":"Ping"})", R"({"id":2,"ok":false,"error":"unknown command"})"},
      {R"({"id":2,"cmd":"ping","cmd":"quit"})", R"({"id":2,"ok":true,"frame":0})"},  // first occurrence
      {R"({"id":2,"c\u006dd":"ping"})", R"({"id":2,"ok":true,"frame":0})"},
      {R"({"id":3,"cmd":"run_frames","count":0})", R"({"id":3,"ok":false,"error":"count must be 1-36000"})"},
      {R"({"id":3,"cmd":"run_frames","count":36001})", R"({"id":3,"ok":false,"error":"count must be 1-36000"})"},
      {R"({"id":3,"cmd":"run_frames","count":"5"})", R"({"id":3,"ok":false,"error":"count must be 1-36000"})"},
      {R"({"id":4,"cmd":"save_state"})", R"({"id":4,"ok":true,"cmd":"save_state","path":"tcp_save.bin"})"},
      {R"({"id":4,"cmd":"save_state","path":"d\\s \"q\".bin"})",
       R"({"id":4,"ok":true,"cmd":"save_state","path":"d\\s \"q\".bin"})"},
      {R"({"id":6,"cmd":"load_state","path":"x.bin"})", R"({"id":6,"ok":false,"error":"load_state failed"})"},
      {R"({"id":7,"cmd":"screenshot"})", R"({"id":7,"ok":true,"cmd":"screenshot","path":"tcp_screenshot.png"})"},
      {R"({"id":8,"cmd":"video_configure","mode":"x","window_width":640,"window_height":480})",
       R"({"id":8,"ok":false,"error":"invalid custom video mode or window dimensions"})"},
      {R"({"id":9,"cmd":"ws_set","on":false})", R"({"id":9,"ok":true,"ws_user_on":1})"},
      {R"({"id":9,"cmd":"ws_set","on":0})", R"({"id":9,"ok":true,"ws_user_on":0})"},
      {R"({"id":10,"cmd":"audio_stats"})",
       R"({"id":10,"ok":true,"last_fm_frames":1,"last_psg_frames":2,"total_fm_frames":5000000000,)"
       R"("total_psg_frames":4,"total_flushes":5,"dropped_flushes":0,"turbo_dropped_flushes":6,)"
       R"("underrun_flushes":7,"min_queued_bytes":4294967295,"queued_bytes":8,"wav_active":0})"},
      {R"({"id":11,"cmd":"audio_wav","action":"pause"})",
       R"({"id":11,"ok":false,"error":"action must be start/stop/status"})"},
      {R"({"id":11,"cmd":"audio_wav","action":1})",
       R"j({"id":11,"ok":false,"error":"missing action (start/stop/status)"})j"},
      {R"({"id":11,"cmd":"audio_wav","action":"start","path":"bad.wav"})",
       R"({"id":11,"ok":false,"error":"cannot open wav file"})"},
      {R"({"id":11,"cmd":"audio_wav","action":"start"})", R"({"id":11,"ok":true})"},
      {R"({"id":11,"cmd":"audio_wav","action":"status"})", R"({"id":11,"ok":true,"active":0})"},
      {R"({"id":12,"cmd":"audio_delivery_dump"})", R"({"id":12,"ok":true,"path":"audio_delivery_ring.txt"})"},
      {R"({"id":13,"cmd":"snd_dump","prefix":"run1_"})",
       R"({"id":13,"ok":true,"chip_ring":"run1_chip_ring.txt","snd_ring":"run1_snd_ring.txt",)"
       R"("z80_ram":"run1_z80_ram.bin"})"},
      {R"({"id":14,"cmd":"pause"})",
       R"({"id":14,"ok":false,"error":"pause is disabled by policy; query the always-on rings )"
       R"((frame_timeseries / get_frame / rdb_*) for the window of interest. If the ring is too small, enlarge it."})"},
      {R"({"id":15,"cmd":"continue"})", R"({"id":15,"ok":true})"},
      {R"({"id":16,"cmd":"fm_state"})",
       R"j({"id":16,"ok":false,"error":"chip-state snapshot is dev/oracle-only (not on the own backend)"})j"},
      {R"({"id":16,"cmd":"psg_state"})",
       R"j({"id":16,"ok":false,"error":"chip-state snapshot is dev/oracle-only (not on the own backend)"})j"},
      {R"({"id":17,"cmd":"coverage_dump"})",
       R"({"id":17,"ok":false,"error":"coverage_dump only available in interpreter mode"})"},
      {R"({"id":18,"cmd":"get_frame","frame":3})", R"({"id":18,"ok":false,"error":"frame not in ring buffer"})"},
      {R"({"id":18,"cmd":"watch"})", R"({"id":18,"ok":false,"error":"missing addr"})"},
      {R"({"id":18,"cmd":"read_ram"})", R"({"id":18,"ok":false,"error":"missing addr"})"},
      {R"(not json)", R"j({"id":0,"ok":false,"error":"malformed JSON: request is not a JSON object (at byte 1)"})j"},
      {R"({"id":19,"cmd":"ping")",
       R"j({"id":0,"ok":false,"error":"malformed JSON: expected comma or } in object (at byte 22)"})j"},
      {R"({"id":19,"cmd":"ping"} {"id":20,"cmd":"quit"})",
       R"j({"id":0,"ok":false,"error":"malformed JSON: unexpected text after the object (at byte 24)"})j"},
      {R"({"id":19,"cmd":"p\x"})",
       R"j({"id":0,"ok":false,"error":"malformed JSON: invalid escape in string (at byte 19)"})j"},
  };
  test_client& c = connect_client();
  for (const row& r : rows) {
    cmd_poll_result merged{};
    EXPECT_EQ(exchange(&c, r.request, &merged), r.reply) << r.request;
    EXPECT_EQ(merged.quit | merged.extra_frames | merged.input_override | merged.input_release, 0u) << r.request;
  }
  // What the services were handed: unescaped paths, the defaults, the names.
  EXPECT_EQ(calls.save_path, "d\\s \"q\".bin");
  EXPECT_EQ(calls.load_path, "x.bin");
  EXPECT_EQ(calls.shot_path, "tcp_screenshot.png");
  EXPECT_EQ(calls.wav_path, "audio_capture.wav");
  EXPECT_EQ(calls.dump_path, "audio_delivery_ring.txt");
  EXPECT_EQ(calls.ws, 0);
  EXPECT_EQ(calls.chip, "run1_chip_ring.txt");
  EXPECT_EQ(calls.snd, "run1_snd_ring.txt");
  EXPECT_EQ(calls.z80, "run1_z80_ram.bin");
}

TEST_F(CmdServer, LinesAreSplitAcrossAndWithinSegments) {
  test_client& c = connect_client();
  // Two requests, an empty line and a blank CRLF line in one segment: both
  // requests are answered in that one poll, in order, and nothing else.
  c.send_text("{\"id\":1,\"cmd\":\"ping\"}\n\n \r\n{\"id\":2,\"cmd\":\"continue\"}\r\n");
  std::vector<std::string> got = replies(&c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"id":1,"ok":true,"frame":0})");
  EXPECT_EQ(got[1], R"({"id":2,"ok":true})");
  EXPECT_TRUE(silent(&c, 5));

  // A request split over segments is answered once its line feed arrives.
  c.send_text(R"({"id":3,"cm)");
  EXPECT_TRUE(silent(&c, 5));
  c.send_text(R"(d":"ping"})");
  EXPECT_TRUE(silent(&c, 5));
  c.send_text("\n");
  got = replies(&c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"id":3,"ok":true,"frame":0})");
}

TEST_F(CmdServer, OverlongLineIsRefusedAndTheServerKeepsServing) {
  test_client& c = connect_client();
  auto padded_ping = [](int id, size_t length) {
    std::string s = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\"";
    s += std::string(length - s.size() - 1, ' ');
    return s + "}";
  };
  // The longest line that fits (8,190 bytes and its line feed) is served.
  EXPECT_EQ(exchange(&c, padded_ping(1, CMD_LINE_LIMIT - 1)), R"({"id":1,"ok":true,"frame":0})");
  // One byte more is refused once; its tail up to the line feed is dropped,
  // and the next request is answered.
  c.send_text(padded_ping(2, CMD_LINE_LIMIT) + "\n" + R"({"id":3,"cmd":"ping"})" + "\n");
  std::vector<std::string> got = replies(&c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"j({"id":0,"ok":false,"error":"request line too long (limit 8190 bytes)"})j");
  EXPECT_EQ(got[1], R"({"id":3,"ok":true,"frame":0})");
  // A line of several buffers' length: one refusal, then service again.
  c.send_text(std::string(30000, 'x') + "\n" + R"({"id":4,"cmd":"ping"})" + "\n");
  got = replies(&c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"j({"id":0,"ok":false,"error":"request line too long (limit 8190 bytes)"})j");
  EXPECT_EQ(got[1], R"({"id":4,"ok":true,"frame":0})");
  EXPECT_TRUE(silent(&c, 5));
}

TEST_F(CmdServer, QuitAnswersAndAsksTheLoopToEnd) {
  test_client& c = connect_client();
  cmd_poll_result merged{};
  EXPECT_EQ(exchange(&c, R"({"id":3,"cmd":"quit"})", &merged), R"({"id":3,"ok":true})");
  EXPECT_EQ(merged.quit, 1u);

  // A quit in the same poll as a run_frames: both flags reach the loop, which
  // ends first; only the quit is answered.
  c.send_text("{\"id\":4,\"cmd\":\"run_frames\",\"count\":5}\n{\"id\":5,\"cmd\":\"quit\"}\n");
  merged = cmd_poll_result{};
  const std::vector<std::string> got = replies(&c, 1, &merged);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"id":5,"ok":true})");
  EXPECT_EQ(merged.quit, 1u);
  EXPECT_EQ(merged.extra_frames, 5u);
}

TEST_F(CmdServer, RunFramesRepliesWhenItsFramesHaveRun) {
  test_client& c = connect_client();
  c.send_text(R"({"id":7,"cmd":"run_frames","count":3})"
              "\n");
  cmd_poll_result merged{};
  EXPECT_TRUE(silent(&c, 10, &merged));  // no reply before the frames ran
  EXPECT_EQ(merged.extra_frames, 3u);
  cmd_reply_frames_run(3);
  std::vector<std::string> got = replies(&c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"id":7,"ok":true,"frames_run":3})");
  cmd_reply_frames_run(3);  // nothing pending any more
  EXPECT_TRUE(silent(&c, 5));

  // Two in one poll: the later one runs and is the one answered.
  c.send_text("{\"id\":8,\"cmd\":\"run_frames\",\"count\":2}\n{\"id\":9,\"cmd\":\"run_frames\",\"count\":36000}\n");
  merged = cmd_poll_result{};
  EXPECT_TRUE(silent(&c, 10, &merged));
  EXPECT_EQ(merged.extra_frames, 36000u);
  cmd_reply_frames_run(36000);
  got = replies(&c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"id":9,"ok":true,"frames_run":36000})");

  // A negative id runs its frames but gets no completion reply.
  c.send_text(R"({"id":-4,"cmd":"run_frames","count":1})"
              "\n");
  merged = cmd_poll_result{};
  EXPECT_TRUE(silent(&c, 10, &merged));
  EXPECT_EQ(merged.extra_frames, 1u);
  cmd_reply_frames_run(1);
  EXPECT_TRUE(silent(&c, 5));
}

TEST_F(CmdServer, SetInputOverridesAndReleasesPlayerOne) {
  struct row {
    const char* request;
    u32 override_on;
    u8 pad;
    u32 release;
  };
  const row rows[] = {
      {R"({"id":1,"cmd":"set_input","keys":"0x81"})", 1, 0x81, 0},
      {R"({"id":1,"cmd":"set_input","keys":"0X1ff"})", 1, 0xFF, 0},  // low 8 bits
      {R"({"id":1,"cmd":"set_input","keys":"0xFA"})", 1, 0xFA, 0},   // upper-case digits
      {R"({"id":1,"cmd":"set_input","keys":"4g"})", 1, 0x04, 0},     // stops at a non-digit
      {R"({"id":1,"cmd":"set_input","keys":"zz"})", 1, 0x00, 0},
      {R"({"id":1,"cmd":"set_input","keys":129})", 1, 0x81, 0},
      {R"({"id":1,"cmd":"set_input","keys":-1})", 1, 0xFF, 0},
      {R"({"id":1,"cmd":"set_input"})", 1, 0x00, 0},
      {R"({"id":1,"cmd":"set_input","keys":"release"})", 0, 0, 1},
      {R"({"id":1,"cmd":"set_input","keys":"off"})", 0, 0, 1},
  };
  test_client& c = connect_client();
  for (const row& r : rows) {
    cmd_poll_result merged{};
    EXPECT_EQ(exchange(&c, r.request, &merged), R"({"id":1,"ok":true})") << r.request;
    EXPECT_EQ(merged.input_override, r.override_on) << r.request;
    EXPECT_EQ(merged.input_pad, r.pad) << r.request;
    EXPECT_EQ(merged.input_release, r.release) << r.request;
  }
  // A set and a release in one poll: both reach the loop, which applies the
  // release last, so the override ends up off.
  c.send_text(
      "{\"id\":2,\"cmd\":\"set_input\",\"keys\":\"0x10\"}\n{\"id\":3,\"cmd\":\"set_input\",\"keys\":\"release\"}\n");
  cmd_poll_result merged{};
  EXPECT_EQ(replies(&c, 2, &merged).size(), 2u);
  EXPECT_EQ(merged.input_override, 1u);
  EXPECT_EQ(merged.input_pad, 0x10);
  EXPECT_EQ(merged.input_release, 1u);
}

TEST_F(CmdServer, SecondClientWaitsUntilTheFirstLeaves) {
  test_client& a = connect_client();
  EXPECT_EQ(exchange(&a, R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"frame":0})");

  test_client& b = connect_client();
  b.send_text(R"({"id":2,"cmd":"ping"})"
              "\n");
  EXPECT_TRUE(silent(&b, 20));  // still in the listener's backlog
  EXPECT_EQ(exchange(&a, R"({"id":3,"cmd":"ping"})"), R"({"id":3,"ok":true,"frame":0})");

  // The first client leaves with half a request in the buffer; the second
  // one is accepted with an empty buffer and its waiting request answered.
  a.send_text(R"({"id":9,"cmd":)");
  EXPECT_TRUE(silent(&a, 3));
  close(a.fd);
  a.fd = -1;
  const std::vector<std::string> got = replies(&b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"id":2,"ok":true,"frame":0})");
}

TEST_F(CmdServer, HttpRequestsAreDroppedWithEverythingTheySent) {
  // The body lines would save a state, dump VRAM beside the executable and
  // quit, were any of them run.
  const std::string body =
      "{\"id\":1,\"cmd\":\"save_state\",\"path\":\"web.bin\"}\n"
      "{\"id\":2,\"cmd\":\"dump_vram\",\"path\":\"web_vram.bin\"}\n"
      "{\"id\":3,\"cmd\":\"quit\"}\n";
  struct row {
    std::string name;
    std::vector<std::string> reads;  // sent one at a time, with polls between
  };
  std::vector<row> rows = {
      {"a web page's text/plain POST",
       {"POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:4490\r\nOrigin: http://site.example\r\n"
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body}},
      {"headers and body in separate reads", {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", body}},
      {"requests before the HTTP line in the same read", {body + "GET / HTTP/1.1\r\n"}},
      {"a request still unfinished when the HTTP line came",
       {"{\"id\":3,\"cmd\":\"qu", "it\"}\nPOST / HTTP/1.1\r\n" + body}},
      {"the version text in an unfinished line", {body + "x HTTP/1.0"}},
      {"a JSON line holding the version text", {"{\"id\":3,\"cmd\":\"quit\",\"x\":\"a HTTP/1.1\"}\n"}},
      {"a Host header alone", {"Host: 127.0.0.1\r\n" + body}},
      {"an Origin header in lower case", {"origin: null\r\n" + body}},
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "CONNECT", "TRACE"})
    rows.push_back({std::string(method) + " without a version", {std::string(method) + " /\r\n" + body}});

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    calls = service_calls{};
    test_client& web = connect_client();
    poll_server();  // accepted
    testing::internal::CaptureStderr();
    cmd_poll_result merged{};
    for (const std::string& part : r.reads) {
      web.send_text(part);
      silent(&web, 5, &merged);
    }
    const bool closed = dropped(&web, 200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(web.pending, "");  // no reply at all
    EXPECT_EQ(merged.quit | merged.extra_frames | merged.input_override | merged.input_release, 0u);
    EXPECT_EQ(calls.save_path, "");
    EXPECT_FALSE(std::filesystem::exists(exe + "/web_vram.bin"));
    const std::string line = "[cmd] HTTP request refused: client dropped, nothing it sent was run\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;  // said once
    close(web.fd);
    web.fd = -1;

    // A JSON client after it is served as before.
    test_client& tool = connect_client();
    EXPECT_EQ(exchange(&tool, R"({"id":9,"cmd":"ping"})"), R"({"id":9,"ok":true,"frame":0})");
    close(tool.fd);
    tool.fd = -1;
    poll_server(3);  // the server sees it leave
  }
}

TEST_F(CmdServer, ClientThatDoesNotReadItsRepliesIsDropped) {
  test_client& slow = connect_client();
  const int small = 4096;
  setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  poll_server();                         // accepted
  test_client& next = connect_client();  // waits in the backlog with its request
  next.send_text(R"({"id":2,"cmd":"ping"})"
                 "\n");
  // Each reply carries 4,096 bytes as 8,192 hexadecimal digits; the slow
  // client asks for far more than the reply queue and the socket buffers
  // hold together, and never reads.
  const std::string request = R"({"id":1,"cmd":"read_memory","addr":"FF0000","size":4096})"
                              "\n";
  testing::internal::CaptureStderr();
  std::vector<std::string> got;
  for (int round = 0; round < 3000 && got.empty(); ++round) {
    send(slow.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    got = replies(&next, 1, nullptr, 1);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cmd] Client is not reading its replies; disconnecting\n"), std::string::npos) << err;
  // The server gave the slow client up and went on to the next one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"id":2,"ok":true,"frame":0})");
}

// Runs `body` in a child process of another account of the machine (uid
// and gid 65534, nobody); the child exits with what `body` returns, or 4
// when it cannot change its user.
template <typename F> pid_t fork_as_nobody(F body) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
  _exit(body());
}

// A connected socket to 127.0.0.1:port, or -1. With a timeout in
// milliseconds the connect gives up after it (a full backlog drops SYNs).
int connect_port(u16 port, int timeout_ms = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_ms > 0) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for the child while the server is polled; its exit status, or -1
// when it did not end within about 6 s (it is then killed).
int wait_polling(pid_t child) {
  int status = 0;
  for (int round = 0; round < 3000; ++round) {
    cmd_poll_result r;
    cmd_server_poll(&r);
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A client run by another account of the machine, still connected when the
// server takes it: it sends a save_state and tells by its exit status what
// came back: 0 closed without a reply, 1 a reply, 2 nothing within its
// wait, 3 it could not connect.
TEST_F(CmdServer, ClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const u16 at = port;
  const pid_t child = fork_as_nobody([at] {
    const int fd = connect_port(at);
    if (fd < 0) return 3;
    const char ping[] = "{\"id\":1,\"cmd\":\"save_state\",\"path\":\"nobody.bin\"}\n";
    if (send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) < 0) return 0;  // already closed
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return 2;
    char buf[256];
    return recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0;
  });
  ASSERT_GE(child, 0);
  testing::internal::CaptureStderr();
  const int status = wait_polling(child);
  const std::string err = testing::internal::GetCapturedStderr();
  if (status == 4) GTEST_SKIP() << "cannot change to uid 65534 here";
  EXPECT_EQ(status, 0) << "the other user's client must get no reply";
  EXPECT_NE(err.find("[cmd] Client of another user (uid 65534) refused\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("[cmd] Client connected"), std::string::npos) << err;
  EXPECT_EQ(calls.save_path, "");
  // The player's own client after it is served as before.
  test_client& own = connect_client();
  EXPECT_EQ(exchange(&own, R"({"id":2,"cmd":"ping"})"), R"({"id":2,"ok":true,"frame":0})");
}

// A client that sent its request and closed before the server took it: the
// kernel keeps its end only as a closed socket, which it reports as owned by
// uid 0, so nothing shows whose it was. It is refused whoever sent it (a
// runner of root used to serve another user's save_state as root; a runner
// of another user refused the player's own client as "uid 0").
TEST_F(CmdServer, AClientThatHasAlreadyClosedIsRefusedWhoeverItWas) {
  const char request[] = "{\"id\":1,\"cmd\":\"save_state\",\"path\":\"gone.bin\"}\n";
  u16 at = port;
  auto send_and_close = [&at, &request] {
    const int fd = connect_port(at);
    if (fd < 0) return 3;
    const bool sent = send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1);
    close(fd);
    return sent ? 0 : 2;
  };
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the player's own client" : "another user's client");
    if (!own && geteuid() != 0) continue;  // only root can run a client as another user
    cmd_server_start(0);                   // a fresh listener: its first refusal has a line of its own
    at = cmd_server_port();
    int status = 0;
    if (own) {
      status = send_and_close();
    } else {
      const pid_t child = fork_as_nobody(send_and_close);
      ASSERT_GE(child, 0);
      waitpid(child, &status, 0);
      status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (status == 4) continue;
    }
    ASSERT_EQ(status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its end closes
    testing::internal::CaptureStderr();
    poll_server(20);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[cmd] Client refused: cannot tell which user it runs as (its end of the connection is "
                       "closed)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("[cmd] Client connected"), std::string::npos) << err;
    EXPECT_EQ(calls.save_path, "");
  }
}

// One connection of uid 65534 after another to the port, each sending a
// ping and waiting to be closed. 0: every one was closed unheard; 1 one got
// a reply; 2 one stayed open for a second; 3 one could not connect.
pid_t flood_as_nobody(u16 port) {
  return fork_as_nobody([port] {
    for (int k = 0; k < 300; ++k) {
      const int fd = connect_port(port, 1000);
      if (fd < 0) return 3;
      send(fd, "{\"id\":7,\"cmd\":\"ping\"}\n", 23, MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return 2;
      char buf[64];
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      close(fd);
      if (r > 0) return 1;
    }
    return 0;
  });
}

// Another user's flood of connections costs the player's client nothing:
// every one is refused at once, also while the player's client is
// connected, with one line for the whole burst; the player's client gets
// in during the flood, its pings are all answered, and a new client of the
// player's is accepted at once after the first leaves. The flood used to
// print a line per connection, and to stand in the backlog (of one) while
// the player's client was connected, before the player's next one.
TEST_F(CmdServer, AnotherUsersFloodCostsThePlayersClientNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  for (const bool connected_first : {false, true}) {
    SCOPED_TRACE(connected_first ? "the player's client connected before the flood" : "connecting during the flood");
    cmd_server_start(0);  // a fresh listener, whose first refusal has its line
    port = cmd_server_port();
    test_client* own = nullptr;
    if (connected_first) {
      own = &connect_client();
      EXPECT_EQ(exchange(own, R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"frame":0})");
    }
    const pid_t child = flood_as_nobody(port);
    ASSERT_GE(child, 0);
    testing::internal::CaptureStderr();
    int status = 0, answered = 0, asked = 0;
    std::string line;
    bool done = false;
    // A ping whenever the last one was answered, while the flood goes on
    // (a flood over before the player's client came in runs on until it has
    // had three answers).
    for (int round = 0; round < 3000 && !(done && asked >= 3 && answered == asked); ++round) {
      poll_server();
      if (own == nullptr && round == 20) {  // the flood has begun
        own = &clients.emplace_back();
        own->fd = connect_port(port, 1000);
        if (own->fd >= 0) fcntl(own->fd, F_SETFL, fcntl(own->fd, F_GETFL) | O_NONBLOCK);
      }
      if (own != nullptr && own->fd >= 0) {
        own->drain(0);
        while (own->take_line(&line)) answered += line.find("\"ok\":true") != std::string::npos ? 1 : 0;
        if (!done && answered == asked)
          own->send_text("{\"id\":" + std::to_string(10 + asked++) + ",\"cmd\":\"ping\"}\n");
      }
      if (!done) done = waitpid(child, &status, WNOHANG) == child;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    // The player's next client, after the first leaves, is served at once.
    ASSERT_NE(own, nullptr);
    ASSERT_GE(own->fd, 0) << "the player's client could not connect during the flood";
    close(own->fd);
    own->fd = -1;
    test_client next;
    next.fd = connect_port(port, 1000);
    ASSERT_GE(next.fd, 0);
    next.send_text(R"({"id":20,"cmd":"ping"})"
                   "\n");
    const std::vector<std::string> got = replies(&next, 1, nullptr, 50);
    close(next.fd);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "cannot change to uid 65534 here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "every connection of the other user is closed unheard";
    EXPECT_GE(asked, 3) << "the player's client is served all through the flood";
    EXPECT_EQ(answered, asked);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"id":20,"ok":true,"frame":0})");
    EXPECT_EQ(count_of(err, "[cmd] Client of another user (uid 65534) refused\n"), 1u) << err.substr(0, 2000);
    EXPECT_EQ(count_of(err, "refused"), 1u) << err.substr(0, 2000);
    EXPECT_EQ(calls.save_path, "");
  }
}

// What stops a run_frames: a client that has closed its end, or none; one
// that only ended its sending (as `nc -N` does) still waits for its reply.
TEST_F(CmdServer, ClientGoneTellsAClosedClientFromOneThatStillReads) {
  EXPECT_EQ(cmd_server_client_gone(), 1) << "no client";
  test_client& c = connect_client();
  EXPECT_EQ(exchange(&c, R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"frame":0})");
  EXPECT_EQ(cmd_server_client_gone(), 0);
  ASSERT_EQ(shutdown(c.fd, SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cmd_server_client_gone(), 0) << "it still reads";
  close(c.fd);
  c.fd = -1;
  int gone = 0;
  for (int k = 0; k < 100 && !gone; ++k) {  // the socket table is asked every 100 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = cmd_server_client_gone();
  }
  EXPECT_EQ(gone, 1);
}

void adapter_ping(u32 id, const char* line) {
  char reply[128];
  std::snprintf(reply, sizeof reply, "{\"id\":%u,\"ok\":true,\"adapter\":%d}", id,
                std::strstr(line, "ping") != nullptr);
  cmd_send_line(reply);
}

TEST_F(CmdServer, AdapterCommandsComeFirst) {
  static const adapter_debug_command table[] = {{"ping", adapter_ping}};
  static game_spec_record spec;
  spec = test_game_spec;
  spec.debug_commands = table;
  spec.debug_command_count = 1;
  adapter_use(&spec, adapter_profile);
  test_client& c = connect_client();
  EXPECT_EQ(exchange(&c, R"({"id":4,"cmd":"ping"})"), R"({"id":4,"ok":true,"adapter":1})");
  EXPECT_EQ(exchange(&c, R"({"id":5,"cmd":"continue"})"), R"({"id":5,"ok":true})");
  spec.debug_command_count = 0;  // a count of 0 means no table
  EXPECT_EQ(exchange(&c, R"({"id":6,"cmd":"ping"})"), R"({"id":6,"ok":true,"frame":0})");
}

TEST_F(CmdServer, StopClosesTheListenerAndReportsMisses) {
  calls.misses = 3;
  testing::internal::CaptureStderr();
  cmd_server_stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cmd] 3 unique dispatch misses (this build, all sessions) in dispatch_misses.toml\n"
                     "[cmd] Shutdown\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(cmd_server_port(), 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  calls.misses = 0;
}

// The judging's clocks in the test below: each look at the thread's CPU
// time finds it JUDGEMENT_NS further on, so that one connection judged
// costs exactly that (and each poll's first look as much); the frames
// between polls are added by hand.
constexpr i64 JUDGEMENT_NS = 30000;
i64 fake_cpu_ns = 0, fake_wall_ns = 0;
i64 fake_cpu_clock() {
  fake_cpu_ns += JUDGEMENT_NS;
  fake_wall_ns += JUDGEMENT_NS;
  return fake_cpu_ns - JUDGEMENT_NS;
}
i64 fake_wall_clock() { return fake_wall_ns; }

// Another user's connections waiting in the backlog are judged a few at a
// time, as far as a share of the time since the previous poll pays for (a
// 64th of the thread's CPU time and a 32nd of its idle time), the rest left
// queued for the next polls, so a flood cannot take the frame's time (a
// poll used to judge up to 256, one socket-table query each, and cut the
// frame rate to a seventh). The player's client behind them is served once
// its turn comes.
TEST_F(CmdServer, AFloodIsJudgedAFewConnectionsAPoll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
  constexpr int FLOOD = 120;
  cmd_server_start(0);
  port = cmd_server_port();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const u16 at = port;
  // FLOOD connections of uid 65534, all in the backlog before it says so;
  // it exits with how many of them the server closed.
  const pid_t child = fork_as_nobody([at, &ready] {
    std::vector<int> fds;
    for (int k = 0; k < FLOOD; ++k) fds.push_back(connect_port(at, 1000));
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 99;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int closed = 0;
    for (int fd : fds) {
      char buf[8];
      closed += fd >= 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0 ? 1 : 0;
    }
    return closed;
  });
  ASSERT_GE(child, 0);
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) {
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) GTEST_SKIP() << "cannot change to uid 65534 here";
    FAIL() << "the flood did not get its connections in";
  }
  close(ready[0]);
  test_client& own = clients.emplace_back();
  own.fd = connect_port(port, 1000);
  ASSERT_GE(own.fd, 0);
  fcntl(own.fd, F_SETFL, fcntl(own.fd, F_GETFL) | O_NONBLOCK);
  own.send_text("{\"id\":3,\"cmd\":\"ping\"}\n");

  testing::internal::CaptureStderr();
  const cmd_server_internal_state was = cmd_server_internal;
  cmd_server_internal.cpu_clock = fake_cpu_clock;
  cmd_server_internal.wall_clock = fake_wall_clock;
  // One poll after a frame of `cpu_ns` of work and `idle_ns` of waiting:
  // how many connections it judged.
  const auto poll_after = [this](i64 cpu_ns, i64 idle_ns) {
    fake_cpu_ns += cpu_ns;
    fake_wall_ns += cpu_ns + idle_ns;
    poll_server();
    return cmd_server_internal.judged_last_poll;
  };
  std::vector<u32> judged;
  // Without a share of the frame's work to spend, one connection a poll.
  cmd_server_internal.judge_share = 0;
  for (int k = 0; k < 3; ++k) judged.push_back(poll_after(16000000, 0));
  cmd_server_internal.judge_share = 32;
  // A frame of 8 ms, no idle time: 125 us, too little for a batch (the
  // first judgement after a frame's work costs several times what the next
  // ones do), so it is saved for the next poll; with a frame of 16 ms more,
  // 376 us: thirteen of 30 us, the last one overdrawn.
  judged.push_back(poll_after(8000000, 0));
  judged.push_back(poll_after(16000000, 0));
  // A frame of 1 ms with 15 ms waited: 16 + 469 us, less the 14 us
  // overdrawn: sixteen.
  judged.push_back(poll_after(1000000, 15000000));
  // However long the wait, no more than 2 ms saved up, 67 judgements: the
  // poll's most, 64.
  judged.push_back(poll_after(1000000, 1000000000));
  EXPECT_EQ(judged, (std::vector<u32>{1, 1, 1, 0, 13, 16, 64}));

  // The player's client, behind the flood's last 24, gets its turn and its
  // answer.
  std::string line;
  bool answered = false;
  for (int round = 0; round < 500 && !answered; ++round) {
    poll_after(1000000, 15000000);
    own.drain(0);
    answered = own.take_line(&line);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cmd_server_internal = was;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answered);
  EXPECT_EQ(line, R"({"id":3,"ok":true,"frame":0})");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), FLOOD) << "every connection of the other user is closed";
  EXPECT_EQ(count_of(err, "[cmd] Client of another user (uid 65534) refused\n"), 1u) << err.substr(0, 2000);
}

class CmdServerOff : public CmdServer {
 protected:
  CmdServerOff() { start_server = false; }
};

TEST_F(CmdServerOff, FailedStartLeavesTheServerOff) {
  cmd_poll_result r;
  std::memset(&r, 0xAA, sizeof r);
  cmd_server_poll(&r);  // never started
  EXPECT_EQ(r.quit | r.extra_frames | r.input_override | r.input_pad | r.input_release, 0u);

  // A port taken by another listener.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);

  testing::internal::CaptureStderr();
  cmd_server_start(taken);
  cmd_server_start(70000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cmd] Failed to bind port " + std::to_string(taken) + ": Address already in use\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[cmd] Failed to bind port 70000: not a port number (0 to 65535)\n"), std::string::npos) << err;
  EXPECT_EQ(cmd_server_port(), 0);
  std::memset(&r, 0xAA, sizeof r);
  cmd_server_poll(&r);
  EXPECT_EQ(r.quit | r.extra_frames | r.input_override | r.input_pad | r.input_release, 0u);
  close(other);
}

// Without the kernel's socket table the server cannot tell any client's
// user and refuses them all, the player's own too: the line that starts it
// says so, once (it used to start as if all were well).
TEST_F(CmdServerOff, WithoutTheSocketTableTheStartSaysEveryClientWillBeRefused) {
  testing::internal::CaptureStderr();
  cmd_server_start(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[cmd] Listening on 127.0.0.1:" + std::to_string(cmd_server_port()) + "\n");
  cmd_server_stop();

  const int was = cmd_server_internal.diag_protocol;
  cmd_server_internal.diag_protocol = 30;  // no such netlink family
  testing::internal::CaptureStderr();
  cmd_server_start(0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[cmd] Listening on 127.0.0.1:" + std::to_string(cmd_server_port()) +
                     ", but the kernel's socket table cannot be asked (Protocol not supported), so every client will "
                     "be refused, the player's own too\n");
  cmd_server_stop();
  cmd_server_internal.diag_protocol = was;
}

}  // namespace
