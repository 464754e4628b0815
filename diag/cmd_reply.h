// The reply side of the debug command server: the writers every command
// uses to answer its request, and the queue of reply bytes that the client
// has not taken yet. The server attaches its connected client here and
// detaches it when the client goes; the commands only write.
#pragma once
#include "base/types.h"

// ---- Reply writers (used by the commands and the adapter's handlers) -------------

// Every reply goes out through cmd_send_line: the text and one "\n". Each
// writes nothing when no client is attached.
void cmd_send_line(const char* text);
void cmd_reply_ok(i32 id);
// The message is sent escaped as a JSON string.
void cmd_reply_error(i32 id, const char* message);
// Success: {"id":..,"ok":true,"cmd":"<command>","path":"<path escaped>"};
// failure: the error "<command> failed".
void cmd_reply_path_result(i32 id, const char* command, const char* path, int success);

// ---- The server's side ----------------------------------------------------------

// Replies go to the connected socket fd from now on; the queue starts empty.
void cmd_reply_attach(int fd);
// No client: later replies are dropped and the queue is emptied. The socket
// itself belongs to the server.
void cmd_reply_detach();
// 1 once the attached client has been given up while replying (it let more
// than the queue limit pile up, or memory ran out); the server then closes
// it. Cleared by the next attach.
int cmd_reply_client_lost();
// Sends what the socket takes of the queued replies.
void cmd_reply_flush();
// Frees the queue's memory (at shutdown).
void cmd_reply_release();
