// Voxtral Realtime's live stream: each pass computes mel frames for the new
// audio, turns whole groups of them into audio tokens with the incremental
// embedder and the ring-cached encoder, prefills the decoder once the prompt
// has its audio, decodes one position per new audio token on a sliding
// decoder ring, and publishes the whole text so far. Consumed samples,
// consumed audio tokens and old encoder keys are dropped as the stream goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ggml.h"
#include "models/voxtral_realtime/model.h"
#include "orvel.h"

namespace orvel::voxtral_realtime {

constexpr int32_t kDefaultIntervalMs = 1000;
constexpr int32_t kMinEncRingRows = 1536;
constexpr int32_t kMaxEncChunk = 512;

// MiB of the compute context a pass builds a graph of `nodes` in.
int32_t stream_ctx_mib(size_t nodes);
// Frames per encoder chunk: the largest multiple of ds up to 512.
int32_t enc_chunk_frames(const HParams& hp);
// Rows of the encoder ring: room for the window and a whole chunk.
int32_t enc_ring_rows(const HParams& hp);
// Slots of the decoder ring: the window, but no more than the positions.
int32_t dec_ring_slots(const HParams& hp);

// The timeline a pass works on, in samples (64-bit: long streams pass 2^31).
struct PassWindow {
    int64_t first_frame = 0; // s
    int64_t start = 0;       // a = hop * s
    int64_t end = 0;         // L
    int64_t stable_frames = 0; // frames whose window lies in the audio received: q + 1
};
PassWindow pass_window(const HParams& hp, int64_t consumed_frames, int64_t dropped, int64_t retained, int32_t delay,
                       bool final);
// Samples a feed must add before a pass runs.
int64_t interval_samples(int32_t sample_rate, int32_t interval_ms);

bool accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind);
orvel_status resolve_stream_ext(const orvel_stream_params* params, const Model& m, int32_t& delay,
                                int32_t& interval_ms);
orvel_status stream_validate(const orvel_session* session, const orvel_run_params* run_params,
                             const orvel_stream_params* stream_params);
orvel_status stream_begin(orvel_session* session, const orvel_run_params* run_params,
                          const orvel_stream_params* stream_params);
orvel_status stream_feed(orvel_session* session, const float* samples, int n_samples, orvel_stream_update* update);
orvel_status stream_finalize(orvel_session* session, orvel_stream_update* update);
void stream_reset(orvel_session* session);

void publish_stream_text(Session& s, const Model& m, const std::string& text, int64_t end_ms);
orvel_status stream_process(Session& s, const Model& m, bool final, bool& changed);
bool stream_run_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                      int64_t* compute_us);
// Moves, in every encoder layer, the `keep` ring rows that end at row `end`
// to rows 0 ... keep - 1 (K and V); the two ranges may overlap.
void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t end);

} // namespace orvel::voxtral_realtime
