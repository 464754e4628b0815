// Reply writers of the debug command server and the queue behind them.
//
// A reply is sent at once when nothing older waits; what the socket does not
// take is queued and sent by later flushes, so replies keep their order.
#include "diag/cmd_reply.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "diag/cmd_json.h"

namespace {

// Replies that the client does not take at once wait here, up to this size;
// a client that lets more pile up is given up.
constexpr u32 CMD_OUT_LIMIT = 4u << 20;

struct cmd_reply_channel {
  int fd;     // the connected client, -1 for none
  u32 lost;   // 1: the client was given up while replying
  char* out;  // unsent reply bytes
  u32 out_len;
  u32 out_cap;
};

cmd_reply_channel channel = {-1, 0, nullptr, 0, 0};

void give_up(const char* why) {
  std::fprintf(stderr, "[cmd] %s; disconnecting\n", why);
  channel.fd = -1;
  channel.lost = 1;
  channel.out_len = 0;
}

void queue_bytes(const char* data, u32 len) {
  if (u64(channel.out_len) + len > CMD_OUT_LIMIT) {
    give_up("Client is not reading its replies");
    return;
  }
  if (channel.out_len + len > channel.out_cap) {
    u32 cap = channel.out_cap != 0 ? channel.out_cap : 16384;
    while (cap < channel.out_len + len) cap *= 2;
    char* grown = static_cast<char*>(std::realloc(channel.out, cap));
    if (grown == nullptr) {
      give_up("Out of memory for replies");
      return;
    }
    channel.out = grown;
    channel.out_cap = cap;
  }
  std::memcpy(channel.out + channel.out_len, data, len);
  channel.out_len += len;
}

// Sends what the socket takes now; 0 when the client has failed.
int send_now(const char** data, u32* len, int more) {
  while (*len > 0) {
    const ssize_t r = send(channel.fd, *data, *len, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (r > 0) {
      *data += r;
      *len -= static_cast<u32>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    return 0;  // reset or closed: the server's receive notices it
  }
  return 1;
}

// Keeps the replies in order: while older bytes wait, new ones queue behind.
void send_bytes(const char* data, u32 len, int more) {
  if (channel.fd < 0) return;
  if (channel.out_len == 0) {
    if (!send_now(&data, &len, more)) return;
    if (len == 0) return;
  }
  queue_bytes(data, len);
}

}  // namespace

// ---- The server's side ----------------------------------------------------------

void cmd_reply_attach(int fd) {
  channel.fd = fd;
  channel.lost = 0;
  channel.out_len = 0;
}

void cmd_reply_detach() {
  channel.fd = -1;
  channel.out_len = 0;
}

int cmd_reply_client_lost() { return channel.lost != 0; }

void cmd_reply_flush() {
  if (channel.fd < 0 || channel.out_len == 0) return;
  const char* data = channel.out;
  u32 len = channel.out_len;
  if (!send_now(&data, &len, 0)) {
    channel.out_len = 0;
    return;
  }
  std::memmove(channel.out, data, len);
  channel.out_len = len;
}

void cmd_reply_release() {
  std::free(channel.out);
  channel.out = nullptr;
  channel.out_len = 0;
  channel.out_cap = 0;
}

// ---- Reply writers --------------------------------------------------------------

void cmd_send_line(const char* text) {
  if (channel.fd < 0) return;
  send_bytes(text, static_cast<u32>(std::strlen(text)), 1);
  send_bytes("\n", 1, 0);
}

void cmd_reply_ok(i32 id) {
  char reply[64];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true}", id);
  cmd_send_line(reply);
}

void cmd_reply_error(i32 id, const char* message) {
  char escaped[1024];
  cmd_json_escape(escaped, sizeof escaped - 1, message);
  char reply[1100];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, escaped);
  cmd_send_line(reply);
}

void cmd_reply_path_result(i32 id, const char* command, const char* path, int success) {
  if (!success) {
    char message[128];
    std::snprintf(message, sizeof message, "%s failed", command);
    cmd_reply_error(id, message);
    return;
  }
  char escaped[512];
  cmd_json_escape(escaped, 511, path);
  char reply[700];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"cmd\":\"%s\",\"path\":\"%s\"}", id, command, escaped);
  cmd_send_line(reply);
}
