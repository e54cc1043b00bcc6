// Granite Speech's batch run: with flash attention in the decoder, features
// in parallel, each utterance encoded and projected in turn, one prompt pass
// over every prompt and the shared lock-step greedy loop; otherwise the
// offline run per utterance.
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
#include "layers/causal_lm.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/granite/decoder.h"
#include "models/granite/encoder.h"
#include "models/granite/prompt.h"
#include "models/granite/run.h"

namespace orvel::granite {

namespace {

constexpr const char* kTag = "granite run_batch";// Each utterance through the offline run from a clean slate: one
} // namespace

// Sequence index and utterance index are the same throughout: a failed utterance keeps its slot in
// every array, in the cache and in both graphs, and is only marked not ready. A failure of one
// utterance ends up in its own result status, whereas a failure of a shared step returns at once
// without a result for anyone.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    auto* sp = dynamic_cast<GraniteSession*>(session);
    if (sp == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<GraniteModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    GraniteSession& s = *sp;
    const GraniteHParams& hp = m->hparams;

    // Dumps are per utterance: a process that has switched them on runs the
    // utterances one by one.
    if (!s.dec_flash || n == 1 || debug::enabled())
        return lm_run::run_per_utterance(s, &run, samples, n_samples, n, params);
    debug::init();

    // Prefix and suffix are built once, because every prompt in the batch has the same text around
    // its own audio rows.
    std::vector<int32_t> prefix, suffix;
    orvel_status st = build_granite_affixes(*m, params, prefix, suffix);
    if (st != ORVEL_STATUS_OK) return st;
    // Both id lists are checked against the vocabulary size before any audio work starts, since
    // the same ids are copied into every prompt below.
    for (const auto* ids : {&prefix, &suffix}) {
        st = lm_run::check_ids(kTag, *ids, hp.dec_vocab_size);
        if (st != ORVEL_STATUS_OK) return st;
    }
    const int32_t n_prefix = static_cast<int32_t>(prefix.size()), n_suffix = static_cast<int32_t>(suffix.size());
    const int32_t n_ctx = lm_run::session_context(s.n_ctx, hp.dec_max_position_embeddings);
    const int32_t n_threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    const size_t B = static_cast<size_t>(n);

    // Features in parallel, one thread each.
    std::vector<std::vector<float>> rows(B);
    std::vector<int32_t> T(B, 0);
    // The starting status already covers a null or empty utterance, so the worker below can return
    // early for it without writing anything.
    std::vector<orvel_status> status(B, ORVEL_STATUS_INVALID_ARGUMENT);
    int64_t t0 = ggml_time_us();
    // Each worker writes only the elements of its own index, and the vectors are sized beforehand,
    // so no lock is needed. The lambda returns true even when the features fail: the failure is
    // kept in status and leaves T at 0, which the encoder loop skips.
    parallel_for_all(n, n_threads, [&](int32_t i) {
        const size_t b = static_cast<size_t>(i);
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        int32_t t = 0;
        // The extractor gets a single thread because the parallelism is already spent across the
        // utterances.
        const orvel_status fst = compute_mel_encoder_input(*m->frontend, samples[i], n_samples[i], 1, rows[b], t);
        status[b] = fst;
        if (fst == ORVEL_STATUS_OK) T[b] = t;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    // Encoder and projector in turn.
    std::vector<uint8_t> ready(B, 0);
    std::vector<std::vector<float>> audio(B);
    std::vector<int32_t> n_audio(B, 0), prompt_len(B, 0);
    int64_t enc_total = 0;
    for (size_t b = 0; b < B; ++b) {
        // An abort between two utterances drops the whole batch, and no result has been pushed at
        // this point.
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        if (T[b] < 1) continue;
        int64_t enc_us = 0;
        st = encode_and_project(s, *m, rows[b], T[b], false, audio[b], n_audio[b], enc_us);
        enc_total += enc_us;
        // The features are not needed after encoding. clear alone would keep the capacity, so
        // shrink_to_fit asks for the memory back before the next utterance is encoded.
        rows[b].clear();
        rows[b].shrink_to_fit();
        // The error belongs to this utterance only, and the loop goes on with the others.
        if (st != ORVEL_STATUS_OK) {
            status[b] = st;
            continue;
        }
        if (n_audio[b] < 1) {
            status[b] = ORVEL_STATUS_INVALID_ARGUMENT;
            continue;
        }
        // The sum is taken in 64 bits and must leave the full generation budget free. With a
        // prefix of 20, 500 audio rows, a suffix of 10 and a budget of 100, 630 positions are
        // needed, so a context of 600 rejects the utterance and one of 630 accepts it.
        const int64_t len = static_cast<int64_t>(n_prefix) + n_audio[b] + n_suffix;
        if (len + k_max_new_tokens > n_ctx) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %d input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) "
                    "or split it.",
                    kTag, static_cast<int>(b), n_audio[b], n_prefix + n_suffix, n_ctx,
                    static_cast<long long>(len + k_max_new_tokens));
            status[b] = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        prompt_len[b] = static_cast<int32_t>(len);
        status[b] = ORVEL_STATUS_OK;
        ready[b] = 1;
    }
    // Only ready utterances count towards the maxima, so a rejected long one does not enlarge the
    // cache or the graphs.
    int32_t T_max = 0, A_max = 0;
    for (size_t b = 0; b < B; ++b) {
        if (!ready[b]) continue;
        T_max = std::max(T_max, prompt_len[b]);
        A_max = std::max(A_max, n_audio[b]);
    }
    // No utterance survived, so there is nothing to decode. Each one still gets a result with its
    // status, and the call itself succeeds.
    if (T_max == 0) {
        for (size_t b = 0; b < B; ++b) s.batch_results.push_back(lm_run::empty_result(status[b]));
        return ORVEL_STATUS_OK;
    }

    // The batched cache, kept for the next batch of this size and length.
    const int32_t n_kv = std::min(batched_cache_rows(T_max), n_ctx);
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    st = lm_run::ensure_cache_batched(s.kv_batched, m->backends.primary, n_kv, n, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    // The session records the size of the cache it now holds, which is set only after the cache
    // has been obtained.
    s.batched_n_seq = n;
    s.batched_n_ctx = n_kv;

    // One prompt pass over every prompt.
    const int64_t t_prefill = ggml_time_us();
    if (reset_ctx_g(s, 64) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: prefill compute context allocation failed \xe2\x80\x94 out of memory.", kTag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const PrefillGraphBatched pg =
        build_prefill_graph_batched(s.compute_ctx, m->weights, hp, s.kv_batched, T_max, std::max(A_max, 1), n,
                                    s.dec_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, *m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The scheduler is shared with earlier graphs, so its previous assignments must be cleared
    // before a new graph is allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: batched prefill graph allocation failed \xe2\x80\x94 out of memory.", kTag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        const size_t Tm = static_cast<size_t>(T_max), E = static_cast<size_t>(hp.dec_hidden);
        // All prompts are padded on the right to T_max. Padding keeps id 0, and a sequence that is
        // not ready consists of padding alone.
        std::vector<int32_t> ids(Tm * B, 0), last(B, 0);
        std::vector<float> dense(E * Tm * B, 0.0f), keep(Tm * B, 1.0f);
        std::vector<int64_t> kv_rows(Tm * B);
        // Cache rows restart at 0 for each sequence. With Tm = 4 and B = 2 the vector reads 0 1 2
        // 3 0 1 2 3.
        for (size_t i = 0; i < Tm * B; ++i) kv_rows[i] = static_cast<int64_t>(i % Tm);
        for (size_t b = 0; b < B; ++b) {
            if (!ready[b]) continue;
            int32_t* col = ids.data() + b * Tm;
            std::copy(prefix.begin(), prefix.end(), col);
            // The suffix follows this utterance's own audio, not the longest one. With a prefix of
            // 3, 4 audio rows and a suffix of 2, the suffix lands at 7 and 8, and everything from
            // 9 on is padding.
            std::copy(suffix.begin(), suffix.end(), col + n_prefix + n_audio[b]);
            for (int32_t t = 0; t < n_audio[b]; ++t) {
                // Position within the flattened batch: for b = 2, Tm = 10, n_prefix = 3 and t = 1
                // it is 24, so the audio row is copied to dense from float 24 * E on.
                const size_t at = b * Tm + static_cast<size_t>(n_prefix + t);
                std::copy_n(audio[b].begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(t) * E), E,
                            dense.begin() + static_cast<std::ptrdiff_t>(at * E));
                // keep is 0 exactly where dense holds an audio row and 1 everywhere else, where
                // dense stays zero. The two must change together.
                keep[at] = 0.0f;
            }
            // The last real token, not the last column: its output gives the first generated
            // token, and padding behind it must not be read instead.
            last[b] = prompt_len[b] - 1;
        }
        // The byte counts come from the tensors, so the host vectors must have the very sizes the
        // graph was built with: Tm * B entries, E times that for dense, and B for last.
        ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ggml_nbytes(pg.input_ids));
        ggml_backend_tensor_set(pg.audio_dense, dense.data(), 0, ggml_nbytes(pg.audio_dense));
        ggml_backend_tensor_set(pg.keep_mask, keep.data(), 0, ggml_nbytes(pg.keep_mask));
        ggml_backend_tensor_set(pg.kv_idx, kv_rows.data(), 0, ggml_nbytes(pg.kv_idx));
        ggml_backend_tensor_set(pg.last_idx, last.data(), 0, ggml_nbytes(pg.last_idx));
        lm_run::set_prompt_inputs(pg.positions, pg.mask, T_max);
    }
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, pg.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    std::vector<int32_t> first(B, 0);
    // The first tokens have to be on the host before the compute context is reset for the step
    // graph, because the prefill graph was built in that same context. Entries of sequences that
    // are not ready are meaningless and are not used as output.
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, B * sizeof(int32_t));
    causal_lm::StepBatchedState state;
    state.active = ready;
    state.first_tokens = first;
    // Generation continues right behind each prompt's own end, so sequences of different lengths
    // step together at different positions.
    state.start_positions = prompt_len;
    std::vector<std::vector<int32_t>> tokens(B);
    for (size_t b = 0; b < B; ++b)
        if (ready[b]) tokens[b].push_back(first[b]);

    // Lock-step greedy steps.
    const int64_t t_steps = ggml_time_us();
    if (reset_ctx_g(s, 32) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step compute context allocation failed \xe2\x80\x94 out of memory.", kTag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const int32_t step_kv = lm_run::step_rows(T_max, k_max_new_tokens, s.max_new_tokens, n_kv);
    // The graph and the loop below are given the same step_kv and n, and both work on the cache
    // that the prefill has just filled.
    const StepGraphBatched sg = build_step_graph_batched(s.compute_ctx, m->weights, hp, s.kv_batched, step_kv, n,
                                                         s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: batched step graph allocation failed \xe2\x80\x94 out of memory.", kTag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(sched, s.n_threads);
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    st = causal_lm::run_batched_step_loop(&s, sched, sg.io(), n, step_kv, hp.eos_token_id, k_max_new_tokens, state,
                                          tokens, &stats, &truncated);
    if (st != ORVEL_STATUS_OK) return st;

    int32_t steps = 0;
    // The longest token list, which includes the token that came from the prefill.
    for (const auto& t : tokens) steps = std::max(steps, static_cast<int32_t>(t.size()));
    if (env::flag("ORVEL_PERF_DEBUG")) {
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d (cache %d) steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, step_kv, n_kv, steps, T_max, std::max(A_max, 1), mel_us / 1000.0, enc_total / 1000.0, n,
                (t_steps - t_prefill) / 1000.0, stats.elapsed_us / 1000.0,
                steps >= 1 ? stats.elapsed_us / 1000.0 / steps : 0.0);
    }

    // params may be null, which means no word timestamps.
    const bool want_words = params != nullptr && params->timestamp_kind == ORVEL_TIMESTAMPS_WORD;
    // Shared times are split evenly among the ready utterances: with 3 of 4 ready and 9000 us of
    // features, each result reports 3000 us.
    const int64_t c = std::max<int64_t>(1, std::count(ready.begin(), ready.end(), 1));
    // Results are pushed in input order, one per utterance, so a caller can match them by index.
    for (size_t b = 0; b < B; ++b) {
        if (!ready[b]) {
            s.batch_results.push_back(lm_run::empty_result(status[b]));
            continue;
        }
        std::vector<int32_t>& out = tokens[b];
        // Only a trailing end token is removed, so that it does not reach the detokenizer. An
        // output cut off by the budget has none and stays whole.
        if (!out.empty() && out.back() == hp.eos_token_id) out.pop_back();
        const std::string decoded = m->tok.decode(out.data(), static_cast<int32_t>(out.size()));
        orvel_session::ResultSet r;
        r.has_result = true;
        r.status = ORVEL_STATUS_OK;
        fill_result(decoded, lm_run::segment_end_ms(n_samples[b], m->frontend->config.sample_rate), want_words,
                    r.text, r.words, r.segments, r.timestamp_kind);
        // A vector shorter than the batch counts as not truncated. A truncated utterance keeps its
        // text, with the status telling that it is incomplete, and the session's flag is raised as
        // well.
        if (b < truncated.size() && truncated[b]) {
            r.status = ORVEL_STATUS_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        r.mel_us = mel_us / c;
        r.encode_us = enc_total / c;
        r.decode_us = stats.elapsed_us / c;
        s.batch_results.push_back(std::move(r));
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::granite
