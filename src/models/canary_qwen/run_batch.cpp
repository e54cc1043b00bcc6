// Canary-Qwen's batch run: with flash attention in the decoder, features in
// parallel, each utterance's encoder on its own, then one prompt pass over
// every prompt and the shared lock-step greedy loop; otherwise the offline
// run per utterance.
#include <algorithm>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/canary_qwen/decoder.h"
#include "models/canary_qwen/run.h"

namespace orvel::canary_qwen {

namespace {

constexpr const char* kTag = "canary_qwen run_batch";// Each utterance through the offline run from a clean slate: a truncation
// What one utterance carries from stage to stage. A slot that drops out before its status is set
// reports INVALID_ARGUMENT by default, and ready turns true only once the encoder and both length
// checks have passed. The slot's index is also its column in the batched graphs and cache.
struct Utterance {
    bool ready = false;
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_frames = 0;
    std::vector<float> audio;
    int32_t n_rows = 0;
    std::vector<int32_t> prompt;
};

// The prompt pass over every ready prompt, zero-padded to the longest; the
// first generated ids land in `first`.
orvel_status prefill_batched(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<Utterance>& u,
                             int32_t T, int32_t A, std::vector<int32_t>& first) {
    const CanaryQwenHParams& hp = m.hparams;
    const int32_t B = static_cast<int32_t>(u.size());
    if (reset_ctx(s, graph_ctx_mib(32, prefill_graph_nodes(hp))) != ORVEL_STATUS_OK)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const PrefillGraphBatched g =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T, std::max(A, 1), B, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the allocation of the graph before this one and has to be reset
    // before another graph is allocated on it.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const size_t Tn = static_cast<size_t>(T), E = static_cast<size_t>(hp.dec_hidden), Bn = u.size();
    const size_t prefix = m.prompt_prefix.size();
    // Laid out column by column, T slots each. Columns that are not ready keep token 0 and last
    // index 0, which stay in range, and their output is ignored.
    std::vector<int32_t> ids(Tn * Bn, 0), last(Bn, 0);
    // These two complement each other: a text slot keeps scale 1 and a zero row, while an audio
    // slot gets scale 0 and its encoder row, so no slot carries both.
    std::vector<float> rows(E * Tn * Bn, 0.0f), scale(Tn * Bn, 1.0f);
    for (size_t b = 0; b < Bn; ++b) {
        if (!u[b].ready) continue;
        const size_t len = std::min(Tn, u[b].prompt.size());
        std::copy_n(u[b].prompt.begin(), len, ids.begin() + static_cast<std::ptrdiff_t>(b * Tn));
        // Index of the last real token, not of the padding: a prompt of 100 tokens in a batch
        // padded to 140 takes its first output from slot 99.
        last[b] = static_cast<int32_t>(len) - 1;
        // Every prompt starts with the same prefix, so the audio starts at
        // the same position in every column.
        for (size_t j = 0; j < static_cast<size_t>(u[b].n_rows) && prefix + j < len; ++j) {
            // With T = 140 and a prefix of 10, the first audio row of column 1 goes to slot 140 +
            // 10 = 150. The bound on len keeps rows from spilling past the prompt into the next
            // column.
            std::copy_n(u[b].audio.begin() + static_cast<std::ptrdiff_t>(j * E), E,
                        rows.begin() + static_cast<std::ptrdiff_t>((b * Tn + prefix + j) * E));
            scale[b * Tn + prefix + j] = 0.0f;
        }
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_dense, rows.data(), 0, ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.keep_mask, scale.data(), 0, ggml_nbytes(g.keep_mask));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
    std::vector<int64_t> kv_rows(Tn * Bn);
    // The cache row restarts in each column: with T = 140, slot 150 is row 10 of column 1. Padding
    // gets rows too, behind the shorter prompts.
    for (size_t i = 0; i < kv_rows.size(); ++i) kv_rows[i] = static_cast<int64_t>(i % Tn);
    ggml_backend_tensor_set(g.kv_idx, kv_rows.data(), 0, ggml_nbytes(g.kv_idx));
    lm_run::set_prompt_inputs(g.positions, g.mask, T);
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    first.assign(Bn, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, Bn * sizeof(int32_t));
    return ORVEL_STATUS_OK;
}

// Takes the tokens by value, so removing the end token leaves the caller's list alone. The status
// is OK here, and the caller changes it for a truncated output.
orvel_session::ResultSet finish(const CanaryQwenModel& m, std::vector<int32_t> tokens, int64_t n_samples) {
    orvel_session::ResultSet r;
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    r.text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    r.timestamp_kind = 0;
    r.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = r.text;
    seg.t0_ms = 0;
    seg.t1_ms = lm_run::segment_end_ms(n_samples, m.hparams.sample_rate);
    r.segments.push_back(std::move(seg));
    r.status = ORVEL_STATUS_OK;
    return r;
}

} // namespace

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    auto* sp = dynamic_cast<CanaryQwenSession*>(session);
    if (sp == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<CanaryQwenModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    CanaryQwenSession& s = *sp;
    const CanaryQwenHParams& hp = m->hparams;

    // Dumps are written by the single run, as the batch path encodes with dumping off, so
    // debugging goes through it. A batch of one has no steps to share.
    if (!s.dec_flash || n == 1 || debug::enabled())
        return lm_run::run_per_utterance(s, &run, samples, n_samples, n, params);

    debug::init();
    const int32_t cap = decoder_context(s, hp);
    const int32_t threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    const size_t B = static_cast<size_t>(n);
    std::vector<Utterance> u(B);

    int64_t t0 = ggml_time_us();
    // Each call writes only to its own slot, so the slots need no lock. The frontend gets one
    // thread because the parallelism is already across utterances. Bad input or a failed frontend
    // returns true like a good one; the failure is carried by n_frames staying 0.
    parallel_for_all(n, threads, [&](int32_t i) {
        Utterance& x = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        int32_t n_mels = 0, frames = 0;
        if (m->frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), x.mel, n_mels, frames, 1) ==
            ORVEL_STATUS_OK)
            x.n_frames = frames;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    const int64_t fixed = static_cast<int64_t>(m->prompt_prefix.size() + m->prompt_suffix.size());
    int64_t enc_us = 0;
    for (size_t b = 0; b < B; ++b) {
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        Utterance& x = u[b];
        if (x.n_frames < 1) continue;
        // A prompt that cannot fit is refused before its encoder pass.
        const int64_t rows = encoder_rows_for(x.n_frames);
        // With a cap of 1024 and 15 fixed tokens, 753 rows just fit (753 + 15 + 256 = 1024) and
        // 754 are refused. The refusal is that utterance's own status; the others go on.
        if (rows + fixed + kMaxNewTokens > cap) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %d input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) "
                    "or split it.",
                    kTag, static_cast<int>(b), static_cast<int>(rows), static_cast<int>(fixed), cap,
                    static_cast<long long>(rows + fixed + kMaxNewTokens));
            x.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        int64_t us = 0;
        const orvel_status st = encode_utterance(s, *m, x.mel.data(), x.n_frames, false, kTag, x.n_rows, us);
        // The features are not needed after the encoder. Clearing alone keeps the capacity;
        // shrink_to_fit asks for the memory back while the rest of the batch is encoded.
        x.mel.clear();
        x.mel.shrink_to_fit();
        if (st != ORVEL_STATUS_OK) {
            x.status = st;
            continue;
        }
        enc_us += us;
        // The next encoder pass would overwrite s.audio. The swap takes the rows out without a
        // copy and leaves the session an empty vector, which that pass resizes.
        x.audio.swap(s.audio);
        x.prompt = build_prompt(*m, x.n_rows);
        const int64_t need = static_cast<int64_t>(x.prompt.size()) + kMaxNewTokens;
        if (need > cap) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %d input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) "
                    "or split it.",
                    kTag, static_cast<int>(b), x.n_rows, static_cast<int>(x.prompt.size()) - x.n_rows, cap,
                    static_cast<long long>(need));
            x.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        x.ready = true;
    }

    int32_t T = 0, A = 0;
    for (const Utterance& x : u) {
        if (!x.ready) continue;
        T = std::max(T, static_cast<int32_t>(x.prompt.size()));
        A = std::max(A, x.n_rows);
    }
    // T stays 0 when no utterance is ready. Each then gets an empty result with its own status,
    // and the call itself succeeds.
    if (T == 0) {
        for (const Utterance& x : u) s.batch_results.push_back(lm_run::empty_result(x.status));
        return ORVEL_STATUS_OK;
    }

    // Every column gets room for the longest prompt plus a full output: prompts of 140 and 100
    // tokens both lead to a request for 396 rows, held to cap. The columns number n, not just the
    // ready ones, because column and utterance share an index.
    const int32_t n_kv = std::min(lm_run::cache_rows_for(static_cast<int64_t>(T) + kMaxNewTokens), cap);
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    orvel_status st = lm_run::ensure_cache_batched(s.kv_batched, m->backends.primary, n_kv, n, shape, kTag);
    if (st != ORVEL_STATUS_OK) {
        s.batched_n_seq = s.batched_n_ctx = 0;
        return st;
    }
    s.batched_n_seq = n;
    s.batched_n_ctx = n_kv;

    std::vector<int32_t> first;
    st = prefill_batched(s, *m, u, T, A, first);
    if (st != ORVEL_STATUS_OK) return st;

    causal_lm::StepBatchedState state;
    // Columns that are not ready stay inactive at position 0, and their lists in tokens stay
    // empty.
    state.active.assign(B, 0);
    state.first_tokens = first;
    state.start_positions.assign(B, 0);
    // Each list starts with its prompt pass's token, which the cap counts.
    std::vector<std::vector<int32_t>> tokens(B);
    for (size_t b = 0; b < B; ++b) {
        if (!u[b].ready) continue;
        state.active[b] = 1;
        // Generation starts right behind the utterance's own prompt, not behind the padding: in a
        // batch padded to 140, a prompt of 100 starts at position 100.
        state.start_positions[b] = static_cast<int32_t>(u[b].prompt.size());
        tokens[b].push_back(first[b]);
    }
    // This drops the prompt graph; what the steps need from it is already in first and in
    // kv_batched.
    if (reset_ctx(s, graph_ctx_mib(16, step_graph_nodes(hp))) != ORVEL_STATUS_OK)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int32_t step_kv = lm_run::step_rows(T, kMaxNewTokens, 0, n_kv);
    const StepGraphBatched sg =
        build_step_graph_batched(s.compute_ctx, m->weights, hp, s.kv_batched, step_kv, n, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, *m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    configure_sched_n_threads(sched, s.n_threads);
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    st = causal_lm::run_batched_step_loop(&s, sched, sg.io(), n, step_kv, hp.eos_id, kMaxNewTokens, state, tokens, &stats,
                                          &truncated);
    if (st != ORVEL_STATUS_OK) return st;

    // The stages are timed for the batch as a whole, so each ready utterance reports an equal
    // share: 30 ms of mel time over two ready ones gives 15 ms each. Time spent on the others is
    // in the total but they are not in the divisor.
    const int64_t n_ready = std::max<int64_t>(
        1, std::count_if(u.begin(), u.end(), [](const Utterance& x) { return x.ready; }));
    for (size_t b = 0; b < B; ++b) {
        if (!u[b].ready) {
            s.batch_results.push_back(lm_run::empty_result(u[b].status));
            continue;
        }
        orvel_session::ResultSet r = finish(*m, tokens[b], n_samples[b]);
        // One truncated utterance sets the session's flag, but only its own result changes status.
        // The list starts empty and is filled by the loop, so the index is checked against its
        // size.
        if (b < truncated.size() && truncated[b]) {
            s.truncated = true;
            r.status = ORVEL_STATUS_OUTPUT_TRUNCATED;
        }
        r.mel_us = mel_us / n_ready;
        r.encode_us = enc_us / n_ready;
        r.decode_us = stats.elapsed_us / n_ready;
        s.batch_results.push_back(std::move(r));
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::canary_qwen
