// The fixture of the debug server's command tests: a machine, an empty frame
// history, the front end's services handed over as start-up does, and the
// server on a free port with one loopback client (tests/support/loopback.h)
// already accepted.
#pragma once

#include <gtest/gtest.h>

#include "diag/cmd_reply.h"
#include "diag/cmd_server.h"
#include "host/dumps.h"
#include "host/video.h"
#include "machine/machine.h"
#include "tests/diag/scoped_cwd.h"
#include "tests/support/loopback.h"

class CmdLoopback : public ::testing::Test, protected loopback_client {
 protected:
  void SetUp() override {
    machine_init();
    frame_ring_capture(0);
    static const cmd_front_end front_end{screenshot_write_target, video_debug_set_mode, video_set_widescreen_request};
    cmd_server_set_front_end(&front_end);
    start_and_connect();
    poll_server();  // accepts the client
  }
  void TearDown() override {
    close_and_stop();
    cmd_server_set_front_end(nullptr);
  }
};
