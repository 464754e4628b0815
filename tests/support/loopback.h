// A loopback client of the debug command server for the tests: it connects
// to the server's port and exchanges request and reply lines by polling the
// server the way the host frame loop does. Every wait is bounded. A test may
// hold several clients of one server.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag/cmd_server.h"

struct loopback_client {
  int fd = -1;
  std::string pending;  // bytes received after the last whole line

  // Starts the server on a free port and connects to it.
  void start_and_connect() {
    cmd_server_start(0);
    const u16 port = cmd_server_port();
    ASSERT_NE(port, 0);
    connect_to(port);
  }
  // Connects to the server's port (a non-blocking socket).
  void connect_to(u16 port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Closes the connection and stops the server.
  void close_and_stop() {
    if (fd >= 0) close(fd);
    fd = -1;
    cmd_server_stop();
  }

  cmd_poll_result poll_server() {
    cmd_poll_result r;
    cmd_server_poll(&r);
    return r;
  }

  void send_text(const std::string& s) {
    size_t off = 0;
    for (int tries = 0; off < s.size() && tries < 2000; ++tries) {
      const ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (r > 0) off += size_t(r);
      else ::poll(nullptr, 0, 1);
    }
    ASSERT_EQ(off, s.size());
  }

  void drain(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      pending.append(buf, size_t(r));
    }
  }

  bool take_line(std::string* line) {
    const size_t lf = pending.find('\n');
    if (lf == std::string::npos) return false;
    *line = pending.substr(0, lf);
    pending.erase(0, lf + 1);
    return true;
  }

  // Polls until `want` lines arrived (at most about 2 s).
  std::vector<std::string> lines(size_t want) {
    std::vector<std::string> got;
    std::string line;
    for (int round = 0; round < 1000 && got.size() < want; ++round) {
      poll_server();
      drain(2);
      while (take_line(&line)) got.push_back(line);
    }
    return got;
  }

  // One request, its first reply line ("<no reply>" when none came).
  std::string ask(const std::string& request) {
    send_text(request + "\n");
    const std::vector<std::string> got = lines(1);
    return got.empty() ? "<no reply>" : got[0];
  }

  // Nothing arrives during `polls` polls.
  bool silent(int polls) {
    for (int k = 0; k < polls; ++k) {
      poll_server();
      drain(1);
    }
    return pending.empty();
  }
};
