// Moonshine Streaming's batch run: utterance by utterance on the CPU, or
// encoded and adapted one by one and decoded in lock-step through one batched
// step graph on GPU-class backends, its self-attention window doubled only
// when decoding reaches it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/encdec_step_loop.h"
#include "layers/threads.h"
#include "models/moonshine/run_internal.h"
#include "models/moonshine_streaming/graphs.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/run_internal.h"
#include "models/moonshine_streaming/steps.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr int32_t kBatchPositionCap = 2048;
constexpr int32_t kInitialWindow = 64;

} // namespace

// The initial self-attention window of the batched decode: 64, or the largest
// power of two not above the position cap P.
int32_t initial_batch_window(int32_t P) {
    int32_t w = kInitialWindow;
    // Halving keeps the window a power of two: P = 50 gives 32 and P = 64 keeps 64. The test
    // against 1 ends the loop when P is zero or negative.
    while (w > P && w > 1)
        w /= 2;
    return w;
}

int32_t batch_position_cap(const MoonshineStreamingHParams& hp) {
    return std::min(hp.max_position_embeddings, kBatchPositionCap);
}

namespace {

// Failures are kept per utterance: one that is empty, too long or fails to encode is left inactive
// while the rest go on. An abort, a missing scheduler or a failed lock-step decode ends the whole
// batch.
orvel_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* samples,
                         const int* counts, int n) {
    const MoonshineStreamingHParams& hp = m.hparams;
    debug::init();
    const int64_t t_start = ggml_time_us();
    std::vector<moonshine::BatchUtt> utts(static_cast<size_t>(n));
    int32_t T_max = 0;
    int32_t n_active = 0;
    std::vector<float> frames;
    for (int i = 0; i < n; ++i) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        moonshine::BatchUtt& u = utts[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        if (check_audio_length(hp, counts[i], "moonshine_streaming run_batch") != ORVEL_STATUS_OK) {
            u.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        // pcm and frames are scratch for one utterance. Only the adapted rows in u.rows last until
        // the joint decode, so frames can be overwritten by the next encode.
        const std::vector<float> pcm = right_pad_pcm(samples[i], counts[i], hp.frame_len);
        int32_t T = 0;
        if (encode_window_to_host(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), false, frames, T) !=
                ORVEL_STATUS_OK ||
            T <= 0)
            continue;
        // An abort seen by the adapter ends the batch like one seen here.
        const orvel_status ast = apply_adapter_window(s, m, frames.data(), T, 0, false, u.rows);
        if (ast == ORVEL_STATUS_ABORTED) return ast;
        if (ast != ORVEL_STATUS_OK) continue;
        u.active = true;
        u.T = T;
        // Taken over active utterances only, so one that was skipped can't enlarge the
        // cross-attention size shared by the batch.
        T_max = std::max(T_max, T);
        ++n_active;
    }
    const int64_t t_enc_end = ggml_time_us();
    if (n_active == 0) return moonshine::push_inactive_results(s, utts);
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const int32_t P = batch_position_cap(hp);
    const int32_t W = initial_batch_window(P);
    std::vector<int32_t> windows;
    moonshine::BatchDecode job = moonshine::lockstep_decode_of(s, m, T_max, n);
    job.tag = "moonshine_streaming run_batch";
    job.kv_tag = "moonshine_streaming";
    // P serves as both the cache's position limit and the token limit, while kv_init starts the
    // window small. From 64, five doublings reach 2048, so short transcripts never pay for the
    // full window.
    job.n_ctx = P;
    job.kv_init = W;
    job.max_new = P;
    // The lambda holds a reference to the local windows vector, so job must not be used after this
    // function returns.
    job.on_step = [&windows](int32_t k) { windows.push_back(k); };
    // Covers encoder and adapter together for the whole batch, whereas apply_adapter_window books
    // its own time under decode_us.
    const int64_t enc_us = t_enc_end - t_start;
    int64_t dec_us = 0;
    ORVEL_TRY(moonshine::decode_batch_lockstep(s, s.kv, sched, job, m.tok, utts, T_max, n_active, enc_us, dec_us));
    // Reached only after a successful decode; on failure the session keeps the windows of an
    // earlier batch.
    s.batch_windows = windows;
    if (env::flag("ORVEL_PERF_DEBUG"))
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                n, T_max, W, P, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n_utterances,
                       const orvel_run_params* params) {
    (void)params;
    // Both paths are handed over: run takes a single utterance, run_batched the whole set, and
    // their signatures must stay as the shared entry expects.
    return moonshine::run_batch_entry<MoonshineStreamingModel, MoonshineStreamingSession>(
        session, samples, n_samples, n_utterances, run, run_batched);
}

} // namespace orvel::moonshine_streaming
