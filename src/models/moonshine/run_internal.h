// Pieces the offline and the batch runs share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml-backend.h"
#include "models/moonshine/graphs.h"
#include "models/moonshine/model.h"

namespace orvel::moonshine {

using debug::dump_if;
// True (aborted flag set) when the abort callback asks to stop.
bool poll_abort(orvel_session& s);
// The rest of one per-token decoding step once g is built in the session's
// compute context: token at position n_past in, the next token out (the
// graph's argmax or the host's, the last of equal maxima), n_past and the
// cache advanced by one. `tag` leads the messages; after the first step the
// block outputs dump_block(i, L) picks are dumped (null: all of them).
orvel_status compute_decoder_step(orvel_session& s, MoonshineKvCache& kv, ggml_backend_sched_t sched,
                                  const MoonshineDecoderGraph& g, const char* tag, bool (*dump_block)(int32_t, int32_t),
                                  int32_t& n_past, int32_t token, bool is_first, const char* dump_name,
                                  int32_t& next);
// The session's scheduler over its own backends, created on first use; null
// after a logged error.
ggml_backend_sched_t session_sched(MoonshineSession& s, const MoonshineModel& m, const char* tag);
// The samples and the positions 0 .. T_enc - 1.
void upload_encoder_inputs(const MoonshineEncoderGraph& eg, const float* samples, int32_t n);
// The decoded text, one leading space removed.
std::string decode_text(const orvel::Tokenizer& tok, const std::vector<int32_t>& tokens);
inline std::string decode_text(const MoonshineModel& m, const std::vector<int32_t>& tokens) {
    return decode_text(m.tok, tokens);
}
// A batch entry that decoded: 18 when truncated, else 0; its text as one
// segment when there are tokens; the batch's encode and decode time shared
// out evenly.
orvel_session::ResultSet batch_result(const orvel::Tokenizer& tok, const std::vector<int32_t>& tokens,
                                      bool truncated, int64_t encode_us, int64_t decode_us);
// One segment holding the whole text (times 0), when there are tokens.
void publish_text(MoonshineSession& s, const MoonshineModel& m, const std::vector<int32_t>& tokens);


// The batch runs of both Moonshine families.
using RunOneFn = orvel_status (*)(orvel_session*, const float*, int, const orvel_run_params*);
// Utterance by utterance through run_one, one result each (1 for a null or
// empty one); an abort inside a run ends the batch, whatever the callback
// answers afterwards.
orvel_status run_serial(orvel_session& s, RunOneFn run_one, const float* const* samples, const int* counts, int n);
// True when the batch is decoded in lock-step: a GPU-class backend, more than
// one utterance and no tensor dumps.
bool decode_in_lockstep(const orvel::BackendPlan& plan, int n_utterances);

// A family's batch entry: arguments checked, then run serially (see
// run_serial) or through `batched(session, model, samples, counts, n)`.
template <class Model, class Session, class Batched>
orvel_status run_batch_entry(orvel_session* session, const float* const* samples, const int* n_samples,
                             int n_utterances, RunOneFn run_one, Batched batched) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<Model*>(session->model);
    auto* s = dynamic_cast<Session*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (!decode_in_lockstep(m->backends, n_utterances))
        return run_serial(*s, run_one, samples, n_samples, n_utterances);
    return batched(*s, *m, samples, n_samples, n_utterances);
}

// One utterance of a lock-step batch: an active one holds T encoder rows of
// the decoder width.
struct BatchUtt {
    bool active = false;
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT; // of an inactive one
    int32_t T = 0;
    std::vector<float> rows;
};

// What a family's lock-step decode brings besides its utterances.
struct BatchDecode {
    const char* tag = nullptr;    // leads the messages, "<family> run_batch"
    const char* kv_tag = nullptr; // leads the cache's own messages
    ggml_backend_t backend = nullptr;
    int32_t n_ctx = 0;   // self-attention rows per utterance, the largest window
    int32_t kv_init = 0; // the first self-attention window
    int32_t max_new = 0; // the position cap; the truncation warning names it
    int32_t d = 0;
    int32_t n_layers = 0;
    int32_t start = 0;
    int32_t eos = 0;
    // The session's compute context replaced by one of `bytes`; null when it
    // cannot be allocated.
    std::function<ggml_context*(size_t bytes)> new_ctx;
    // The family's graphs over the batch, built in ctx.
    std::function<MoonshineCrossKvGraph(ggml_context* ctx)> cross;
    std::function<MoonshineBatchedStepGraph(ggml_context* ctx, int32_t n_kv)> step;
    // Told each self-attention window a step graph is built for; may be empty.
    std::function<void(int32_t n_kv)> on_step;
};

// The parts of a BatchDecode that both families fill alike: the session's
// backend and compute context, the decoder's geometry and tokens, and the
// family's batched graphs (found by argument lookup) over n utterances of up
// to T_max rows. s and m outlive the decode.
template <class Session, class Model>
BatchDecode lockstep_decode_of(Session& s, const Model& m, int32_t T_max, int32_t n) {
    BatchDecode job;
    job.backend = s.sched_backends.primary();
    job.d = m.hparams.dec_d_model;
    job.n_layers = m.hparams.dec_n_layers;
    job.start = m.hparams.decoder_start_token_id;
    job.eos = m.hparams.eos_token_id;
    job.new_ctx = [&s](size_t bytes) { return ensure_compute_ctx(s, bytes) ? s.compute_ctx : nullptr; };
    job.cross = [&s, &m, T_max, n](ggml_context* ctx) {
        return build_cross_kv_graph_batched(ctx, m.weights, m.hparams, s.kv, T_max, n);
    };
    job.step = [&s, &m, T_max, n](ggml_context* ctx, int32_t k) {
        return build_step_graph_batched(ctx, m.weights, m.hparams, s.kv, k, T_max, n, true);
    };
    return job;
}

// Every utterance's result when none is active: its status, no text.
orvel_status push_inactive_results(orvel_session& s, const std::vector<BatchUtt>& utts);
// The cache (re)made for the batch, the cross K/V of every active utterance,
// the lock-step decode and one result per utterance, the encode and decode
// times (dec_us, from the cross projection on) shared out evenly.
orvel_status decode_batch_lockstep(orvel_session& s, MoonshineKvCache& kv, ggml_backend_sched_t sched,
                                   const BatchDecode& job, const orvel::Tokenizer& tok,
                                   const std::vector<BatchUtt>& utts, int32_t T_max, int32_t n_active,
                                   int64_t enc_us, int64_t& dec_us);

} // namespace orvel::moonshine
