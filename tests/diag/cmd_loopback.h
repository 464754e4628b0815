// The fixture of the debug server's command tests: a machine, an empty frame
// history, and the server on a free port with one loopback client
// (tests/support/loopback.h) already accepted.
#pragma once

#include <gtest/gtest.h>

#include "diag/cmd_reply.h"
#include "diag/cmd_server.h"
#include "machine/machine.h"
#include "tests/diag/scoped_cwd.h"
#include "tests/support/loopback.h"

class CmdLoopback : public ::testing::Test, protected loopback_client {
 protected:
  void SetUp() override {
    machine_init();
    frame_ring_capture(0);
    start_and_connect();
    poll_server();  // accepts the client
  }
  void TearDown() override { close_and_stop(); }
};
