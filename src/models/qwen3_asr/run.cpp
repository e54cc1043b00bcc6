// Qwen3-ASR's offline run: log-mel features, the encoder once, the chat
// prompt with the audio rows in place of its placeholders through one
// prompt pass, then greedy steps through one step graph built per run.
#include "models/qwen3_asr/run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/qwen3_asr/decoder.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/prompt.h"

namespace orvel::qwen3_asr {

namespace {

constexpr const char* kTag = "qwen3_asr run";

using graph::ctx_mib;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

using debug::dump_if;

// Where a run's time went, for ORVEL_PERF_DEBUG.
struct RunTimes {
    // All times are in microseconds. step_setup is a part of loop, not an addition to it.
    int64_t enc_build = 0, enc_d2h = 0;
    int64_t prefill_build = 0, prefill_compute = 0, prefill_logits = 0;
    int64_t step_setup = 0, loop = 0;
    int32_t steps = 0;
};

// The session's log-mel features of the samples; n_frames receives their count.
orvel_status compute_features(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int n,
                              int32_t& n_frames, bool dumping) {
    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0;
    n_frames = 0;
    // The front-end reports its status as a plain integer, hence the casts below. The features go
    // into the session's own buffer, where encode picks them up.
    const int32_t fst = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_frames, s.n_threads);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: MelFrontend::compute failed (%s)", kTag,
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    // Taken before the dump so that writing debug output does not count as feature time.
    s.mel_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    return ORVEL_STATUS_OK;
}

// The encoder over the features' chunks; its rows land in s.enc_out and
// their count in W.
orvel_status encode(QwenAsrSession& s, const QwenAsrModel& m, const EncoderTiming& timing, int32_t n_frames,
                    bool dumping, int32_t& W, RunTimes& times) {
    const QwenAsrHParams& hp = m.hparams;
    const int64_t t_build = ggml_time_us();
    // Sized for a graph of 8192 nodes, which also stays below the 16384 floor in sched_nodes.
    const size_t enc_bytes = graph::ctx_bytes(8192);
    if (reset_compute_ctx(s, ctx_mib(16, enc_bytes)) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init for compute_ctx failed", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // This only describes the graph. Its input tensors have no storage until alloc_graph succeeds,
    // so the uploads must come after that.
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, timing, s.enc_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    orvel_status st = lm_run::alloc_graph(sched, eg.graph, kTag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    {
        // The host copies live in this block alone and are freed before the graph runs, since
        // ggml_backend_tensor_set has copied them by then.
        std::vector<float> packed;
        pack_mel_chunks(s.mel.data(), hp.enc_num_mel_bins, n_frames, timing, packed);
        // The upload takes its byte count from the tensor, not from the vector, so a shorter
        // vector would be read past its end.
        if (static_cast<int64_t>(packed.size()) != ggml_nelements(eg.mel_in)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %zu mel values for an encoder input of %lld", kTag, packed.size(),
                    static_cast<long long>(ggml_nelements(eg.mel_in)));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(eg.mel_in, packed.data(), 0, ggml_nbytes(eg.mel_in));
        // The table covers the rows of one chunk, not of the whole audio, so its size does not
        // grow with the recording.
        const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0f);
        ggml_backend_tensor_set(eg.pos_emb, pe.data(), 0, ggml_nbytes(eg.pos_emb));
        const std::vector<float> mask = build_cu_seqlens_mask(timing, hp);
        // The mask is computed as 32-bit floats, but the graph decides the tensor's type. An F16
        // tensor holds two bytes per value, so the values are converted first; copying the floats'
        // raw bytes would fill it with wrong numbers.
        if (eg.attn_mask->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(mask.size());
            ggml_fp32_to_fp16_row(mask.data(), h.data(), static_cast<int64_t>(mask.size()));
            ggml_backend_tensor_set(eg.attn_mask, h.data(), 0, ggml_nbytes(eg.attn_mask));
        } else {
            ggml_backend_tensor_set(eg.attn_mask, mask.data(), 0, ggml_nbytes(eg.attn_mask));
        }
    }
    int64_t t0 = ggml_time_us();
    // Covers everything from the context reset to the last upload. encode_us, set further down,
    // holds the compute time alone.
    times.enc_build = t0 - t_build;
    st = lm_run::compute_graph(sched, eg.graph, s.n_threads, kTag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    s.encode_us = ggml_time_us() - t0;
    // The dumps have to happen here: these tensors belong to the compute context that prefill
    // replaces.
    if (dumping) {
        char name[64];
        dump_if("enc.subsample.out", eg.subsample_out, "enc.subsample");
        dump_if("enc.pos_add.out", eg.pos_add_out, "enc.pos_add");
        dump_if("enc.block.0.out", eg.block0_out, "enc.block.0");
        std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
        dump_if(name, eg.block_last_out, "enc.block.last");
        dump_if("enc.ln_post.out", eg.ln_post_out, "enc.ln_post");
        dump_if("enc.proj.out", eg.proj_out, "enc.proj");
    }
    t0 = ggml_time_us();
    // The rows go through host memory because the next reset of the compute context drops the
    // encoder graph. prefill uploads them again into its own graph.
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, ggml_nbytes(eg.out));
    // The second dimension counts rows and the first is their width. This is the count the
    // prompt's placeholders are built from.
    W = static_cast<int32_t>(eg.out->ne[1]);
    times.enc_d2h = ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// The prompt pass: the cache sized for the prompt and the output, the
// prompt with the audio rows in place of its placeholders, and the first
// token from the last row's logits.
orvel_status prefill(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<int32_t>& prompt, int32_t W,
                     int32_t prefix, int32_t kv_rows, bool dumping, int32_t& first, RunTimes& times) {
    const QwenAsrHParams& hp = m.hparams;
    const int64_t t_build = ggml_time_us();
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // What follows the audio, hint included. A prompt of 118 tokens with prefix 9 and 100 audio
    // rows has a suffix of 9: the six fixed tokens and a hint of three.
    const int32_t suffix = T_prompt - prefix - W;
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    // Comes before the graph is built because the graph takes the cache as an argument; resizing
    // the cache afterwards could leave the graph with stale tensors.
    orvel_status st = lm_run::ensure_cache(s.kv, m.backends.primary, kv_rows, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    // A context of its own: the encoder graph's tensors keep the addresses of
    // its allocation, which a second graph in the same context would read
    // (the packed products' shared job counters among them).
    if (reset_compute_ctx(s, ctx_mib(16, graph::ctx_bytes(prefill_graph_nodes(hp)))) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: prefill compute context allocation failed \xe2\x80\x94 out of memory.", kTag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T_prompt, W, prefix, suffix,
                                                s.dec_flash, !dumping, 0, 1);
    if (pg.graph == nullptr || pg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, pg.graph, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    // The byte count again comes from the tensor, so s.enc_out must still hold the W rows that
    // encode stored for this run.
    ggml_backend_tensor_set(pg.enc_out, s.enc_out.data(), 0, ggml_nbytes(pg.enc_out));
    lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T_prompt);
    int64_t t0 = ggml_time_us();
    times.prefill_build = t0 - t_build;
    st = lm_run::compute_graph(sched, pg.graph, s.n_threads, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    times.prefill_compute = ggml_time_us() - t0;
    // Set only after the compute succeeded: from here on the cache counts as holding the whole
    // prompt, and the steps continue at position T_prompt.
    s.kv.n_past = T_prompt;
    s.kv.n_past_aux = T_prompt;
    if (dumping) {
        char name[64];
        dump_if("dec.token_emb", pg.tok_emb, "dec.token_emb");
        dump_if("dec.audio_injected", pg.injected, "dec.audio_injected");
        dump_if("dec.block.0.out", pg.block0_out, "dec.block.0");
        std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers - 1);
        dump_if(name, pg.block_last_out, "dec.block.last");
        dump_if("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
        dump_if("dec.logits_raw", pg.logits_raw, "dec.logits_raw");
    }
    t0 = ggml_time_us();
    // Must be read before decode_steps, whose context reset drops the prefill graph and its
    // logits.
    first = lm_run::first_token(pg.logits);
    times.prefill_logits = ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// Greedy steps after the first token through one step graph built for the run.
orvel_status decode_steps(QwenAsrSession& s, const QwenAsrModel& m, int32_t T_prompt, int32_t kv_rows,
                          std::vector<int32_t>& tokens, RunTimes& times) {
    const QwenAsrHParams& hp = m.hparams;
    const int64_t t_loop = ggml_time_us();
    // Bounds the step graph by this run's rows and by the cache's real size, so that it covers no
    // row that either one lacks.
    const int32_t max_n_kv = std::min(kv_rows, s.kv.n_ctx);
    if (reset_compute_ctx(s, ctx_mib(8, graph::ctx_bytes(step_graph_nodes(hp)))) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: compute context allocation failed \xe2\x80\x94 out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, max_n_kv, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, sg.graph, "qwen3_asr step", "decode");
    if (st != ORVEL_STATUS_OK) return st;
    // The thread count is set once on the scheduler before the loop, whereas the encoder and the
    // prompt pass hand it to compute_graph.
    configure_sched_n_threads(sched, s.n_threads);
    times.step_setup = ggml_time_us() - t_loop;
    const lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, max_n_kv};
    lm_run::StepOpts opts;
    // The prompt fills positions 0 to T_prompt - 1, so the first generated token, already in
    // tokens, belongs at T_prompt: position 115 after a prompt of 115 tokens.
    opts.start = T_prompt;
    opts.eos = hp.eos_token_id;
    // The same budget that run passes to check_room and adds to the cache rows; raising it here
    // alone would let the steps outgrow the reserved space.
    opts.max_new = k_max_new_tokens;
    st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv, &times.steps);
    // Recorded even when the loop fails, and measured from t_loop, so it includes the setup time.
    times.loop = ggml_time_us() - t_loop;
    return st;
}

void log_perf(const QwenAsrSession& s, const QwenAsrHParams& hp, const RunTimes& t, int32_t T_prompt) {
    // Zero steps give a factor of 0 instead of a division by zero. The per-step figure includes
    // the graph setup: 200 ms over 10 steps prints as 20 ms/step, even if 30 ms of it was setup.
    const double per = t.steps > 0 ? 1.0 / t.steps : 0.0;
    // step_setup is left out because loop already contains it; adding it would count that time
    // twice.
    const double sum = ms(s.mel_us) + ms(t.enc_build) + ms(s.encode_us) + ms(t.enc_d2h) + ms(t.prefill_build) +
                       ms(t.prefill_compute) + ms(t.prefill_logits) + ms(t.loop);
    log_msg(ORVEL_LOG_LEVEL_DEBUG,
            "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
            "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    %8.2f "
            "ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
            "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
            "ms/step)\n    graph_build  %8.2f ms\n  ---\n  sum              %8.2f ms",
            ms(s.mel_us), ms(t.enc_build), ms(s.encode_us), ms(t.enc_d2h), static_cast<int>(s.enc_out.size()),
            ms(t.prefill_build), ms(t.prefill_compute), T_prompt, ms(t.prefill_logits), hp.dec_vocab_size, ms(t.loop),
            t.steps, ms(t.loop) * per, ms(t.step_setup), sum);
}

} // namespace

size_t sched_nodes(const QwenAsrHParams& hp) {
    // The largest need among the graphs a session runs, so the encoder, the prompt pass and the
    // steps can all ask for a scheduler of the same size.
    return std::max<size_t>({16384, prefill_graph_nodes(hp), step_graph_nodes(hp)});
}

ggml_backend_sched_t session_sched(QwenAsrSession& s, const QwenAsrModel& m, const char* tag) {
    // The session's backends must exist before a scheduler can be made on them. Failure comes back
    // as null, which the callers turn into an error status.
    if (s.sched_backends.ensure(m.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    return s.sched_backends.sched(sched_nodes(m.hparams));
}

// Runs one utterance from samples to transcript and leaves the result in the session. Cheap
// refusals come first: arguments, abort request, language, then context room. After them come the
// encoder, the prompt pass and the greedy steps, each filling state that the next one reads, so
// their order is fixed.
orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params) {
    // The cast gives null for a null session as well as for one of another model family, and the
    // check below covers both.
    auto* sp = dynamic_cast<QwenAsrSession*>(session);
    if (sp == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<QwenAsrModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    QwenAsrSession& s = *sp;
    const QwenAsrHParams& hp = m->hparams;

    // Asked once before any work starts, so a run that is already cancelled computes nothing.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    std::vector<int32_t> hint;
    // An empty language string means the same as none: the model names the language itself and the
    // header is parsed afterwards.
    const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (hinted) {
        // Done before the features are computed, so an unsupported language fails without costing
        // any audio work.
        const orvel_status st = encode_language_prefix(m->tok, params->language, hint);
        if (st != ORVEL_STATUS_OK) return st;
    }
    const bool dumping = debug::init();
    if (m->frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: model has no MelFrontend", kTag);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }

    int32_t n_frames = 0;
    orvel_status st = compute_features(s, *m, samples, n, n_frames, dumping);
    if (st != ORVEL_STATUS_OK) return st;
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    // Without a chunk the encoder would have no input and the prompt no audio rows.
    if (timing.n_chunks < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: encoder timing is degenerate (n_mel_frames=%d)", kTag, n_frames);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The timing gives the audio rows: a prompt too long for the context is
    // refused before the encoder spends anything on it.
    const int32_t n_ctx = decoder_context(s, hp);
    // The prompt tokens that are not audio: 9 + 6, plus the hint. A hint of three ids makes 18.
    const int64_t fixed = k_prompt_prefix_len + k_prompt_suffix_len + static_cast<int64_t>(hint.size());
    st = lm_run::check_room(kTag, timing.n_audio_tokens, fixed, k_max_new_tokens, n_ctx);
    if (st != ORVEL_STATUS_OK) return st;

    RunTimes times;
    int32_t W = 0;
    st = encode(s, *m, timing, n_frames, dumping, W, times);
    if (st != ORVEL_STATUS_OK) return st;
    // decode_us starts here and so covers building the prompt, the prompt pass, the steps and the
    // text parsing.
    const int64_t dec_t0 = ggml_time_us();

    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_pos;
    // Uses the row count the encoder really produced, not the one predicted by the timing, so that
    // each placeholder has exactly one row to replace it.
    build_prompt_tokens(hp, m->chat, W, hinted ? &hint : nullptr, prompt, audio_pos);
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // The index of the first placeholder, which is 9 whenever there is audio. prefill derives the
    // suffix length from it.
    const int32_t prefix = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
    // Repeats the earlier check with the real row count and the finished prompt, because the first
    // one relied on the predicted count.
    st = lm_run::check_room(kTag, W, T_prompt - W, k_max_new_tokens, n_ctx);
    // Some prompt ids come from the model's parameters and not from the tokenizer, so they are
    // checked against the decoder's vocabulary before being used as embedding indices.
    if (st == ORVEL_STATUS_OK) st = lm_run::check_ids(kTag, prompt, hp.dec_vocab_size);
    if (st != ORVEL_STATUS_OK) return st;
    // The cap is applied last, so whatever cache_rows_for returns, the cache request stays within
    // the session's context.
    const int32_t kv_rows = std::min(lm_run::cache_rows_for(static_cast<int64_t>(T_prompt) + k_max_new_tokens), n_ctx);

    std::vector<int32_t> tokens;
    tokens.reserve(k_max_new_tokens);
    int32_t first = 0;
    st = prefill(s, *m, prompt, W, prefix, kv_rows, dumping, first, times);
    if (st != ORVEL_STATUS_OK) return st;
    // The prompt pass has already chosen this token; the step loop starts from it and appends to
    // the same list.
    tokens.push_back(first);
    st = decode_steps(s, *m, T_prompt, kv_rows, tokens, times);
    if (st != ORVEL_STATUS_OK) return st;

    // Truncation does not discard the run: the text and the segment are still stored, and only the
    // returned status and s.truncated tell the caller.
    const bool truncated = lm_run::close_output(tokens, hp.eos_token_id, kTag);
    if (truncated) s.truncated = true;
    const std::string decoded = m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    std::string language;
    // With a hint the header is part of the prompt and not of the generated tokens, so detection
    // is off and text without a marker comes back whole.
    const std::string transcript = parse_transcript(decoded, !hinted, language);
    // Written only when the header named a language from the table; otherwise the session keeps
    // the value it had.
    if (!hinted && !language.empty()) s.language = language;
    s.decode_us = ggml_time_us() - dec_t0;
    if (env::flag("ORVEL_PERF_DEBUG")) log_perf(s, hp, times, T_prompt);

    // The result fields are filled only after every step succeeded, so an earlier error return
    // does not set has_result. The whole transcript becomes one segment starting at 0, with its
    // end taken from the number of input samples and the sample rate.
    s.text = transcript;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = transcript;
    seg.t0_ms = 0;
    seg.t1_ms = lm_run::segment_end_ms(n, hp.sample_rate);
    s.segments.push_back(std::move(seg));
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

int32_t decoder_context(const QwenAsrSession& s, const QwenAsrHParams& hp) {
    // Combines the context the session asked for with the model's position limit. run uses the
    // result for both room checks and as the upper bound of the cache rows.
    return lm_run::session_context(s.n_ctx, hp.dec_max_position_embeddings);
}

} // namespace orvel::qwen3_asr
