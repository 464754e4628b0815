// Runs the program as a child with its debug server on PORT and measures
// what another local user's flood of connections costs it:
//
//   flood_driver PORT program args...
//
// The player's client connects first. Then, in alternating rounds of two
// seconds, a flooder of uid 65534 keeps 256 connections at a time going to
// a control listener of the driver's own at another port, or to the
// program's port, each sending a ping and opening a new one whenever the
// listener closes it. Meanwhile the player's client pings every 50 ms, its
// replies giving the program's frame numbers, and the CPU time of the
// program's main thread is read from /proc; near the end of each round the
// player's client leaves and a new one must be answered, flood or not. One
// line per round (with how long the new client waited for its answer and
// how many of the flood's connections its listener closed), then the
// medians:
//
//   [flood] control: 59.9 frames/s, 3.41 ms CPU a frame, pings 38/38, next client answered in 2 ms, 51234 closed
//   [flood] median frames/s control 59.9 flood 59.7; CPU a frame control 3.41 ms flood 3.52 ms
//
// The driver exits 0 when the flood's median frame rate is within 10% of
// the control's and every ping and new client of the player was answered;
// 4 when it cannot change to uid 65534 (not root); 99 otherwise.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr long ROUND_MS = 2000;
constexpr int FLOOD_SLOTS = 256;
constexpr long PING_EVERY_MS = 50;
constexpr long ANSWER_LIMIT_MS = 3000;

long ms_since(clock_type::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<unsigned short>(port));
  return a;
}

// Connects to 127.0.0.1:port, trying for up to `limit_ms`.
int connect_within(int port, long limit_ms) {
  const auto start = clock_type::now();
  while (ms_since(start) < limit_ms) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in a = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A ping and its reply's frame number; -1 when no reply came in time.
long ping_frame(int fd, long limit_ms) {
  const char ping[] = "{\"id\":1,\"cmd\":\"ping\"}\n";
  if (send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) != ssize_t(sizeof ping - 1)) return -1;
  const auto start = clock_type::now();
  std::string got;
  while (ms_since(start) < limit_ms && got.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[256];
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return -1;
    got.append(buf, size_t(r));
  }
  const size_t at = got.find("\"frame\":");
  return at == std::string::npos ? -1 : std::atol(got.c_str() + at + 8);
}

// Nanoseconds the program's main thread has run (the first field of its schedstat).
double cpu_ns(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
  std::fclose(f);
  return double(ns);
}

// The flooder, as uid 65534: FLOOD_SLOTS connections at a time to the port,
// each replaced when the listener has closed it, counted in *closed. Runs
// until killed.
pid_t start_flooder(int port, std::atomic<long>* closed) {
  const pid_t child = fork();
  if (child != 0) return child;
  // None of the driver's sockets stays open in here: the player's client
  // must close when the driver closes it.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
  const sockaddr_in a = loopback(port);
  std::vector<pollfd> slots(FLOOD_SLOTS, pollfd{-1, 0, 0});
  std::vector<bool> sent(FLOOD_SLOTS, false);
  for (;;) {
    for (int k = 0; k < FLOOD_SLOTS; ++k) {
      if (slots[k].fd >= 0) continue;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      slots[k] = pollfd{fd, POLLOUT | POLLIN, 0};
      sent[k] = false;
    }
    if (::poll(slots.data(), slots.size(), 100) <= 0) continue;
    for (int k = 0; k < FLOOD_SLOTS; ++k) {
      pollfd& p = slots[k];
      if (p.fd < 0 || p.revents == 0) continue;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {  // closed by the listener (or a reply)
        closed->fetch_add(1, std::memory_order_relaxed);
        close(p.fd);
        p.fd = -1;
        continue;
      }
      if ((p.revents & POLLOUT) != 0 && !sent[k]) {
        send(p.fd, "{\"id\":7,\"cmd\":\"ping\"}\n", 22, MSG_NOSIGNAL);
        sent[k] = true;
        p.events = POLLIN;
      }
    }
  }
}

// The control listener: accepts and closes whatever comes, on a thread.
struct control_listener {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread worker;
  bool open() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    worker = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    });
    return true;
  }
  ~control_listener() {
    stop = true;
    if (worker.joinable()) worker.join();
    if (fd >= 0) close(fd);
  }
};

struct round_figures {
  double fps = 0;
  double cpu_ms = 0;
  int asked = 0;
  int answered = 0;
  bool new_client_answered = false;
  long new_client_ms = 0;
  long closed = 0;
};

// One round with the flood at `target`; the player's client in *fd is
// replaced by a new one near its end.
round_figures measure(pid_t program, int* fd, int port, int target) {
  round_figures r;
  // The flooder's count, in memory it shares with the driver.
  void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return r;
  std::atomic<long>* closed = new (shared) std::atomic<long>(0);
  const pid_t flooder = start_flooder(target, closed);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is under way
  const auto start = clock_type::now();
  const double cpu_start = cpu_ns(program);
  long first = -1, last = -1;
  while (ms_since(start) < ROUND_MS - 500) {
    ++r.asked;
    const long frame = ping_frame(*fd, ANSWER_LIMIT_MS);
    if (frame >= 0) {
      ++r.answered;
      if (first < 0) first = frame;
      last = frame;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(PING_EVERY_MS));
  }
  const double seconds = double(ms_since(start)) / 1000.0;
  const double cpu = cpu_ns(program) - cpu_start;
  if (last > first) {
    r.fps = double(last - first) / seconds;
    r.cpu_ms = cpu / 1e6 / double(last - first);
  }
  // The player's next client, during the flood.
  close(*fd);
  const auto asked = clock_type::now();
  *fd = connect_within(port, ANSWER_LIMIT_MS);
  r.new_client_answered = *fd >= 0 && ping_frame(*fd, ANSWER_LIMIT_MS) >= 0;
  r.new_client_ms = ms_since(asked);
  kill(flooder, SIGKILL);
  int status = 0;
  waitpid(flooder, &status, 0);
  r.closed = closed->load();
  munmap(shared, sizeof(std::atomic<long>));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4) r.asked = -1;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood_driver PORT program args...\n");
    return 98;
  }
  const int port = std::atoi(argv[1]);
  const pid_t program = fork();
  if (program < 0) return 98;
  if (program == 0) {
    execv(argv[2], argv + 2);
    std::perror("execv");
    _exit(127);
  }
  int rc = 0;
  control_listener control;
  int fd = connect_within(port, 30000);
  if (fd < 0 || !control.open()) {
    std::fprintf(stderr, "[flood] cannot reach the debug server on port %d\n", port);
    rc = 99;
  }
  std::vector<double> fps[2], cpu[2];
  bool all_answered = true;
  for (int round = 0; rc == 0 && round < 2 * ROUNDS; ++round) {
    const bool flood = round % 2 == 1;
    const round_figures r = measure(program, &fd, port, flood ? port : control.port);
    if (r.asked < 0) {
      std::fprintf(stderr, "[flood] cannot run the flood as uid 65534 (it needs root); nothing measured\n");
      rc = 4;
      break;
    }
    char next[64] = "the next client was not answered";
    if (r.new_client_answered) std::snprintf(next, sizeof next, "next client answered in %ld ms", r.new_client_ms);
    std::fprintf(stderr, "[flood] %s: %.1f frames/s, %.2f ms CPU a frame, pings %d/%d, %s, %ld closed\n",
                 flood ? "flood" : "control", r.fps, r.cpu_ms, r.answered, r.asked, next, r.closed);
    fps[flood].push_back(r.fps);
    cpu[flood].push_back(r.cpu_ms);
    all_answered = all_answered && r.answered == r.asked && r.new_client_answered;
    if (fd < 0) rc = 99;
  }
  if (rc == 0) {
    const double f0 = median(fps[0]), f1 = median(fps[1]);
    std::fprintf(stderr, "[flood] median frames/s control %.1f flood %.1f; CPU a frame control %.2f ms flood %.2f ms\n",
                 f0, f1, median(cpu[0]), median(cpu[1]));
    if (!all_answered || f0 <= 0 || f1 < 0.9 * f0) rc = 99;
  }
  if (fd >= 0) close(fd);
  kill(program, SIGTERM);
  waitpid(program, nullptr, 0);
  return rc;
}
