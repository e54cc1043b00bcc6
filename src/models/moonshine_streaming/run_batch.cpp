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

constexpr size_t kCrossCtxBytes = 0x800000;
constexpr size_t kStepCtxBytes = 0x1000000;
constexpr int32_t kBatchPositionCap = 2048;
constexpr int32_t kInitialWindow = 64;

using ResultSet = orvel_session::ResultSet;

ResultSet empty_result(orvel_status st) {
    ResultSet r;
    r.status = st;
    return r;
}

orvel_status run_serial(MoonshineStreamingSession& s, const float* const* samples, const int* counts, int n) {
    for (int i = 0; i < n; ++i) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        if (samples[i] == nullptr || counts[i] <= 0) {
            s.batch_results.push_back(empty_result(ORVEL_STATUS_INVALID_ARGUMENT));
            continue;
        }
        s.truncated = false;
        const orvel_status st = run(&s, samples[i], counts[i], nullptr);
        // A truncated utterance keeps what it decoded, as the batched path does.
        if (st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED)
            s.batch_results.push_back(s.capture_result(st));
        else
            s.batch_results.push_back(empty_result(st));
        // An abort inside the run ends the batch: the callback may not say so
        // twice, and the utterances after it are not to be run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

struct Utt {
    bool active = false;
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT; // of an inactive one
    int32_t T = 0;
    std::vector<float> adapted; // T x D
};

} // namespace

// The initial self-attention window of the batched decode: 64, or the largest
// power of two not above the position cap P.
int32_t initial_batch_window(int32_t P) {
    int32_t w = kInitialWindow;
    while (w > P && w > 1)
        w /= 2;
    return w;
}

int32_t batch_position_cap(const MoonshineStreamingHParams& hp) {
    return std::min(hp.max_position_embeddings, kBatchPositionCap);
}

namespace {

orvel_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* samples,
                         const int* counts, int n) {
    const MoonshineStreamingHParams& hp = m.hparams;
    debug::init();
    const int64_t t_start = ggml_time_us();
    std::vector<Utt> utts(static_cast<size_t>(n));
    int32_t T_max = 0;
    int32_t n_active = 0;
    std::vector<float> frames;
    for (int i = 0; i < n; ++i) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        Utt& u = utts[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        if (check_audio_length(hp, counts[i], "moonshine_streaming run_batch") != ORVEL_STATUS_OK) {
            u.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        const std::vector<float> pcm = right_pad_pcm(samples[i], counts[i], hp.frame_len);
        int32_t T = 0;
        if (encode_window_to_host(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), false, frames, T) !=
                ORVEL_STATUS_OK ||
            T <= 0)
            continue;
        // An abort seen by the adapter ends the batch like one seen here.
        const orvel_status ast = apply_adapter_window(s, m, frames.data(), T, 0, false, u.adapted);
        if (ast == ORVEL_STATUS_ABORTED) return ast;
        if (ast != ORVEL_STATUS_OK) continue;
        u.active = true;
        u.T = T;
        T_max = std::max(T_max, T);
        ++n_active;
    }
    const int64_t t_enc_end = ggml_time_us();
    if (n_active == 0) {
        for (const Utt& u : utts)
            s.batch_results.push_back(empty_result(u.status));
        return ORVEL_STATUS_OK;
    }
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const int32_t P = batch_position_cap(hp);
    const int32_t D = hp.dec_d_model;
    if (s.kv.ready() && s.kv.n_batch == n && s.kv.n_cross == T_max && s.kv.n_ctx == P) {
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.n_past_self = s.kv.n_past = 0;
        s.kv.cross_ready = false;
    } else {
        s.kv.free();
        if (!moonshine_streaming::kv_cache_init_batched(s.kv, s.sched_backends.primary(), P, T_max, D, hp.dec_n_layers,
                                                        n, kv_type_for(s.precision))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }

    const int64_t t_dec = ggml_time_us();
    if (!ensure_compute_ctx(s, kCrossCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    MoonshineStreamingCrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.weights, hp, s.kv, T_max, n);
    if (cg.graph == nullptr || cg.enc_in == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, cg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        const size_t per = static_cast<size_t>(D) * static_cast<size_t>(T_max);
        std::vector<float> packed(per * static_cast<size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i) {
            const Utt& u = utts[static_cast<size_t>(i)];
            if (u.active)
                std::copy(u.adapted.begin(), u.adapted.end(), packed.begin() + static_cast<std::ptrdiff_t>(per * i));
        }
        ggml_backend_tensor_set(cg.enc_in, packed.data(), 0, packed.size() * sizeof(float));
    }
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, cg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming run_batch: cross_kv compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s.kv.cross_ready = true;

    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * static_cast<size_t>(n),
                                        ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> active(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        const Utt& u = utts[static_cast<size_t>(i)];
        active[static_cast<size_t>(i)] = u.active ? 1 : 0;
        const int32_t open = u.active ? u.T : 1;
        for (int32_t t = 0; t < open; ++t)
            cross_mask[static_cast<size_t>(i) * static_cast<size_t>(T_max) + static_cast<size_t>(t)] =
                ggml_fp32_to_fp16(0.0f);
    }

    std::vector<int32_t> windows;
    const EncDecStepFn step = [&](int32_t k, EncDecStepIO& io) -> bool {
        if (!ensure_compute_ctx(s, kStepCtxBytes)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
            return false;
        }
        MoonshineStreamingBatchedStepGraph g =
            build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv, k, T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "moonshine_streaming run_batch: step graph allocation failed — out of memory.");
            return false;
        }
        ggml_backend_tensor_set(g.cross_mask_in, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io.tok = g.tok_in;
        io.pos = g.pos_in;
        io.pos64 = g.kv_idx_in;
        io.mask = g.self_mask_in;
        io.argmax = g.argmax;
        io.graph = g.graph;
        configure_sched_n_threads(sched, s.n_threads);
        windows.push_back(k);
        return true;
    };

    const int32_t W = initial_batch_window(P);
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    std::vector<uint8_t> truncated;
    const std::vector<int32_t> prompt = {hp.decoder_start_token_id};
    const orvel_status st = run_batched_encdec_step_loop(&s, sched, step, prompt, 1, W, P, P, hp.eos_token_id, n,
                                                         active, tokens, nullptr, &truncated);
    if (st != ORVEL_STATUS_OK) return st;
    const int64_t t_end = ggml_time_us();
    const int64_t enc_us = t_enc_end - t_start;
    const int64_t dec_us = t_end - t_dec;
    s.batch_windows = windows;

    int n_trunc = 0;
    for (size_t i = 0; i < truncated.size(); ++i)
        n_trunc += truncated[i] != 0 ? 1 : 0;
    if (n_trunc > 0) {
        s.truncated = true;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                "See orvel_capabilities.max_audio_ms.",
                n_trunc, n, P);
    }
    const int64_t share = std::max(1, n_active);
    for (int i = 0; i < n; ++i) {
        const Utt& u = utts[static_cast<size_t>(i)];
        if (!u.active) {
            s.batch_results.push_back(empty_result(u.status));
            continue;
        }
        const bool tr = static_cast<size_t>(i) < truncated.size() && truncated[static_cast<size_t>(i)] != 0;
        s.batch_results.push_back(
            moonshine::batch_result(m.tok, tokens[static_cast<size_t>(i)], tr, enc_us / share, dec_us / share));
    }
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
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<MoonshineStreamingModel*>(session->model);
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    const BackendKind kind = family_backend_kind(m->backends);
    if (kind == BackendKind::Unknown || kind == BackendKind::Cpu || kind == BackendKind::Accel || n_utterances == 1 ||
        debug::enabled())
        return run_serial(*s, samples, n_samples, n_utterances);
    return run_batched(*s, *m, samples, n_samples, n_utterances);
}

} // namespace orvel::moonshine_streaming
