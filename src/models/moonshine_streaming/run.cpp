// Moonshine Streaming's offline run: the whole utterance encoded, adapted
// and projected into the cross-attention cache, then decoded greedily within
// the generation budget.
#include <cstdint>
#include <vector>

#include "core/debug.h"
#include "core/kv.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/moonshine_streaming/graphs.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/run_internal.h"
#include "models/moonshine_streaming/steps.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr size_t kCrossCtxBytes = 0x400000;

} // namespace

orvel_status check_audio_length(const MoonshineStreamingHParams& hp, int64_t n, const char* tag) {
    // Works out the encoder frame count without building a graph: n is rounded up to whole frames,
    // then halved twice, rounding up each time. With frame_len 80, 1000 samples pad to 1040, which
    // is 13 frames, then 7, then 4 encoder frames. A frame length of zero or less leaves T at 0
    // here, and encode_window_to_host refuses it later.
    const int64_t f = hp.frame_len;
    const int64_t padded = f > 0 ? (n + f - 1) / f * f : n;
    const int64_t T = f > 0 && padded >= f ? ((padded / f + 1) / 2 + 1) / 2 : 0;
    // The padded length is tested as well as T because callers cast the padded size to int32_t,
    // and rounding up can carry a count just under INT32_MAX past it.
    if (padded > INT32_MAX || T > hp.max_position_embeddings) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: %lld samples give %lld encoder frames, beyond the %d adapter positions (at most %lld ms of "
                "audio; see orvel_capabilities.max_audio_ms)",
                tag, static_cast<long long>(n), static_cast<long long>(T), hp.max_position_embeddings,
                static_cast<long long>(moonshine_streaming_max_audio_ms(hp)));
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    return ORVEL_STATUS_OK;
}

orvel_status fill_cross_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& adapted, int32_t T) {
    const int64_t t0 = ggml_time_us();
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_compute_ctx(s, kCrossCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    MoonshineStreamingCrossKvGraph cg = build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T);
    if (cg.graph == nullptr || cg.enc_in == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The scheduler last held another stage's graph, so its assignments are dropped before this
    // one is allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, cg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // enc_in has memory only after the allocation above. The whole vector is copied, so adapted
    // must hold exactly T rows of decoder width.
    ggml_backend_tensor_set(cg.enc_in, adapted.data(), 0, adapted.size() * sizeof(float));
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, cg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming decode: cross_kv compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Set only once the projection has succeeded, because decode_from_kv_cache refuses to start
    // without it.
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    (void)params;
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<MoonshineStreamingModel*>(session->model);
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingHParams& hp = m->hparams;
    s->clear_result();
    if (poll_abort(*s)) return ORVEL_STATUS_ABORTED;
    debug::init();
    // The stages add to these counters with +=, so a run has to start them at zero.
    s->mel_us = s->encode_us = s->decode_us = 0;

    // The adapter has no position row beyond max_position_embeddings frames.
    ORVEL_TRY(check_audio_length(hp, n_samples, "moonshine_streaming run"));
    const std::vector<float> pcm = right_pad_pcm(samples, n_samples, hp.frame_len);
    std::vector<float> frames;
    int32_t T = 0;
    ORVEL_TRY(encode_window_to_host(*s, *m, pcm.data(), static_cast<int32_t>(pcm.size()), true, frames, T));
    if (T < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> adapted;
    ORVEL_TRY(apply_adapter_window(*s, *m, frames.data(), T, 0, true, adapted));
    s->T_enc = T;
    // T is known only after encoding, and the cache is allocated on session backends that the
    // earlier stages brought up. The order from here is fixed: this call sizes the cache and
    // leaves its cross part marked as not ready, fill_cross_cache writes that part and marks it
    // ready, and the decoder then reads it.
    ORVEL_TRY(ensure_kv_cache_for_T(*s, *m, T));
    if (poll_abort(*s)) return ORVEL_STATUS_ABORTED;
    ORVEL_TRY(fill_cross_cache(*s, *m, adapted, T));
    ORVEL_TRY(decode_from_kv_cache(*s, *m, T, true));
    // Truncation is reported through the status alone: the tokens and text decoded up to the limit
    // are already stored in the session.
    return s->truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::moonshine_streaming
