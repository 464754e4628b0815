// A lock held by another process for one scope, as a given user: a child
// opens the file for reading only (all another user may do with a file open
// to everybody), takes the lock (LOCK_SH or LOCK_EX) and keeps it until the
// scope ends, or at the latest `hold_seconds` after it took it, so that a
// runner that waits for it is seen waiting rather than held for ever.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct lock_holder {
  lock_holder(const std::string& path, uid_t uid, int how, unsigned hold_seconds) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(done[1]);
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(NO_USER);
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, how) != 0) _exit(5);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(6);
      alarm(hold_seconds);
      read(done[0], &c, 1);  // until the scope ends
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    held = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held && pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      no_user = WIFEXITED(status) && WEXITSTATUS(status) == NO_USER;
      pid = -1;
    }
  }
  ~lock_holder() {
    close(done[1]);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;

  static constexpr int NO_USER = 4;
  pid_t pid = -1;
  int done[2] = {-1, -1};
  bool held = false;     // the child holds the lock
  bool no_user = false;  // the child could not become that user
};
