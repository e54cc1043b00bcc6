// The streaming server's two modes, written against the public C interface
// and the caller's streams so they can be driven by tests as well as by main.
#pragma once

#include <cstdio>

#include "orvel.h"

namespace orvel::server {

// The begin of every stream: the chunk and right-context lengths reach the
// model through the buffered-stream extension when it accepts that kind.
orvel_status begin_stream(orvel_session* session, int chunk_ms, int right_ms);

// One live stream of raw float32 samples from `in` until its end; returns the
// process exit code (0, or 1 after a failed stream call).
int run_plain(orvel_session* session, int chunk_ms, int right_ms, FILE* in, FILE* out, FILE* err);

// Framed messages from `in` until the end of input; returns the exit code (0).
int run_serve(orvel_session* session, FILE* in, FILE* out, FILE* err);

// Requires a streaming model, then runs the chosen mode; the exit code.
int run_session(orvel_session* session, bool serve, int chunk_ms, int right_ms, FILE* in, FILE* out, FILE* err);

// The whole program: arguments, opening the model, the chosen mode.
int server_main(int argc, char** argv, FILE* in, FILE* out, FILE* err);

} // namespace orvel::server
