// Debug command server: the listener and its one client, request lines
// (a client whose request looks like HTTP is dropped unheard) and the
// dispatch of the built-in commands. Replies go through diag/cmd_reply.
//
// Everything runs on the main thread between emulated frames. The sockets
// are non-blocking, so a poll never waits: it accepts the connections its
// budget (below) pays for, makes one receive, then handles every complete
// line in the receive buffer.
//
// Only a client of the program's own user is served: any other account on
// the machine could otherwise save states, write memory and write files in
// the player's folder as the player. A TCP peer carries no credentials of
// its own (SO_PEERCRED answers only for local sockets), so its owner is
// looked up in the kernel's socket table by the connection's addresses,
// right after the accept and before any byte of it is read, and a client
// is served only when that answer shows the player's user: one that cannot
// be told is refused. Connections waiting in the backlog are judged at
// each poll, also while a client is connected, so that another user's
// connections are refused and never stand before the player's for long;
// the judging is paid from a share of the time between polls (a 64th of
// the thread's CPU time and a 32nd of its idle time), so that a flood of
// them cannot take the frame's time (the rest wait in the backlog for the
// next polls).
#include "diag/cmd_server.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/glue_miss.h"
#include "diag/cmd_json.h"
#include "diag/cmd_path.h"
#include "diag/cmd_reply.h"
#include "diag/cmd_server_internal.h"
#include "diag/frame_ring.h"
#include "diag/views.h"
#include "diag/watch.h"
#include "game/adapter.h"
#include "machine/machine_save.h"
#include "persist/state_file.h"
#include "sound/audio_out.h"

namespace {

// Connections the listener queues before the kernel drops new ones: room
// for the player's connection behind a burst of someone else's (the system
// may hold it to less).
constexpr int CMD_LISTEN_BACKLOG = 4096;
// The most connections one poll judges, however cheap they come.
constexpr u32 CMD_JUDGED_PER_POLL_MAX = 64;
// The most judging time a poll may save up for the next ones (nanoseconds
// of thread CPU time), and the most it may owe them.
constexpr i64 CMD_JUDGE_CREDIT_MAX_NS = 2000000;
// The credit a batch of judging waits for.
constexpr i64 CMD_JUDGE_BATCH_NS = 250000;
// Refusals less than this far apart are one burst, reported in one line.
constexpr i64 CMD_REFUSAL_BURST_GAP_MS = 2000;

struct cmd_server_record {
  int listen_fd;
  int client_fd;
  int waiting_fd;            // the next client of the player's user, accepted and judged, nothing of it read yet
  int diag_fd;               // the socket the kernel's socket table is asked through (-1: none)
  u32 diag_seq;              // the number of the last question asked through it
  i64 judge_credit_ns;       // thread CPU time the next judgements may take (negative: owed)
  i64 judged_until_ns;       // thread CPU time at the end of the last poll's judging (-1: none yet)
  i64 judged_until_wall_ns;  // the monotonic clock then
  bool queue_left;           // whether the last judging stopped with connections still in the backlog
  u16 port;
  char recv[CMD_RECV_BUFFER];  // received, not yet handled; NUL-terminated
  u32 fill;                    // 0 .. CMD_LINE_LIMIT
  u32 discarding;              // 1 while the rest of an overlong line is dropped
  i32 pending_run_id;          // -1: no run_frames request waits (any negative id: none)
  i64 last_refusal_ms;         // when the last connection was refused (-1: none yet)
  i64 gone_asked_ms;           // when the socket table last said whether the client's end is closed (-1: not yet)
  u32 gone_answer;             // what it said: 1 closed
};

cmd_server_record server = {-1, -1, -1, -1, 0, 0, -1, 0, false, 0, {}, 0, 0, -1, -1, -1, 0};

i64 monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return i64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

i64 thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return i64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

i64 monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return i64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void close_client() {
  if (server.client_fd >= 0) close(server.client_fd);
  server.client_fd = -1;
  server.fill = 0;
  server.recv[0] = '\0';
  server.discarding = 0;
  server.gone_asked_ms = -1;
  cmd_reply_detach();
}

bool blank_line(const char* s, u32 len) {
  for (u32 k = 0; k < len; ++k)
    if (s[k] != ' ' && s[k] != '\t' && s[k] != '\r') return false;
  return true;
}

// Drops received bytes up to and including the line feed that ends an
// overlong line.
void drop_through_line_feed() {
  const char* lf = static_cast<const char*>(std::memchr(server.recv, '\n', server.fill));
  if (lf == nullptr) {
    server.fill = 0;
  } else {
    const u32 rest = server.fill - static_cast<u32>(lf + 1 - server.recv);
    std::memmove(server.recv, lf + 1, rest);
    server.fill = rest;
    server.discarding = 0;
  }
  server.recv[server.fill] = '\0';
}

// The socket states in which the peer's end still belongs to an open socket
// of its process (the others are a listener, a connection not yet set up,
// or one that has closed, which the kernel keeps without its owner).
bool peer_state_open(u8 state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING: return true;
    default: return false;
  }
}

// Opens the socket the kernel's socket table is asked through; null, or
// why it cannot be (for the line that starts the server).
const char* open_socket_table(char* why, size_t size) {
  server.diag_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, cmd_server_internal.diag_protocol);
  if (server.diag_fd < 0) {
    std::snprintf(why, size, "the kernel's socket table cannot be asked (%s)", std::strerror(errno));
    return why;
  }
  const timeval wait{0, 200000};  // the kernel answers at once; never hang a frame on it
  setsockopt(server.diag_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return nullptr;
}

// Asks the socket table for the TCP socket whose source is `src` and whose
// destination is `dst` (a listener answers for a lookup of its address
// that misses); true with the answer in *out when one came for exactly
// that source, else *why says what went wrong.
bool ask_socket_table(const sockaddr_in& src, const sockaddr_in& dst, inet_diag_msg* out, const char** why) {
  *why = "the kernel's socket table cannot be asked";
  if (server.diag_fd < 0) return false;
  // An answer that came too late for an earlier question is no answer to this one.
  alignas(nlmsghdr) char answer[1024];
  while (recv(server.diag_fd, answer, sizeof answer, MSG_DONTWAIT) > 0) {
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++server.diag_seq;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = src.sin_port;
  ask.request.id.idiag_dport = dst.sin_port;
  ask.request.id.idiag_src[0] = src.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = dst.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  *why = "the kernel's socket table has no answer for it";
  if (sendto(server.diag_fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof ask))
    return false;
  sockaddr_nl from{};
  socklen_t from_len = sizeof from;
  const ssize_t got = recvfrom(server.diag_fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (got < ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg))) || from.nl_pid != 0 || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_seq != ask.header.nlmsg_seq || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
      h->nlmsg_len > u32(got))
    return false;
  std::memcpy(out, NLMSG_DATA(h), sizeof *out);
  if (out->idiag_family != AF_INET || out->id.idiag_sport != src.sin_port ||
      out->id.idiag_src[0] != src.sin_addr.s_addr) {
    *why = "the kernel's socket table answered for another socket";
    return false;
  }
  return true;
}

// Whether the socket table answers for the listener itself, as it must for
// the peer check to tell any client's user; null, or why not.
const char* check_socket_table(int listen_fd, char* why, size_t size) {
  if (open_socket_table(why, size) != nullptr) return why;
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return nullptr;
  sockaddr_in elsewhere = mine;
  elsewhere.sin_port = htons(1);
  inet_diag_msg m{};
  const char* failed = nullptr;
  if (!ask_socket_table(mine, elsewhere, &m, &failed) || m.idiag_state != TCP_LISTEN) {
    std::snprintf(why, size, "the kernel's socket table does not answer for the server's own socket");
    return why;
  }
  return nullptr;
}

// The user that owns the other end of the accepted connection `fd` (whose
// peer is `theirs`, this end `mine`), asked of the kernel's socket table by
// the connection's four addresses. Null with *uid set, else why it cannot
// be told. The answer counts only when it is for exactly that socket and
// the socket is still open in its process: the table keeps a socket that
// has closed (TIME_WAIT, an orphaned FIN_WAIT2) with uid 0 and no inode,
// which shows nothing of whose it was, and a lookup that misses may answer
// for a listener on the peer's port.
const char* peer_user_of(const sockaddr_in& theirs, const sockaddr_in& mine, u32* uid) {
  if (theirs.sin_family != AF_INET || mine.sin_family != AF_INET) return "the connection has no addresses";
  // The peer's own socket: its source is the peer, its destination us.
  inet_diag_msg m{};
  const char* why = nullptr;
  if (!ask_socket_table(theirs, mine, &m, &why)) return why;
  if (m.id.idiag_dport != mine.sin_port || m.id.idiag_dst[0] != mine.sin_addr.s_addr)
    return "the kernel's socket table answered for another socket";
  if (!peer_state_open(m.idiag_state) || m.idiag_inode == 0) return "its end of the connection is closed";
  *uid = m.idiag_uid;
  return nullptr;
}

const char* peer_user(int fd, u32* uid) {
  sockaddr_in mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return "the connection has no addresses";
  return peer_user_of(theirs, mine, uid);
}

// Whether the accepted client (its peer `theirs`) runs as the program's own
// user. A refusal is said in one line per burst of refusals: a flood of
// connections must not flood the output too.
bool client_of_own_user(int fd, const sockaddr_in& theirs) {
  u32 uid = 0;
  sockaddr_in mine{};
  socklen_t mine_len = sizeof mine;
  const char* why = getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0
                        ? peer_user_of(theirs, mine, &uid)
                        : "the connection has no addresses";
  if (why == nullptr && uid == static_cast<u32>(geteuid())) return true;
  const i64 now = monotonic_ms();
  const bool new_burst = server.last_refusal_ms < 0 || now - server.last_refusal_ms >= CMD_REFUSAL_BURST_GAP_MS;
  server.last_refusal_ms = now;
  if (!new_burst) return false;
  if (why != nullptr) std::fprintf(stderr, "[cmd] Client refused: cannot tell which user it runs as (%s)\n", why);
  else std::fprintf(stderr, "[cmd] Client of another user (uid %u) refused\n", uid);
  return false;
}

// Takes connections waiting in the listener's backlog, each judged as it
// is accepted: a client of the player's user becomes the waiting one (the
// backlog's rest then waits behind it), any other is closed at once,
// unheard. The judging a poll may do is paid from a credit that grows by a
// 64th of the thread's CPU time and a 32nd of its idle time since the
// previous poll: a frame's work is hardly slowed, and a paced frame's wait
// pays for most of it. A connection that finds the backlog empty is judged
// at once, at the credit's expense; while connections queue, they are
// judged in batches once the credit has grown, since one connection judged
// alone after a frame's work costs several times what each of a batch does
// (the socket code has gone cold).
void accept_waiting() {
  const i64 cpu = cmd_server_internal.cpu_clock(), wall = cmd_server_internal.wall_clock();
  const u32 share = cmd_server_internal.judge_share;
  if (share != 0 && server.judged_until_ns >= 0) {
    const i64 worked = cpu - server.judged_until_ns;
    const i64 idle = wall - server.judged_until_wall_ns - worked;
    server.judge_credit_ns += worked / (2 * i64(share)) + (idle > 0 ? idle / share : 0);
  }
  if (server.judge_credit_ns > CMD_JUDGE_CREDIT_MAX_NS) server.judge_credit_ns = CMD_JUDGE_CREDIT_MAX_NS;
  const bool batch = share == 0 || !server.queue_left || server.judge_credit_ns >= CMD_JUDGE_BATCH_NS;
  u32 judged = 0;
  i64 at = cpu;
  bool queue_left = batch;
  while (batch && server.waiting_fd < 0) {
    if (judged == CMD_JUDGED_PER_POLL_MAX || (share == 0 ? judged == 1 : judged > 0 && server.judge_credit_ns <= 0))
      break;
    sockaddr_in theirs{};
    socklen_t theirs_len = sizeof theirs;
    const int fd =
        accept4(server.listen_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      queue_left = false;
      break;
    }
    ++judged;
    if (client_of_own_user(fd, theirs)) server.waiting_fd = fd;
    else close(fd);
    const i64 now = cmd_server_internal.cpu_clock();
    if (share != 0) server.judge_credit_ns -= now - at;
    at = now;
  }
  // Behind a waiting client of the player's the backlog is not looked at;
  // a connection there finds the backlog empty as far as this can tell.
  if (server.waiting_fd >= 0) queue_left = false;
  if (!batch) queue_left = true;
  server.queue_left = queue_left;
  if (server.judge_credit_ns < -CMD_JUDGE_CREDIT_MAX_NS) server.judge_credit_ns = -CMD_JUDGE_CREDIT_MAX_NS;
  server.judged_until_ns = at;
  server.judged_until_wall_ns = cmd_server_internal.wall_clock();
  cmd_server_internal.judged_last_poll = judged;
}

// HTTP method words a browser or other web client starts its request with.
const char* const http_methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "CONNECT", "TRACE"};

bool starts_with_nocase(const char* s, u32 len, const char* word) {
  const u32 n = static_cast<u32>(std::strlen(word));
  return len >= n && strncasecmp(s, word, n) == 0;
}

// A line (or the start of one) that only an HTTP client sends: a method
// word and a space, " HTTP/1." anywhere, or a Host or Origin header. With
// mid_line the text continues a line whose start was dropped, so only the
// version text can tell.
bool looks_like_http(const char* s, u32 len, bool mid_line) {
  if (memmem(s, len, " HTTP/1.", 8) != nullptr) return true;
  if (mid_line) return false;
  for (const char* method : http_methods) {
    const u32 n = static_cast<u32>(std::strlen(method));
    if (len > n && std::memcmp(s, method, n) == 0 && s[n] == ' ') return true;
  }
  return starts_with_nocase(s, len, "Host:") || starts_with_nocase(s, len, "Origin:");
}

// Whether any line in the receive buffer, the unfinished last one included,
// looks like HTTP.
bool buffer_holds_http() {
  u32 at = 0;
  bool mid_line = server.discarding != 0;
  while (at < server.fill) {
    const char* line = server.recv + at;
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', server.fill - at));
    const u32 len = lf != nullptr ? static_cast<u32>(lf - line) : server.fill - at;
    if (looks_like_http(line, len, mid_line)) return true;
    mid_line = false;
    at += len + 1;
  }
  return false;
}

void merge_result(cmd_poll_result* into, const cmd_poll_result& r) {
  if (r.quit) into->quit = 1;
  if (r.extra_frames > 0) into->extra_frames = r.extra_frames;  // a later request replaces
  if (r.input_override) {
    into->input_override = 1;
    into->input_pad = r.input_pad;
  }
  if (r.input_release) into->input_release = 1;
}

// ---- Commands -------------------------------------------------------------------

struct cmd_request {
  const cmd_json_doc* doc;
  const char* line;
  i32 id;
  u32 last_frame;
};

using cmd_handler = void (*)(const cmd_request* rq, cmd_poll_result* result);

void cmd_pause(const cmd_request* rq, cmd_poll_result*) {
  cmd_reply_error(rq->id,
                  "pause is disabled by policy; query the always-on rings (frame_timeseries / get_frame / rdb_*) "
                  "for the window of interest. If the ring is too small, enlarge it.");
}

void cmd_continue(const cmd_request* rq, cmd_poll_result*) { cmd_reply_ok(rq->id); }

void cmd_ping(const cmd_request* rq, cmd_poll_result*) {
  char reply[96];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"frame\":%u}", rq->id, rq->last_frame);
  cmd_send_line(reply);
}

void cmd_quit(const cmd_request* rq, cmd_poll_result* result) {
  cmd_reply_ok(rq->id);
  result->quit = 1;
}

void cmd_run_frames(const cmd_request* rq, cmd_poll_result* result) {
  const i32 count = cmd_json_find_int(rq->doc, "count", 0);
  if (count < 1 || count > 36000) {
    cmd_reply_error(rq->id, "count must be 1-36000");
    return;
  }
  result->extra_frames = static_cast<u32>(count);
  server.pending_run_id = rq->id;  // answered by cmd_reply_frames_run
}

void cmd_set_input(const cmd_request* rq, cmd_poll_result* result) {
  char keys[32];
  if (cmd_json_find_string(rq->doc, "keys", keys, sizeof keys) != nullptr) {
    if (std::strcmp(keys, "off") == 0 || std::strcmp(keys, "release") == 0) {
      result->input_release = 1;
    } else {
      const char* p = keys;
      if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
      u32 v = 0;
      for (;; ++p) {
        const char ch = *p;
        u32 d;
        if (ch >= '0' && ch <= '9') d = u32(ch - '0');
        else if (ch >= 'a' && ch <= 'f') d = u32(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') d = u32(ch - 'A' + 10);
        else break;
        v = ((v << 4) | d) & 0xFF;  // only the low 8 bits count
      }
      result->input_override = 1;
      result->input_pad = static_cast<u8>(v);
    }
  } else {
    result->input_override = 1;
    result->input_pad = static_cast<u8>(static_cast<u32>(cmd_json_find_int(rq->doc, "keys", 0)) & 0xFF);
  }
  cmd_reply_ok(rq->id);
}

// The longest file name the file commands and the WAV capture take; the
// delivery dump takes 259.
constexpr u32 CMD_PATH_LIMIT = 255;

// The request's file, by the name rules and then opened confined to the
// folder of `base` (the executable's for states and screenshots, the
// current directory for the audio dump and the WAV capture); null with
// `target` open (the caller closes it), else the refusal text. `name`
// receives the name as the client gave it.
const char* take_file(const cmd_request* rq, cmd_path_base base, const char* fallback, u32 limit, cmd_path_use use,
                      char* name, safe_file_target* target) {
  const char* refusal = cmd_path_read(rq->doc, fallback, limit, base, name);
  return refusal != nullptr ? refusal : cmd_path_open_in(base, name, use, 0, target);
}

void file_command(const cmd_request* rq, const char* name, const char* fallback, cmd_path_use use,
                  int (*service)(const safe_file_target*)) {
  char path[CMD_PATH_LIMIT + 1];
  safe_file_target target;
  const char* refusal = take_file(rq, CMD_PATH_EXE_DIR, fallback, CMD_PATH_LIMIT, use, path, &target);
  if (refusal != nullptr) return cmd_reply_error(rq->id, refusal);
  const int ok = service(&target);
  safe_file_close(&target);
  cmd_reply_path_result(rq->id, name, path, ok != 0);
}

int screenshot_service(const safe_file_target* t) { return cmd_services.screenshot_write_target(t) != 0; }
int save_service(const safe_file_target* t) { return cmd_services.state_save_target(t); }
int load_service(const safe_file_target* t) { return cmd_services.state_load_target(t); }

void cmd_save_state(const cmd_request* rq, cmd_poll_result*) {
  file_command(rq, "save_state", "tcp_save.bin", CMD_PATH_WRITE_STATE, save_service);
}
void cmd_load_state(const cmd_request* rq, cmd_poll_result*) {
  file_command(rq, "load_state", "tcp_save.bin", CMD_PATH_READ, load_service);
}
void cmd_screenshot(const cmd_request* rq, cmd_poll_result*) {
  file_command(rq, "screenshot", "tcp_screenshot.png", CMD_PATH_WRITE_PNG, screenshot_service);
}

void cmd_video_configure(const cmd_request* rq, cmd_poll_result*) {
  char mode[64];
  if (cmd_json_find_string(rq->doc, "mode", mode, sizeof mode) == nullptr) mode[0] = '\0';
  const i32 width = cmd_json_find_int(rq->doc, "window_width", 0);
  const i32 height = cmd_json_find_int(rq->doc, "window_height", 0);
  if (cmd_services.video_debug_set_mode(mode, width, height) == 1) cmd_reply_ok(rq->id);
  else cmd_reply_error(rq->id, "invalid custom video mode or window dimensions");
}

void cmd_ws_set(const cmd_request* rq, cmd_poll_result*) {
  const int on = cmd_json_find_int(rq->doc, "on", 1) != 0 ? 1 : 0;
  cmd_services.video_set_widescreen_request(on);
  char reply[96];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"ws_user_on\":%d}", rq->id, on);
  cmd_send_line(reply);
}

void cmd_audio_stats(const cmd_request* rq, cmd_poll_result*) {
  audio_delivery_stats s;
  std::memset(&s, 0, sizeof s);
  cmd_services.audio_get_delivery_stats(&s);
  const u32 queued = cmd_services.audio_queued_bytes();
  const int wav = cmd_services.audio_wav_active();
  char reply[512];
  std::snprintf(reply, sizeof reply,
                "{\"id\":%d,\"ok\":true,\"last_fm_frames\":%" PRIu64 ",\"last_psg_frames\":%" PRIu64
                ",\"total_fm_frames\":%" PRIu64 ",\"total_psg_frames\":%" PRIu64
                ",\"total_flushes\":%u,\"dropped_flushes\":%u,\"turbo_dropped_flushes\":%u,\"underrun_flushes\":%u,"
                "\"min_queued_bytes\":%u,\"queued_bytes\":%u,\"wav_active\":%d}",
                rq->id, s.last_fm_frames, s.last_psg_frames, s.total_fm_frames, s.total_psg_frames, s.total_flushes,
                s.dropped_flushes, s.turbo_dropped_flushes, s.underrun_flushes, s.min_queued, queued, wav);
  cmd_send_line(reply);
}

void cmd_audio_delivery_dump(const cmd_request* rq, cmd_poll_result*) {
  char path[260];
  safe_file_target target;
  const char* refusal =
      take_file(rq, CMD_PATH_CURRENT_DIR, "audio_delivery_ring.txt", 259, CMD_PATH_WRITE_DELIVERY, path, &target);
  if (refusal != nullptr) return cmd_reply_error(rq->id, refusal);
  const int result = cmd_services.audio_dump_delivery_rings_target(&target);
  safe_file_close(&target);
  if (result != 0) return cmd_reply_error(rq->id, "cannot open dump file");
  char escaped[600];
  cmd_json_escape(escaped, 590, path);
  char reply[700];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"path\":\"%s\"}", rq->id, escaped);
  cmd_send_line(reply);
}

void cmd_audio_wav(const cmd_request* rq, cmd_poll_result*) {
  char action[32];
  if (cmd_json_find_string(rq->doc, "action", action, sizeof action) == nullptr) {
    cmd_reply_error(rq->id, "missing action (start/stop/status)");
    return;
  }
  if (std::strcmp(action, "start") == 0) {
    char path[CMD_PATH_LIMIT + 1];
    safe_file_target target;
    const char* refusal =
        take_file(rq, CMD_PATH_CURRENT_DIR, "audio_capture.wav", CMD_PATH_LIMIT, CMD_PATH_WRITE_WAV, path, &target);
    if (refusal != nullptr) return cmd_reply_error(rq->id, refusal);
    const int result = cmd_services.audio_wav_start_target(&target);
    safe_file_close(&target);  // the capture keeps its own descriptor
    if (result != 0) cmd_reply_error(rq->id, "cannot open wav file");
    else cmd_reply_ok(rq->id);
  } else if (std::strcmp(action, "stop") == 0) {
    cmd_services.audio_wav_stop();
    cmd_reply_ok(rq->id);
  } else if (std::strcmp(action, "status") == 0) {
    char reply[96];
    std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"active\":%d}", rq->id,
                  cmd_services.audio_wav_active());
    cmd_send_line(reply);
  } else {
    cmd_reply_error(rq->id, "action must be start/stop/status");
  }
}

void cmd_snd_dump(const cmd_request* rq, cmd_poll_result*) {
  // The names are only reported (no trace is compiled in), but they are
  // file names a client gave, held to the same rules as the others.
  char prefix[160];
  u32 prefix_length = 0;
  int whole = 1;
  if (cmd_json_find_text(rq->doc, "prefix", prefix, sizeof prefix, &prefix_length, &whole) == nullptr) {
    prefix[0] = '\0';
    prefix_length = 0;
  }
  if (!whole) return cmd_reply_error(rq->id, "path too long");
  char chip[192], snd[192], z80[192];
  char* const names[3] = {chip, snd, z80};
  const char* const suffixes[3] = {"chip_ring.txt", "snd_ring.txt", "z80_ram.bin"};
  for (int k = 0; k < 3; ++k) {
    std::memcpy(names[k], prefix, prefix_length);  // NUL bytes from escapes stay to be seen
    const u32 suffix_length = static_cast<u32>(std::strlen(suffixes[k]));
    std::memcpy(names[k] + prefix_length, suffixes[k], suffix_length + 1);
    const char* refusal = cmd_path_refusal(names[k], prefix_length + suffix_length, 191, CMD_PATH_CURRENT_DIR);
    if (refusal != nullptr) return cmd_reply_error(rq->id, refusal);
  }
  cmd_services.chip_trace_unavailable(chip);
  cmd_services.snd_trace_unavailable(snd);
  cmd_services.snd_z80_dump_unavailable(z80);
  char e_chip[400], e_snd[400], e_z80[400];
  cmd_json_escape(e_chip, 390, chip);
  cmd_json_escape(e_snd, 390, snd);
  cmd_json_escape(e_z80, 390, z80);
  char reply[1400];
  std::snprintf(reply, sizeof reply,
                "{\"id\":%d,\"ok\":true,\"chip_ring\":\"%s\",\"snd_ring\":\"%s\",\"z80_ram\":\"%s\"}", rq->id, e_chip,
                e_snd, e_z80);
  cmd_send_line(reply);
}

void cmd_chip_state(const cmd_request* rq, cmd_poll_result*) {
  cmd_reply_error(rq->id, "chip-state snapshot is dev/oracle-only (not on the own backend)");
}

void cmd_coverage_dump(const cmd_request* rq, cmd_poll_result*) {
  cmd_reply_error(rq->id, "coverage_dump only available in interpreter mode");
}

// The frame-history commands read only the request and its id.
template <void (*command)(const cmd_json_doc*, i32)> void ring_command(const cmd_request* rq, cmd_poll_result*) {
  command(rq->doc, rq->id);
}

// The inspection, watchpoint and trace commands take the id, the parsed
// request and the newest captured frame.
template <diag_command_fn F> void diag_command(const cmd_request* rq, cmd_poll_result*) {
  F(rq->id, rq->doc, rq->last_frame);
}

struct cmd_builtin {
  const char* name;
  cmd_handler handler;
};

const cmd_builtin builtins[] = {
    {"pause", cmd_pause},
    {"continue", cmd_continue},
    {"ping", cmd_ping},
    {"quit", cmd_quit},
    {"run_frames", cmd_run_frames},
    {"set_input", cmd_set_input},
    {"save_state", cmd_save_state},
    {"load_state", cmd_load_state},
    {"screenshot", cmd_screenshot},
    {"video_configure", cmd_video_configure},
    {"ws_set", cmd_ws_set},
    {"audio_stats", cmd_audio_stats},
    {"audio_delivery_dump", cmd_audio_delivery_dump},
    {"audio_wav", cmd_audio_wav},
    {"snd_dump", cmd_snd_dump},
    {"fm_state", cmd_chip_state},
    {"psg_state", cmd_chip_state},
    {"coverage_dump", cmd_coverage_dump},
    {"get_registers", diag_command<cmd_get_registers>},
    {"vblank_info", diag_command<cmd_vblank_info>},
    {"read_memory", diag_command<cmd_read_memory>},
    {"write_memory", diag_command<cmd_write_memory>},
    {"read_ram", diag_command<cmd_read_ram>},
    {"read_vram", diag_command<cmd_read_vram>},
    {"read_cram", diag_command<cmd_read_cram>},
    {"read_vsram", diag_command<cmd_read_vsram>},
    {"dump_vram", diag_command<cmd_dump_vram>},
    {"vdp_state", diag_command<cmd_vdp_state>},
    {"vdp_events", diag_command<cmd_vdp_events>},
    {"z80_state", diag_command<cmd_z80_state>},
    {"read_z80_ram", diag_command<cmd_read_z80_ram>},
    {"read_joypad_port", diag_command<cmd_read_joypad_port>},
    {"dispatch_miss_info", diag_command<cmd_dispatch_miss_info>},
    {"crash_trail", diag_command<cmd_crash_trail>},
    {"io_log", diag_command<cmd_io_log>},
    {"frame_info", ring_command<frame_ring_cmd_frame_info>},
    {"get_frame", ring_command<frame_ring_cmd_get_frame>},
    {"frame_range", ring_command<frame_ring_cmd_frame_range>},
    {"tavix_history", ring_command<frame_ring_cmd_tavix_history>},
    {"frame_timeseries", ring_command<frame_ring_cmd_frame_timeseries>},
    {"frame_performance", ring_command<frame_ring_cmd_frame_performance>},
    {"addr_history", ring_command<frame_ring_cmd_addr_history>},
    {"watch", diag_command<cmd_watch>},
    {"unwatch", diag_command<cmd_unwatch>},
    {"memory_write_log", diag_command<cmd_memory_write_log>},
    {"fm_trace", diag_command<cmd_fm_trace>},
};
static_assert(sizeof builtins / sizeof builtins[0] == 46, "the server has 46 built-in commands");

// Until the front end hands over its own.
i32 no_screenshot(const safe_file_target*) { return 0; }
int no_video_mode(const char*, i32, i32) { return 0; }
void no_widescreen_request(int) {}

}  // namespace

cmd_server_internal_state cmd_server_internal = {NETLINK_SOCK_DIAG, 32, thread_cpu_ns, monotonic_ns, 0};

cmd_service_table cmd_services = {
    state_save_target,
    state_load_target,
    no_screenshot,
    no_video_mode,
    no_widescreen_request,
    audio_get_delivery_stats,
    audio_queued_bytes,
    audio_wav_active,
    audio_wav_start_target,
    audio_wav_stop,
    audio_dump_delivery_rings_target,
    chip_trace_unavailable,
    snd_trace_unavailable,
    snd_z80_dump_unavailable,
    glue_evidence_shutdown,
};

void cmd_server_set_front_end(const cmd_front_end* front_end) {
  cmd_services.screenshot_write_target = front_end != nullptr ? front_end->screenshot_write_target : no_screenshot;
  cmd_services.video_debug_set_mode = front_end != nullptr ? front_end->video_debug_set_mode : no_video_mode;
  cmd_services.video_set_widescreen_request =
      front_end != nullptr ? front_end->video_set_widescreen_request : no_widescreen_request;
}

// ---- Dispatch -------------------------------------------------------------------------

cmd_poll_result cmd_dispatch(const char* line, u32 length, u32 last_frame) {
  cmd_poll_result result;
  std::memset(&result, 0, sizeof result);
  cmd_json_doc doc;
  if (!cmd_json_parse(&doc, line, length)) {
    char message[160];
    std::snprintf(message, sizeof message, "malformed JSON: %s (at byte %u)", doc.error, doc.error_at + 1);
    cmd_reply_error(0, message);
    return result;
  }
  const i32 id = cmd_json_find_int(&doc, "id", 0);
  char name[64];
  if (cmd_json_find_string(&doc, "cmd", name, sizeof name) == nullptr) {
    cmd_reply_error(id, "missing cmd");
    return result;
  }
  const i32 rows = adapter_debug_command_rows();
  for (i32 k = 0; k < rows; ++k) {
    const adapter_debug_command& row = adapter_spec->debug_commands[k];
    if (row.name != nullptr && row.handler != nullptr && std::strcmp(row.name, name) == 0) {
      row.handler(static_cast<u32>(id), line);
      return result;
    }
  }
  const cmd_request rq{&doc, line, id, last_frame};
  for (const cmd_builtin& b : builtins) {
    if (std::strcmp(b.name, name) == 0) {
      b.handler(&rq, &result);
      return result;
    }
  }
  cmd_reply_error(id, "unknown command");
  return result;
}

// ---- The host frame loop's calls ------------------------------------------------------

void cmd_server_start(i32 port) {
  if (server.listen_fd >= 0) {  // a second start replaces the first listener
    close_client();
    close(server.listen_fd);
    server.listen_fd = -1;
  }
  if (server.waiting_fd >= 0) close(server.waiting_fd);
  server.waiting_fd = -1;
  if (server.diag_fd >= 0) close(server.diag_fd);
  server.diag_fd = -1;
  server.port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "[cmd] Failed to create socket\n");
    return;
  }
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u16>(port));
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "[cmd] Failed to bind port %d: not a port number (0 to 65535)\n", port);
    close(fd);
    return;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, CMD_LISTEN_BACKLOG) != 0) {
    std::fprintf(stderr, "[cmd] Failed to bind port %d: %s\n", port, std::strerror(errno));
    close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) server.port = ntohs(addr.sin_port);
  server.listen_fd = fd;
  server.pending_run_id = -1;
  server.last_refusal_ms = -1;
  server.judge_credit_ns = 0;
  server.judged_until_ns = -1;
  server.queue_left = false;
  watch_clear_all();
  char why[160];
  const char* no_table = check_socket_table(fd, why, sizeof why);
  if (no_table == nullptr) std::fprintf(stderr, "[cmd] Listening on 127.0.0.1:%d\n", server.port);
  else
    std::fprintf(stderr,
                 "[cmd] Listening on 127.0.0.1:%d, but %s, so every client will be refused, the player's own too\n",
                 server.port, no_table);
}

void cmd_server_poll(cmd_poll_result* out) {
  std::memset(out, 0, sizeof *out);
  if (server.listen_fd < 0) return;
  if (server.client_fd >= 0 && cmd_reply_client_lost()) close_client();  // given up between polls
  accept_waiting();
  if (server.client_fd < 0) {
    if (server.waiting_fd < 0) return;
    server.client_fd = server.waiting_fd;
    server.waiting_fd = -1;
    server.fill = 0;
    server.recv[0] = '\0';
    server.discarding = 0;
    cmd_reply_attach(server.client_fd);
    std::fprintf(stderr, "[cmd] Client connected\n");
  }
  cmd_reply_flush();
  watch_scan(frame_ring_last_frame());  // notices precede this poll's replies
  if (cmd_reply_client_lost()) {
    close_client();
    return;
  }

  const u32 room = CMD_LINE_LIMIT - server.fill;
  if (room > 0) {
    const ssize_t r = recv(server.client_fd, server.recv + server.fill, room, MSG_DONTWAIT);
    if (r == 0) {
      std::fprintf(stderr, "[cmd] Client disconnected\n");
      close_client();
      return;
    }
    if (r > 0) {
      server.fill += static_cast<u32>(r);
      server.recv[server.fill] = '\0';
      // Checked before any line of this read runs: a web page's request
      // must not get to run the commands in its body.
      if (buffer_holds_http()) {
        std::fprintf(stderr, "[cmd] HTTP request refused: client dropped, nothing it sent was run\n");
        close_client();
        return;
      }
      if (server.discarding) drop_through_line_feed();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::fprintf(stderr, "[cmd] Client connection failed (%s); disconnected\n", std::strerror(errno));
      close_client();
      return;
    }
  }

  u32 start = 0;
  for (;;) {
    char* line = server.recv + start;
    char* lf = static_cast<char*>(std::memchr(line, '\n', server.fill - start));
    if (lf == nullptr) break;
    *lf = '\0';
    const u32 len = static_cast<u32>(lf - line);
    if (!blank_line(line, len)) {
      merge_result(out, cmd_dispatch(line, len, frame_ring_last_frame()));
      if (cmd_reply_client_lost()) {  // given up while replying: the rest is not run
        close_client();
        return;
      }
    }
    start += len + 1;
  }
  if (start > 0) {
    std::memmove(server.recv, server.recv + start, server.fill - start);
    server.fill -= start;
    server.recv[server.fill] = '\0';
  }

  // A full buffer without a line feed can only hold the start of a line
  // longer than the limit: answer it, then drop it up to its line feed.
  if (server.fill == CMD_LINE_LIMIT) {
    char message[96];
    std::snprintf(message, sizeof message, "request line too long (limit %u bytes)", CMD_LINE_LIMIT - 1);
    cmd_reply_error(0, message);
    server.fill = 0;
    server.recv[0] = '\0';
    server.discarding = 1;
  }
}

void cmd_reply_frames_run(u32 n) {
  if (server.pending_run_id < 0) return;
  char reply[96];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"frames_run\":%d}", server.pending_run_id,
                static_cast<i32>(n));
  cmd_send_line(reply);
  server.pending_run_id = -1;
}

void cmd_server_stop() {
  close_client();
  if (server.waiting_fd >= 0) close(server.waiting_fd);
  server.waiting_fd = -1;
  if (server.listen_fd >= 0) close(server.listen_fd);
  server.listen_fd = -1;
  if (server.diag_fd >= 0) close(server.diag_fd);
  server.diag_fd = -1;
  server.port = 0;
  cmd_reply_release();
  const u32 misses = cmd_services.evidence_shutdown();
  if (misses > 0)
    std::fprintf(stderr, "[cmd] %d unique dispatch misses (this build, all sessions) in dispatch_misses.toml\n",
                 static_cast<int>(misses));
  std::fprintf(stderr, "[cmd] Shutdown\n");
}

u16 cmd_server_port() { return server.listen_fd >= 0 ? server.port : 0; }

int cmd_server_has_input() {
  if (server.client_fd < 0 && server.waiting_fd >= 0) return 1;
  const int fd = server.client_fd >= 0 ? server.client_fd : server.listen_fd;
  if (fd < 0) return 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

int cmd_server_client_gone() {
  if (server.client_fd < 0 || cmd_reply_client_lost()) return 1;
  pollfd p{server.client_fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return 1;
  if ((p.revents & POLLRDHUP) == 0) return 0;
  // It sent its end of the stream: gone only when its socket has closed
  // too. The socket table is asked at most every 100 ms meanwhile.
  const i64 now = monotonic_ms();
  if (server.gone_asked_ms < 0 || now - server.gone_asked_ms >= 100) {
    u32 uid = 0;
    server.gone_answer = peer_user(server.client_fd, &uid) != nullptr ? 1 : 0;
    server.gone_asked_ms = now;
  }
  return static_cast<int>(server.gone_answer);
}

// ---- Per-frame diagnostics ------------------------------------------------------------
