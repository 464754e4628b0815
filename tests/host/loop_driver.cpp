// Runs the program as a child and ends it with SIGTERM, the way a desktop
// session or a terminal does, to check that the frame loop hears the signal
// in time even while it is busy: the program after the arguments is
// started, and
//
//   loop_driver run-frames PORT LIMIT_MS program args...
//     connects to its debug server on PORT, asks for 36,000 extra frames
//     (seconds of work in one host frame), and sends SIGTERM 300 ms later;
//   loop_driver term DELAY_MS LIMIT_MS program args...
//     sends SIGTERM DELAY_MS after the start;
//   loop_driver hup DELAY_MS LIMIT_MS program args...
//     sends SIGHUP (a terminal that closed) instead.
//   loop_driver run-frames-gone PORT LIMIT_MS program args...
//     asks for 36,000 extra frames as run-frames does, counts the pictures
//     the program presents meanwhile (SDL's dummy video driver saves each
//     as SDL_window*.bmp in the current folder under
//     SDL_VIDEO_DUMMY_SAVE_FRAMES), then goes away; a second client's ping
//     must be answered within LIMIT_MS of that, and then comes SIGTERM.
//
// The program must end within LIMIT_MS of the signal: the driver then prints
// "[driver] ended N ms after SIGTERM" (or SIGHUP) and exits with the
// program's exit code; otherwise it says so, kills the program and exits 99.
//
// Two more ways to run it check that a failed write is only a failed write:
//   loop_driver closed-stderr program args...
//     runs the program with its standard error on a pipe nobody reads (a
//     viewer that has closed) and prints "[driver] exit code N";
//   loop_driver save-under-limit PORT BYTES program args...
//     runs it allowed no file larger than BYTES, asks its debug server on
//     PORT for a save_state into big.bin, prints the reply line, asks it to
//     quit and prints "[driver] exit code N".
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// Connects to 127.0.0.1:port, trying for up to 30 s while the program starts.
int connect_with_retries(int port, pid_t child) {
  const auto start = clock_type::now();
  while (ms_since(start) < 30000) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The program's exit code as the shell gives it (128 + the signal that ended it).
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int run_with_closed_stderr(char** program) {
  int fds[2];
  if (pipe(fds) != 0) return 98;
  const pid_t child = fork();
  if (child < 0) return 98;
  if (child == 0) {
    close(fds[0]);  // nobody reads what the program says
    dup2(fds[1], 2);
    close(fds[1]);
    execv(program[0], program);
    _exit(127);
  }
  close(fds[0]);
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  std::fprintf(stderr, "[driver] exit code %d\n", exit_code_of(status));
  return exit_code_of(status);
}

// One request line to the debug server and its reply line (empty when the
// connection ended first).
std::string ask(int fd, const char* request) {
  if (send(fd, request, std::strlen(request), MSG_NOSIGNAL) < 0) return "";
  std::string reply;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  return reply;
}

int save_under_limit(int port, long bytes, char** program) {
  const pid_t child = fork();
  if (child < 0) return 98;
  if (child == 0) {
    rlimit small{rlim_t(bytes), rlim_t(bytes)};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(97);
    execv(program[0], program);
    _exit(127);
  }
  const int fd = connect_with_retries(port, child);
  if (fd >= 0) {
    std::fprintf(stderr, "[driver] reply %s\n",
                 ask(fd, "{\"id\":1,\"cmd\":\"save_state\",\"path\":\"big.bin\"}\n").c_str());
    ask(fd, "{\"id\":2,\"cmd\":\"quit\"}\n");
    close(fd);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::fprintf(stderr, "[driver] exit code %d\n", exit_code_of(status));
  return exit_code_of(status);
}

// The pictures SDL's dummy driver has saved in the current folder.
int saved_pictures() {
  DIR* d = opendir(".");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "SDL_window", 10) == 0) ++n;
  closedir(d);
  return n;
}

// Whether a reply line with "ok":true reaches fd within limit_ms.
bool answered_within(int fd, long limit_ms) {
  const auto start = clock_type::now();
  std::string got;
  while (ms_since(start) < limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[512];
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got.append(buf, size_t(r));
    if (got.find('\n') != std::string::npos) return got.find("\"ok\":true") != std::string::npos;
  }
  return false;
}

// run-frames-gone: 0 when the run presented and let the next client in.
int run_frames_gone(int port, long limit_ms, pid_t child) {
  int fd = connect_with_retries(port, child);
  if (fd < 0) {
    std::fprintf(stderr, "[driver] cannot reach the debug server on port %d\n", port);
    return 99;
  }
  // The ping is answered in the poll that takes both lines, right before
  // the run starts.
  const char request[] = "{\"id\":1,\"cmd\":\"run_frames\",\"count\":36000}\n{\"id\":2,\"cmd\":\"ping\"}\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0 || !answered_within(fd, 10000)) {
    std::fprintf(stderr, "[driver] the run_frames request was not taken\n");
    return 99;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int before = saved_pictures();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int presented = saved_pictures() - before;
  std::fprintf(stderr, "[driver] %d pictures presented in 600 ms of run_frames\n", presented);
  close(fd);
  const auto left = clock_type::now();
  fd = connect_with_retries(port, child);
  const char ping[] = "{\"id\":3,\"cmd\":\"ping\"}\n";
  const bool served = fd >= 0 && send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) > 0 && answered_within(fd, limit_ms);
  if (fd >= 0) close(fd);
  if (!served) {
    std::fprintf(stderr, "[driver] the next client was not answered within %ld ms\n", limit_ms);
    return 99;
  }
  std::fprintf(stderr, "[driver] the next client was answered %ld ms after the first left\n", ms_since(left));
  return presented >= 5 ? 0 : 99;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "closed-stderr") == 0) return run_with_closed_stderr(argv + 2);
  if (argc >= 5 && std::strcmp(argv[1], "save-under-limit") == 0)
    return save_under_limit(std::atoi(argv[2]), std::atol(argv[3]), argv + 4);
  const bool gone = argc >= 2 && std::strcmp(argv[1], "run-frames-gone") == 0;
  if (argc < 5 || (std::strcmp(argv[1], "run-frames") != 0 && std::strcmp(argv[1], "term") != 0 &&
                   std::strcmp(argv[1], "hup") != 0 && !gone)) {
    std::fprintf(stderr,
                 "usage: loop_driver run-frames|run-frames-gone PORT LIMIT_MS program args... | term|hup "
                 "DELAY_MS LIMIT_MS program args... | closed-stderr program args... | save-under-limit PORT BYTES "
                 "program args...\n");
    return 98;
  }
  const bool run_frames = std::strcmp(argv[1], "run-frames") == 0;
  const int sig = std::strcmp(argv[1], "hup") == 0 ? SIGHUP : SIGTERM;
  const char* sig_name = sig == SIGHUP ? "SIGHUP" : "SIGTERM";
  const int number = std::atoi(argv[2]);
  const long limit_ms = std::atol(argv[3]);
  const auto start = clock_type::now();
  const pid_t child = fork();
  if (child < 0) return 98;
  if (child == 0) {
    execv(argv[4], argv + 4);
    std::perror("execv");
    _exit(127);
  }
  int fd = -1;
  if (gone) {
    if (run_frames_gone(number, limit_ms, child) != 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 99;
    }
  } else if (run_frames) {
    fd = connect_with_retries(number, child);
    if (fd < 0) {
      std::fprintf(stderr, "[driver] cannot reach the debug server on port %d\n", number);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 99;
    }
    const char request[] = "{\"id\":1,\"cmd\":\"run_frames\",\"count\":36000}\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) return 99;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else {
    while (ms_since(start) < number) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto signalled = clock_type::now();
  kill(child, sig);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) != child) {
    if (ms_since(signalled) > limit_ms) {
      std::fprintf(stderr, "[driver] still running %ld ms after %s\n", limit_ms, sig_name);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 99;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd >= 0) close(fd);
  std::fprintf(stderr, "[driver] ended %ld ms after %s\n", ms_since(signalled), sig_name);
  return exit_code_of(status);
}
