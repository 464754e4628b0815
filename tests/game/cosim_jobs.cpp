// Forked workers of the co-simulation (see cosim_jobs.h). The workers share
// one counter in an anonymous shared page, from which each takes its next
// task; each worker writes its results to a pipe of its own as records of
// {u32 task, u32 length, bytes}, which the parent gathers with poll.
#include "tests/game/cosim_jobs.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Writes until all `n` bytes are out, retrying when a signal interrupts; any other error or a
// zero-byte write gives false.
bool write_all(int fd, const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  while (n > 0) {
    const ssize_t k = write(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= size_t(k);
  }
  return true;
}

// Each worker claims indices from the shared counter, so no index goes to two workers; relaxed
// order suffices because only the counter's own value matters. Exit code 3 marks a failed pipe
// write, and the parent reports it. `_exit` skips the parent's atexit handlers and static
// destructors, so stdio is flushed by hand first.
[[noreturn]] void worker(u32 count, u32* next, cosim_task task, void* user, int fd) {
  std::string result;
  for (;;) {
    const u32 index = __atomic_fetch_add(next, 1u, __ATOMIC_RELAXED);
    if (index >= count) break;
    result.clear();
    task(index, user, &result);
    // An 8-byte header in native byte order (index, then length), the layout `take_records`
    // parses.
    const u32 head[2] = {index, u32(result.size())};
    if (!write_all(fd, head, sizeof head) || !write_all(fd, result.data(), result.size())) _exit(3);
  }
  std::fflush(nullptr);
  _exit(0);
}

// One worker's pipe and the bytes read from it that do not yet make a record.
struct worker_pipe {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;
};

// Moves each whole record of `w.pending` into its result slot.
void take_records(worker_pipe* w, std::vector<std::string>* results, std::vector<u8>* delivered) {
  size_t at = 0;
  // A record is consumed only when whole. For example, a header {5, 3} followed by 2 bytes leaves
  // 10 - 8 = 2 < 3, so the loop stops and the bytes wait for the next read.
  while (w->pending.size() - at >= 8) {
    u32 head[2];
    std::memcpy(head, w->pending.data() + at, sizeof head);
    if (w->pending.size() - at - 8 < head[1]) break;
    if (head[0] < results->size()) {
      (*results)[head[0]] = w->pending.substr(at + 8, head[1]);
      (*delivered)[head[0]] = 1;
    }
    // An index out of range is still stepped over, so later records stay aligned.
    at += 8 + size_t(head[1]);
  }
  w->pending.erase(0, at);
}

}  // namespace

u32 cosim_jobs_available() {
  cpu_set_t set;
  // The affinity mask counts only the CPUs this process may use. It falls back to the online
  // count, then to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return u32(CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? u32(n) : 1;
}

bool cosim_jobs_run(u32 count, u32 jobs, cosim_task task, void* user, std::vector<std::string>* results,
                    std::string* why) {
  // Sized up front so that `take_records` can index by task. With a count of 0, jobs becomes 0 and
  // the inline loop does nothing.
  results->assign(count, std::string());
  if (jobs > count) jobs = count;
  if (jobs <= 1) {
    for (u32 i = 0; i < count; i++) task(i, user, &(*results)[i]);
    return true;
  }
  // The counter lives in a shared page because ordinary memory would be copied separately into
  // each forked child.
  void* page = mmap(nullptr, sizeof(u32), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    *why = std::string("no shared page for the task counter: ") + std::strerror(errno);
    return false;
  }
  u32* next = static_cast<u32*>(page);
  *next = 0;
  std::vector<worker_pipe> workers(jobs);
  // Flushing before `fork` keeps buffered output from being printed again by every child.
  std::fflush(nullptr);
  bool ok = true;
  for (worker_pipe& w : workers) {
    int fds[2];
    if (pipe(fds) != 0) {
      *why = std::string("no pipe for a worker: ") + std::strerror(errno);
      ok = false;
      break;
    }
    w.pid = fork();
    if (w.pid == 0) {
      close(fds[0]);
      // These are read ends inherited from earlier workers.
      for (const worker_pipe& other : workers)
        if (other.fd >= 0) close(other.fd);
      worker(count, next, task, user, fds[1]);
    }
    // The parent drops each write end before the next fork, so each pipe's only writer is its own
    // worker, and end of file means that worker has exited.
    close(fds[1]);
    // After a break, workers already started are still gathered and waited for.
    if (w.pid < 0) {
      close(fds[0]);
      *why = std::string("cannot fork a worker: ") + std::strerror(errno);
      ok = false;
      break;
    }
    w.fd = fds[0];
  }
  // Gather until every pipe is closed.
  std::vector<u8> delivered(count, 0);
  char buf[1 << 16];
  for (;;) {
    std::vector<pollfd> polls;
    for (const worker_pipe& w : workers)
      if (w.fd >= 0) polls.push_back({w.fd, POLLIN, 0});
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      *why = std::string("poll failed: ") + std::strerror(errno);
      ok = false;
      break;
    }
    for (const pollfd& p : polls) {
      if (p.revents == 0) continue;
      for (worker_pipe& w : workers) {
        if (w.fd != p.fd) continue;
        // Also reached on hangup. A result of 0 or an error closes the pipe, which ends polling
        // for that worker.
        const ssize_t k = read(w.fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          close(w.fd);
          w.fd = -1;
        } else {
          w.pending.append(buf, size_t(k));
          take_records(&w, results, &delivered);
        }
      }
    }
  }
  for (worker_pipe& w : workers) {
    if (w.fd >= 0) close(w.fd);
    // Entries never forked keep pid -1.
    if (w.pid <= 0) continue;
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // Only the first failure's reason is kept in `why`.
      if (ok)
        *why = WIFEXITED(status) ? "a worker ended with exit code " + std::to_string(WEXITSTATUS(status))
                                 : "a worker was ended by signal " + std::to_string(WTERMSIG(status));
      ok = false;
    }
  }
  munmap(page, sizeof(u32));
  // This catches a task whose record never arrived, such as one whose worker was killed partway
  // through.
  for (u32 i = 0; ok && i < count; i++) {
    if (!delivered[i]) {
      *why = "task " + std::to_string(i) + " delivered no result";
      ok = false;
    }
  }
  return ok;
}
