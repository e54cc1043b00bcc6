// GigaAM's offline and batch runs: the family's features, one encoder graph
// on the session's scheduler, the head decoded on the host into tokens with
// 40 ms frame times and the text.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "models/gigaam/encoder.h"
#include "orvel.h"

struct orvel_session;

namespace orvel::gigaam {

class GigaamModel;
class GigaamSession;

// Milliseconds per encoder frame (10 ms mel hop, time / 4).
constexpr int kFrameMs = 40;

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* lengths, int n,
                       const orvel_run_params* params);

// Decodes one utterance's encoder output (T frames of d floats) into the
// session's current result; index is -1 for a single run, else the
// utterance's place in the batch.
orvel_status decode_and_populate(GigaamSession* session, GigaamModel* model, const float* enc, int T, int d,
                                 int index);

// Builds the encoder graph over n utterances of T feature frames in a fresh
// compute context of the session and allocates it on the session's
// scheduler (*sched). Failures are logged.
orvel_status prepare_encoder(GigaamSession* session, GigaamModel* model, int T, int n, bool masks, EncoderBuild& eb,
                             ggml_backend_sched_t* sched);

// Fills the graph's positions and runs it with the session's threads,
// timing the run into *encode_us; `who` names the caller in the failure
// message.
orvel_status compute_encoder(GigaamSession* session, ggml_backend_sched_t sched, const EncoderBuild& eb,
                             const char* who, int64_t* encode_us);

// The warning for audio beyond the window the model was trained on.
void warn_if_long(const GigaamModel& model, int n_samples);

} // namespace orvel::gigaam
