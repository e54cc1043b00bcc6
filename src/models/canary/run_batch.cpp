// Canary's batch run: on GPU-class backends every utterance's features in
// parallel, the encoders one after another into host memory, one batched
// cross-KV pass and lock-step greedy decoding of all utterances; elsewhere
// the offline run once per utterance.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/encdec_step_loop.h"
#include "layers/threads.h"
#include "models/canary/decoder.h"
#include "models/canary/encoder.h"
#include "models/canary/prompt.h"
#include "models/canary/run.h"

namespace orvel::canary {

namespace {

// Upper limit on the tokens generated for one utterance. It also enters the cache size below,
// where it is added to the prompt length.
constexpr int32_t kMaxNewTokens = 512;

// Kinds other than Unknown, Cpu and Accel count as GPU-class, so a kind newly added to the enum
// takes the batched path unless it is excluded here.
bool gpu_class(BackendKind k) {
    return k != BackendKind::Unknown && k != BackendKind::Cpu && k != BackendKind::Accel;
}

// Each utterance through the offline run; its status is its own decode's,
// and an abort inside one ends the batch.
orvel_status run_serial(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp,
                        const float* const* samples, const int* n_samples, int n, const orvel_run_params* params,
                        const RunStyle& style) {
    for (int i = 0; i < n; ++i) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        // An unusable entry still gets a result, so the results stay in step with the caller's
        // indices, and the batch goes on with the next one.
        if (samples[i] == nullptr || n_samples[i] < 1) {
            orvel_session::ResultSet r;
            r.status = ORVEL_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        // The offline run leaves its outcome in the session, and capture_result takes it from
        // there, so whatever the previous utterance left must be cleared first.
        s.truncated = false;
        s.clear_result();
        s.mel_us = s.encode_us = s.decode_us = 0;
        const orvel_status st = run_offline(s, m, hp, samples[i], n_samples[i], params, style);
        // A cut-off transcript is still a transcript: keep its text.
        if (st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            s.batch_results.push_back(s.capture_result(st));
        } else {
            orvel_session::ResultSet r;
            r.status = st;
            s.batch_results.push_back(std::move(r));
        }
        // The callback need not say stop twice: nothing after an aborted run
        // is run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

// What the batched path keeps for one utterance on its way from features to encoder rows. An
// utterance whose active flag is 0 keeps its row in the batch, but its output is ignored and its
// status is reported instead.
struct Utterance {
    uint8_t active = 0;
    std::vector<float> mel;
    int32_t frames = 0;
    // The status an utterance starts with, and what null or empty samples report. Overlong audio
    // replaces it.
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> enc;
    int32_t T_enc = 0;
};

} // namespace

// Checks that the session and its model are both Canary types before handing them to the
// family-neutral run. dynamic_cast gives null for a null model too, so that case is refused as
// well.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    if (session == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<CanaryModel*>(session->model);
    auto* sp = dynamic_cast<CanarySession*>(session);
    if (m == nullptr || sp == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    return run_batch_all(*sp, *m, m->hparams, samples, n_samples, n, params, kCanaryRun);
}

// Chooses between the serial and the batched path, then takes the batched one through features,
// encoders, cache, cross-KV pass and step loop. A bad utterance only drops out with its own
// status, while a failure in a stage that all rows share returns at once for the whole batch.
orvel_status run_batch_all(EncDecSession& s, const EncDecModel& m_ref, const EncDecHParams& hp,
                           const float* const* samples, const int* n_samples, int n, const orvel_run_params* params,
                           const RunStyle& style) {
    if (samples == nullptr || n_samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    const EncDecModel* m = &m_ref;
    if (m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const char* tag = style.batch_tag;
    const GraphStyle& gs = *style.graphs;

    // A single utterance gains nothing from batching. With debugging on, the offline run is used
    // as well, and so it is when the session's dec_flash is off.
    const bool batched = n != 1 && gpu_class(family_backend_kind(m->backends)) && s.dec_flash && !debug::enabled();
    if (!batched) return run_serial(s, m_ref, hp, samples, n_samples, n, params, style);

    debug::init();
    std::vector<int32_t> prompt;
    // All utterances share params, so one prompt serves every row. Lock-step decoding relies on
    // this: each row starts with the same P positions filled.
    orvel_status st = style.prompt(*m, params, prompt, nullptr);
    if (st != ORVEL_STATUS_OK) return st;
    const int32_t P = static_cast<int32_t>(prompt.size());
    const int32_t n_threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    const size_t B = static_cast<size_t>(n);

    std::vector<Utterance> u(B);
    int64_t t0 = ggml_time_us();
    // Each worker writes only to its own element of u, which was sized beforehand, so no lock is
    // needed. The lambda returns true even for unusable input, which simply stays inactive.
    parallel_for_all(n, n_threads, [&](int32_t i) {
        Utterance& x = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        int32_t mels = 0, frames = 0;
        const int32_t fst =
            m->frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), x.mel, mels, frames, 1);
        if (fst == ORVEL_STATUS_OK && frames >= 1) {
            x.frames = frames;
            x.active = 1;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    int64_t encode_us = 0;
    int32_t T_max = 0;
    for (size_t i = 0; i < B; ++i) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        Utterance& x = u[i];
        if (!x.active) continue;
        // The encoder length is predicted from the feature frames, so overlong audio is turned
        // away before any encoder work is spent on it. A pos_emb_max_len below 1 means no limit is
        // checked.
        const int32_t t_pred = canary_predict_t_enc(x.frames, hp.subsampling_factor);
        if (hp.pos_emb_max_len >= 1 && t_pred > hp.pos_emb_max_len) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %d too long \xe2\x80\x94 %d encoder frames exceed the %d the model "
                    "supports (~%.0f s max). See orvel_capabilities.max_audio_ms.",
                    tag, static_cast<int>(i), t_pred, hp.pos_emb_max_len,
                    static_cast<double>(m->caps.max_audio_ms) / 1000.0);
            x.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            x.active = 0;
            continue;
        }
        const orvel_status est = encode_to_host(s, *m, hp, x.mel, x.frames, x.enc, x.T_enc, encode_us, style);
        if (est != ORVEL_STATUS_OK || x.T_enc < 1) {
            x.active = 0;
            continue;
        }
        // The features are not needed once encoded. clear() alone would keep the capacity, and a
        // large batch would then hold features and encoder rows together.
        x.mel.clear();
        x.mel.shrink_to_fit();
        T_max = std::max(T_max, x.T_enc);
    }
    // With nothing left to decode, T_max is still 0 and no cache or graph can be shaped from it,
    // so the statuses are reported here.
    const bool any = std::any_of(u.begin(), u.end(), [](const Utterance& x) { return x.active != 0; });
    if (!any) {
        for (const Utterance& x : u) {
            orvel_session::ResultSet r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return ORVEL_STATUS_OK;
    }

    const int32_t cap = hp.max_position > 0 ? hp.max_position : 1024;
    const int32_t c = s.n_ctx >= 1 && s.n_ctx < cap ? s.n_ctx : cap;
    // Doubles from 1024 until prompt and new tokens fit, then cuts to the context limit. A prompt
    // of 10 needs 522 and gets 1024; one of 600 needs 1112 and gets 2048, or 1024 if c is 1024.
    int64_t e = 1024;
    while (e < static_cast<int64_t>(P) + kMaxNewTokens) e *= 2;
    const int32_t kv_cap = static_cast<int32_t>(std::min<int64_t>(e, c));
    // Every row's prompt is written into kv_cap positions.
    if (kv_cap < P) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: the decoder context of %d positions cannot hold the %d-token prompt; raise "
                "orvel_session_params.n_ctx.",
                tag, kv_cap, P);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    const ggml_type kv_type = kv_type_for(s.precision);
    CanaryKvCache& kv = s.kv;
    ggml_backend_sched_t sched = nullptr;
    // One scheduler serves the encoder, cross-KV and step graphs, so it is sized for the largest
    // of them.
    if (s.sched_backends.ensure(m->backends, tag) == ORVEL_STATUS_OK)
        sched = s.sched_backends.sched(std::max({kSchedGraphNodes, encoder_graph_nodes(hp),
                                                 cross_kv_graph_nodes(hp, true), decoder_graph_nodes(hp, true)}));
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The cache is reused only when batch size, encoder length, context and element type all
    // match. T_max follows the longest utterance, so a batch whose longest one has 190 rows cannot
    // reuse a cache made for 188.
    const bool same_shape = kv.allocated() && kv.n_batch == n && kv.T_enc == T_max && kv.n_ctx == kv_cap &&
                            kv.self_k != nullptr && kv.self_k->type == kv_type;
    if (same_shape) {
        // The kept buffer still holds the previous batch's keys and values. Both fill counters and
        // cross_ready go back too, since the cross entries belong to other audio.
        ggml_backend_buffer_clear(kv.buf, 0);
        kv.filled = 0;
        kv.filled_copy = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        if (!kv_cache_init_tagged(kv, s.sched_backends.primary(), kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, n,
                                  kv_type, gs.tag, style.kv_type_note)) {
            if (style.kv_sizes_in_messages) {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "%s: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                        "layers x %d batch) \xe2\x80\x94 out of memory.",
                        tag, kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, n);
            } else {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: batched KV cache allocation failed \xe2\x80\x94 out of memory.",
                        tag);
            }
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }

    // The decode time starts here, so it includes the cross-KV pass.
    const int64_t dec_t0 = ggml_time_us();
    const size_t D = static_cast<size_t>(hp.dec_d_model), Tm = static_cast<size_t>(T_max);
    if (!new_compute_ctx(s, 8, cross_kv_graph_nodes(hp, true))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.cross_ctx_oom);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        const CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m->weights, hp, kv, T_max, n, gs);
        if (cg.graph == nullptr || cg.enc_in == nullptr ||
            ggml_nelements(cg.enc_in) != static_cast<int64_t>(B * Tm * D))
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, cg.graph)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.cross_alloc_oom);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        // Layout is B blocks of T_max rows, each D floats wide. With T_max 5 and D 4, utterance 2
        // starts at float 40; if it has 3 rows, 12 floats are copied and the last 8 stay zero.
        // Inactive blocks are all zero.
        std::vector<float> packed(B * Tm * D, 0.0f);
        for (size_t b = 0; b < B; ++b) {
            const Utterance& x = u[b];
            if (!x.active) continue;
            const size_t rows = std::min(Tm, static_cast<size_t>(x.T_enc));
            std::copy_n(x.enc.begin(), static_cast<ptrdiff_t>(std::min(rows * D, x.enc.size())),
                        packed.begin() + static_cast<ptrdiff_t>(b * Tm * D));
        }
        // Input can only be written after the scheduler has allocated the graph, because the
        // tensor has no memory before that.
        ggml_backend_tensor_set(cg.enc_in, packed.data(), 0, packed.size() * sizeof(float));
        configure_sched_n_threads(sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(sched, cg.graph) != GGML_STATUS_SUCCESS)
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        kv.cross_ready = true;
    }

    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    // Added to the attention scores: 0 keeps an encoder row, minus infinity hides padding. With
    // T_max 5, an utterance of 3 rows gets 0, 0, 0, -inf, -inf.
    std::vector<ggml_fp16_t> cross_mask(B * Tm, ninf);
    for (size_t b = 0; b < B; ++b) {
        // An inactive row keeps one position open. If all were minus infinity, the softmax would
        // yield NaN for that row.
        const int32_t k = u[b].active ? u[b].T_enc : 1;
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(b * Tm), std::min<size_t>(Tm, static_cast<size_t>(k)),
                    zero);
    }
    // The largest power of two not above 64 or kv_cap: 64 for a cache of 1024, 32 for one of 50.
    int32_t kv_init = 1;
    while (kv_init * 2 <= std::min(64, kv_cap)) kv_init *= 2;

    StepGraphBatched last_graph;
    // Builds and allocates the graph for one cache length and hands its tensors to the step loop,
    // which fills in tokens, positions and self mask and computes it. Each call makes a fresh
    // session context, so tensors from an earlier call must not be used afterwards.
    const EncDecStepFn step = [&](int32_t kv_len, EncDecStepIO& io) {
        if (!new_compute_ctx(s, 16, decoder_graph_nodes(hp, true))) return false;
        last_graph = build_step_graph_batched(s.compute_ctx, m->weights, hp, kv, kv_len, T_max, n, s.dec_flash, gs);
        if (last_graph.graph == nullptr || last_graph.argmax == nullptr) return false;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, last_graph.graph)) return false;
        // The cross mask stays the same throughout decoding, but every rebuilt graph has a newly
        // allocated tensor, so it is uploaded each time.
        ggml_backend_tensor_set(last_graph.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        configure_sched_n_threads(sched, s.n_threads);
        io.tok = last_graph.token_ids;
        io.pos = last_graph.pos_ids;
        io.pos64 = last_graph.kv_idx;
        io.mask = last_graph.self_mask;
        io.argmax = last_graph.argmax;
        io.graph = last_graph.graph;
        return true;
    };
    // The loop gets its own copy of the flags; the results below go by u, which still tells which
    // utterances were decoded.
    std::vector<uint8_t> active(B), truncated;
    for (size_t b = 0; b < B; ++b) active[b] = u[b].active;
    std::vector<std::vector<int32_t>> tokens(B);
    st = run_batched_encdec_step_loop(&s, sched, step, prompt, P, kv_init, kMaxNewTokens, kv_cap, hp.eos, n, active,
                                      tokens, nullptr, &truncated);
    if (st != ORVEL_STATUS_OK) return st;
    const int64_t decode_us = ggml_time_us() - dec_t0;

    // Never below 1, so the time shares below cannot divide by zero.
    const int64_t n_active = std::max<int64_t>(1, std::count(active.begin(), active.end(), 1));
    const bool keep = style.keep_special_tokens || (params != nullptr && params->keep_special_tokens);
    for (size_t b = 0; b < B; ++b) {
        orvel_session::ResultSet r;
        if (!u[b].active) {
            r.status = u[b].status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        r.text = tokens_to_text(*m, tokens[b], keep);
        // Without tokens there is no segment, yet the utterance still counts as having a result,
        // with empty text.
        if (!tokens[b].empty()) {
            orvel_session::SegmentEntry seg;
            seg.text = r.text;
            r.segments.push_back(std::move(seg));
        }
        r.timestamp_kind = 0;
        r.has_result = true;
        r.status = ORVEL_STATUS_OK;
        // A cut-off utterance keeps its text and marks the session as truncated too. The size
        // check covers a vector the loop left empty.
        if (b < truncated.size() && truncated[b]) {
            r.status = ORVEL_STATUS_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        // The stages are timed for the batch as a whole, so each utterance reports an equal share:
        // 90 ms over 3 active utterances gives 30 ms each.
        r.mel_us = mel_us / n_active;
        r.encode_us = encode_us / n_active;
        r.decode_us = decode_us / n_active;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("ORVEL_PERF_DEBUG")) {
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                tag, n, T_max, kv_cap, P, mel_us / 1000.0, encode_us / 1000.0, n, decode_us / 1000.0);
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::canary
