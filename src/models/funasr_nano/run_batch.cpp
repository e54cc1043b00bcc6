// Fun-ASR-Nano's batch run: with the decoder on flash attention, several
// utterances and no dumps, every prompt goes through one batched prompt pass
// and the sequences decode in lock-step; otherwise utterance by utterance.
#include <algorithm>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/causal_lm.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/funasr_nano/decoder.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/prompt.h"
#include "models/funasr_nano/run.h"

namespace orvel::funasr_nano {

namespace {

constexpr const char* kTag = "funasr_nano run_batch";

// One input's state on its way through the batch. Failed inputs keep their slot, so index b means
// the same utterance in the prompts, the cache, the tokens and the results.
struct Utterance {
    // Set only after prompt, checks, encoder and adaptor have all succeeded; later stages skip the
    // entry otherwise.
    bool ok = false;
    // The default stands for an input that is null, empty or too short to give a frame, since
    // nothing overwrites it then.
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t T = 0;
    int32_t token_len = 0;
    // token_len rows of llm_dim floats, copied out of the session because the next utterance
    // overwrites s.adaptor_out.
    std::vector<float> rows;
    std::vector<int32_t> prompt;
    int audio_start = 0;
};

// The batched prompt pass over every ok prompt; first[b] receives each
// sequence's first token.
orvel_status prefill_batched(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<Utterance>& u,
                             int32_t T_max, int32_t A_max, std::vector<int32_t>& first) {
    const FunAsrNanoHParams& hp = m.hparams;
    // B counts the failed utterances too. Their lanes run on zeros and their output is ignored.
    const int32_t B = static_cast<int32_t>(u.size()), H = hp.hidden_size;
    if (reset_ctx(s, 32) != ORVEL_STATUS_OK) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The audio length is kept at 1 or more, so a batch without audio tokens doesn't ask for an
    // empty dimension.
    const PrefillGraphBatched pg = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T_max,
                                                               std::max(A_max, 1), B, s.dec_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, pg.graph, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;

    // The prompts are padded to T_max and laid end to end: with T_max 50, position 3 of sequence 1
    // is entry 53.
    const size_t TB = static_cast<size_t>(T_max) * B;
    std::vector<int32_t> ids(TB, 0), last(static_cast<size_t>(B), 0);
    // audio has H floats for each position. text is 1 where the token embedding is kept and
    // becomes 0 where an audio row takes its place.
    std::vector<float> audio(TB * H, 0.0f), text(TB, 1.0f);
    std::vector<int64_t> kv_rows(TB);
    for (int32_t b = 0; b < B; ++b) {
        const size_t base = static_cast<size_t>(b) * T_max;
        // Row indices are filled for the failed sequences as well, so each lane of the graph
        // writes to rows 0 .. T_max - 1.
        for (int32_t t = 0; t < T_max; ++t) kv_rows[base + t] = t;
        const Utterance& x = u[static_cast<size_t>(b)];
        if (!x.ok) continue;
        // Prompts start at position 0 with the padding behind them, which lets one set of
        // positions and one mask serve the whole batch.
        std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
        for (int32_t p = 0; p < x.token_len; ++p) {
            const size_t at = base + static_cast<size_t>(x.audio_start + p);
            text[at] = 0.0f;
            // The rows were laid out llm_dim wide but are read here in strides of H, so llm_dim
            // must equal hidden_size.
            std::copy_n(x.rows.begin() + static_cast<std::ptrdiff_t>(p) * H, H,
                        audio.begin() + static_cast<std::ptrdiff_t>(at * H));
        }
        // The first token comes from the prompt's own last id: a prompt of 40 ids under T_max 50
        // gives 39, not 49, which would be padding.
        last[static_cast<size_t>(b)] = static_cast<int32_t>(x.prompt.size()) - 1;
    }
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ggml_nbytes(pg.input_ids));
    ggml_backend_tensor_set(pg.audio_dense, audio.data(), 0, ggml_nbytes(pg.audio_dense));
    ggml_backend_tensor_set(pg.keep_mask, text.data(), 0, ggml_nbytes(pg.keep_mask));
    lm_run::set_prompt_inputs(pg.positions, pg.mask, T_max);
    ggml_backend_tensor_set(pg.kv_idx, kv_rows.data(), 0, ggml_nbytes(pg.kv_idx));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, ggml_nbytes(pg.last_idx));
    st = lm_run::compute_graph(sched, pg.graph, s.n_threads, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    first.assign(static_cast<size_t>(B), 0);
    // The graph picks the tokens itself, so one id per sequence is read back instead of the
    // logits. Entries of failed sequences mean nothing.
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, ggml_nbytes(pg.argmax));
    return ORVEL_STATUS_OK;
}

// Computes features in parallel, encodes one utterance at a time, then runs the prompts and steps
// together. An utterance's own failure lands in its status and the others go on. A failure in a
// shared stage, or an abort, returns at once without adding a result for any utterance.
orvel_status run_batched(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* const* samples,
                         const int* n_samples, int count, const orvel_run_params* params) {
    const FunAsrNanoHParams& hp = m.hparams;
    (void)debug::init();
    const int32_t n_ctx = decoder_context(s, hp);
    const char* language = params != nullptr ? params->language : nullptr;
    const bool itn_on = params != nullptr && params->itn == 2;
    // A thread count below 1 means that none was chosen, and the default is used.
    const int32_t threads = s.n_threads < 1 ? default_n_threads(8) : s.n_threads;
    std::vector<Utterance> u(static_cast<size_t>(count));

    const int64_t t_feat = ggml_time_us();
    (void)parallel_for_all(count, threads, [&](int i) {
        if (samples[i] != nullptr && n_samples[i] > 0) {
            // Each worker writes only to its own element, so no lock is needed. The frontend is
            // shared between them, so its compute has to allow concurrent calls.
            Utterance& x = u[static_cast<size_t>(i)];
            const int32_t T = m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), x.features);
            if (T > 0) x.T = T;
        }
        // An unusable input isn't an error for the loop; its T stays 0 and the next pass skips it.
        return true;
    });
    const int64_t features_us = ggml_time_us() - t_feat;

    int64_t encode_us = 0;
    for (int k = 0; k < count; ++k) {
        // Polled before each utterance, as encoding is the long serial part of the call.
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        Utterance& x = u[static_cast<size_t>(k)];
        if (x.T < 1) continue;
        x.token_len = compute_fake_token_len(x.T, hp.use_low_frame_rate);
        orvel_status st =
            build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, x.token_len, x.prompt, x.audio_start);
        if (st == ORVEL_STATUS_OK) st = lm_run::check_ids(kTag, x.prompt, hp.vocab_size);
        if (st != ORVEL_STATUS_OK) {
            x.status = st;
            continue;
        }
        const int32_t len = static_cast<int32_t>(x.prompt.size());
        // Prompt and full output budget must fit together. With a context of 2048, 1792 ids just
        // fit (1792 + 256 = 2048) and 1793 are refused.
        if (static_cast<int64_t>(len) + k_max_new_tokens > n_ctx) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %d input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) "
                    "or split it.",
                    kTag, k, x.token_len, len - x.token_len, n_ctx,
                    static_cast<long long>(len) + k_max_new_tokens);
            x.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        // encode_audio reads s.features, so the utterance's vector is swapped in without a copy.
        // It is swapped back before the status is looked at, which gives the session its own
        // buffer back on failure too.
        s.features.swap(x.features);
        int64_t us = 0;
        st = encode_audio(s, m, x.T, false, kTag, us);
        s.features.swap(x.features);
        encode_us += us;
        if (st != ORVEL_STATUS_OK) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: utterance %d: encoder or adaptor failed (%s)", kTag, k,
                    orvel_status_string(st));
            x.status = st;
            continue;
        }
        // Must happen before the next utterance, whose encoding reuses s.adaptor_out.
        audio_rows(s.adaptor_out.data(), x.T, hp.llm_dim, hp.use_low_frame_rate, x.rows);
        x.features.clear();
        x.ok = true;
    }

    int32_t T_max = 0, A_max = 0, n_ok = 0;
    for (const Utterance& x : u) {
        if (!x.ok) continue;
        ++n_ok;
        // Only usable prompts count, so a refused overlong one doesn't widen the batch.
        T_max = std::max(T_max, static_cast<int32_t>(x.prompt.size()));
        A_max = std::max(A_max, x.token_len);
    }
    // With nothing to decode the call still succeeds: each input gets an empty result with its own
    // status.
    if (n_ok == 0) {
        for (const Utterance& x : u) s.batch_results.push_back(lm_run::empty_result(x.status));
        return ORVEL_STATUS_OK;
    }

    // Sized for the longest prompt. The cap at n_ctx can't cut into needed rows, because each
    // prompt that is left has passed the room check above.
    const int32_t rows = std::min(lm_run::cache_rows_for(static_cast<int64_t>(T_max) + k_max_new_tokens), n_ctx);
    const lm_run::CacheShape shape{hp.n_kv_heads, hp.head_dim, hp.n_layers, lm_run::cache_type(s.precision)};
    orvel_status st = lm_run::ensure_cache_batched(s.kv_batched, m.backends.primary, rows, count, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    s.batched_n_seq = count;
    s.batched_n_ctx = rows;

    std::vector<int32_t> first;
    st = prefill_batched(s, m, u, T_max, A_max, first);
    if (st != ORVEL_STATUS_OK) return st;

    causal_lm::StepBatchedState state;
    // Sequences left at 0 here are the failed ones; they take up a lane but are not to be decoded.
    state.active.assign(static_cast<size_t>(count), 0);
    state.first_tokens.assign(static_cast<size_t>(count), 0);
    state.start_positions.assign(static_cast<size_t>(count), 0);
    state.poll_abort = true;
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(count));
    for (int b = 0; b < count; ++b) {
        const Utterance& x = u[static_cast<size_t>(b)];
        if (!x.ok) continue;
        state.active[static_cast<size_t>(b)] = 1;
        state.first_tokens[static_cast<size_t>(b)] = first[static_cast<size_t>(b)];
        // The prompt's own length, not T_max: a prompt of 40 ids in a batch padded to 50 goes on
        // at position 40, straight after its last real id.
        state.start_positions[static_cast<size_t>(b)] = static_cast<int32_t>(x.prompt.size());
        tokens[static_cast<size_t>(b)] = {first[static_cast<size_t>(b)]};
    }

    // Discards the prompt graph; the first tokens are already in host memory and the keys and
    // values in s.kv_batched.
    if (reset_ctx(s, 16) != ORVEL_STATUS_OK) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Worked out from the longest prompt, so the width also covers the shorter sequences.
    const int32_t step_kv = lm_run::step_rows(T_max, k_max_new_tokens, 0, rows);
    const StepGraphBatched sg = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, step_kv, count,
                                                         s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, sg.graph, kTag, "step");
    if (st != ORVEL_STATUS_OK) return st;
    configure_sched_n_threads(sched, s.n_threads);
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    st = causal_lm::run_batched_step_loop(&s, sched, sg.io(), count, step_kv, hp.eos_id, k_max_new_tokens, state, tokens,
                                          &stats, &truncated);
    if (st != ORVEL_STATUS_OK) return st;

    // Shared times are split evenly over the usable utterances: 300 us over three gives 100 us
    // each. Failed ones get no share.
    const int64_t n = std::max(n_ok, 1);
    for (int b = 0; b < count; ++b) {
        const Utterance& x = u[static_cast<size_t>(b)];
        if (!x.ok) {
            s.batch_results.push_back(lm_run::empty_result(x.status));
            continue;
        }
        std::vector<int32_t>& t = tokens[static_cast<size_t>(b)];
        // The closing end-of-stream is not part of the transcript. The test for empty comes first
        // because back() needs an element.
        if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
        // The size test guards against a flag vector shorter than the batch; a missing flag counts
        // as not truncated.
        const bool cut = b < static_cast<int>(truncated.size()) && truncated[static_cast<size_t>(b)] != 0;
        if (cut) {
            s.truncated = true;
            log_msg(ORVEL_LOG_LEVEL_WARN,
                    "%s: utterance %d output truncated at %d tokens \xe2\x80\x94 decode reached the generation budget "
                    "before end-of-stream; the transcript may be incomplete.",
                    kTag, b, static_cast<int>(t.size()));
        }
        orvel_session::ResultSet r;
        r.text = m.tok.decode(t.data(), static_cast<int32_t>(t.size()));
        r.timestamp_kind = 0;
        r.has_result = true;
        orvel_session::SegmentEntry seg;
        seg.text = r.text;
        seg.t0_ms = 0;
        seg.t1_ms = lm_run::segment_end_ms(n_samples[b], hp.sample_rate);
        r.segments.push_back(std::move(seg));
        // Truncation shows in this result's status and in s.truncated, while the call itself still
        // returns OK.
        r.status = cut ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
        r.mel_us = features_us / n;
        r.encode_us = encode_us / n;
        r.decode_us = stats.elapsed_us / n;
        s.batch_results.push_back(std::move(r));
    }
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int count,
                       const orvel_run_params* params) {
    auto* sp = dynamic_cast<FunAsrNanoSession*>(session);
    if (sp == nullptr || samples == nullptr || n_samples == nullptr || count <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<FunAsrNanoModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Dumping counts only when an earlier call has switched it on.
    const bool batched = sp->dec_flash && count != 1 && !debug::enabled();
    // A single input, a decoder without flash attention or active dumping goes through run, one
    // utterance after the other. The batched path passes false for dumping and writes no dumps.
    if (!batched) return lm_run::run_per_utterance(*sp, &run, samples, n_samples, count, params);
    return run_batched(*sp, *m, samples, n_samples, count, params);
}

} // namespace orvel::funasr_nano
