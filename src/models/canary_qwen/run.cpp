/*
 * Turns one utterance's samples into text: samples become mel frames, frames become encoder rows,
 * the rows take the placeholder positions of a chat prompt, and a greedy loop writes tokens up to
 * the end token or the cap. The encoder, prompt and step graphs are built one after another in the
 * session's single compute context, so a graph's results must reach host memory or the key-value
 * cache before the next one is built. That cache carries the prompt into the step loop. The batch
 * run shares the encoder pass, the prompt builder and the scheduler helpers.
 */
#include "models/canary_qwen/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/canary_qwen/decoder.h"
#include "models/canary_qwen/encoder.h"

namespace orvel::canary_qwen {

namespace {

constexpr const char* kTag = "canary_qwen run";

using debug::dump_if;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The prompt pass over `prompt` with the session's audio rows; the first
// generated token lands in `first`.
orvel_status prefill(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<int32_t>& prompt,
                     int32_t T_audio, bool dumping, int32_t& first, int64_t& compute_us) {
    const CanaryQwenHParams& hp = m.hparams;
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const int32_t prefix = static_cast<int32_t>(m.prompt_prefix.size());
    // The prompt is prefix, audio rows, suffix, so the suffix is what remains: 140 tokens with a
    // prefix of 10 and 125 audio rows leave 5. T_audio must be the count the prompt was built
    // with, or the spans miss the placeholders.
    const int32_t suffix = T_prompt - prefix - T_audio;
    if (reset_ctx(s, graph_ctx_mib(32, prefill_graph_nodes(hp))) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: prefill compute context allocation failed \xe2\x80\x94 out of memory.",
                kTag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    PrefillOptions opts;
    opts.flash = s.dec_flash;
    opts.last_row_only = !dumping;
    const PrefillGraph pg =
        build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T_prompt, T_audio, prefix, suffix, opts);
    if (pg.graph == nullptr || pg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, pg.graph, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    // The context holds tensor metadata only, so the inputs have no memory to write to until
    // alloc_graph has succeeded. The byte counts come from the tensors, so prompt and s.audio must
    // hold at least what the graph was sized for.
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, ggml_nbytes(pg.audio_in));
    lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T_prompt);
    const int64_t t0 = ggml_time_us();
    st = lm_run::compute_graph(sched, pg.graph, s.n_threads, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    compute_us = ggml_time_us() - t0;
    // The cache now holds one row per prompt token, so the next token belongs at row T_prompt. The
    // counters move only after a successful computation.
    s.kv.n_past = T_prompt;
    s.kv.n_past_aux = T_prompt;
    if (dumping) {
        char name[64];
        const int32_t L = hp.dec_n_layers;
        dump_if("dec.audio_injected", pg.injected, "decoder.audio_injected");
        dump_if("dec.block.0.out", pg.block0_out, "decoder.block0");
        std::snprintf(name, sizeof name, "dec.block.%d.out", L / 2);
        dump_if(name, pg.mid_out, "decoder.block_mid");
        std::snprintf(name, sizeof name, "dec.block.%d.out", L - 1);
        dump_if(name, pg.last_out, "decoder.block_last");
        dump_if("dec.out_before_head", pg.out_before_head, "decoder.out_before_head");
        dump_if("dec.logits_raw.gen0", pg.logits_raw, "decoder.logits.gen0");
    }
    first = lm_run::first_token(pg.logits, hp.vocab_size);
    return ORVEL_STATUS_OK;
}

// Greedy steps after the first token through one step graph built for the
// run. With dumps the eighth step's logits are written as they come.
orvel_status decode_steps(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t T_prompt, int32_t kv_rows,
                          bool dumping, std::vector<int32_t>& tokens, int32_t& steps) {
    const CanaryQwenHParams& hp = m.hparams;
    // A graph wider than the cache would address rows that do not exist, so the smaller of the two
    // counts is used.
    const int32_t max_n_kv = std::min(kv_rows, s.kv.n_ctx);
    if (reset_ctx(s, graph_ctx_mib(16, step_graph_nodes(hp))) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "canary_qwen step: compute context allocation failed \xe2\x80\x94 out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, max_n_kv, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, sg.graph, "canary_qwen step", "decode");
    if (st != ORVEL_STATUS_OK) return st;
    const lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, max_n_kv};
    lm_run::StepOpts opts;
    opts.start = T_prompt;
    opts.eos = hp.eos_id;
    // The cap counts tokens already in the list: with 256 and the first token present, at most 255
    // steps follow.
    opts.max_new = kMaxNewTokens;
    opts.poll_abort = false;
    steps = 0;
    constexpr int32_t kDumpStep = 8;
    // The list must hold the first token on entry, since back() is read here and below. For dumps
    // the loop is split so that it stops while the eighth step's logits are still in the graph:
    // the cap becomes min(256, 1 + 8) = 9 tokens, one of them already there.
    if (dumping && tokens.back() != hp.eos_id) {
        opts.max_new = std::min(kMaxNewTokens, 1 + kDumpStep);
        int32_t n = 0;
        st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv, &n);
        steps += n;
        if (st != ORVEL_STATUS_OK) return st;
        if (n == kDumpStep) dump_if("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
        // The second part resumes at the row after those written: a prompt of 140 tokens and 8
        // steps fill rows 0 to 147, so the ninth token goes in at 148.
        opts.start = T_prompt + n;
        opts.max_new = kMaxNewTokens;
    }
    if (tokens.back() == hp.eos_id) return ORVEL_STATUS_OK;
    int32_t n = 0;
    st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv, &n);
    steps += n;
    return st;
}

} // namespace

int32_t graph_ctx_mib(size_t base_mib, size_t nodes) { return graph::ctx_mib(base_mib, graph::ctx_bytes(nodes)); }

int32_t encoder_rows_for(int32_t n_mel_frames) {
    // A negative count is taken as 0 and gives 0 rows. Each stage halves and rounds up: 1000
    // frames give 500, 250, 125, while 1001 give 501, 251, 126. The 64-bit value keeps t + 1 from
    // overflowing at the largest int32_t.
    int64_t t = std::max(n_mel_frames, 0);
    for (int i = 0; i < 3; ++i) t = (t + 1) / 2;
    return static_cast<int32_t>(t);
}

int32_t decoder_context(const CanaryQwenSession& s, const CanaryQwenHParams& hp) {
    return lm_run::session_context(s.n_ctx, hp.max_position_embeddings);
}

ggml_backend_sched_t session_sched(CanaryQwenSession& s, const CanaryQwenModel& m, const char* tag) {
    if (s.sched_backends.ensure(m.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    const CanaryQwenHParams& hp = m.hparams;
    // Sized for the largest of the three graphs, so the same request suits whichever one the
    // caller allocates next. A new, larger graph has to join this maximum.
    ggml_backend_sched_t sched =
        s.sched_backends.sched(std::max({encoder_graph_nodes(hp), prefill_graph_nodes(hp), step_graph_nodes(hp)}));
    if (sched == nullptr) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", tag);
    return sched;
}

std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t n_audio) {
    std::vector<int32_t> ids(m.prompt_prefix);
    // One placeholder per encoder row, and the count must match the rows handed to the prompt
    // pass. Zero or less adds none and leaves prefix and suffix joined.
    ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), m.hparams.audio_locator_id);
    ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    return ids;
}

orvel_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m, const float* mel, int32_t n_frames,
                              bool dumping, const char* tag, int32_t& n_rows, int64_t& enc_us) {
    const CanaryQwenHParams& hp = m.hparams;
    // Zeroed first so that a failing return leaves no stale row count; enc_us is written only
    // after a successful computation.
    n_rows = 0;
    if (reset_ctx(s, graph_ctx_mib(32, encoder_graph_nodes(hp))) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init failed (encoder)", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, conformer::kKvCastAuto,
                                                s.enc_flash, m.backend_name.c_str());
    if (eg.graph == nullptr || eg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, tag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, eg.graph, tag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    ggml_backend_tensor_set(eg.mel_upload, mel, 0, ggml_nbytes(eg.mel_upload));
    if (dumping) {
        const int64_t shape[2] = {hp.num_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", mel, static_cast<int64_t>(hp.num_mels) * n_frames, shape, 2,
                             "frontend.mel.norm");
    }
    const int32_t T = static_cast<int32_t>(eg.out->ne[1]);
    // A graph without a position input skips this. Offsets between T rows run from -(T - 1) to T -
    // 1, which makes 2T - 1 table rows: 249 for T = 125.
    if (eg.pos_upload != nullptr) {
        build_relpos_emb_host(s.pos_table, s.inv_freq, hp.enc_d_model, T);
        ggml_backend_tensor_set(eg.pos_upload, s.pos_table.data(), 0, ggml_nbytes(eg.pos_upload));
        if (dumping) {
            const int64_t shape[2] = {2 * static_cast<int64_t>(T) - 1, hp.enc_d_model};
            debug::dump_host_f32("enc.pos_emb", s.pos_table.data(), static_cast<int64_t>(s.pos_table.size()), shape,
                                 2, "encoder.pos_emb");
        }
    }
    const int64_t t0 = ggml_time_us();
    st = lm_run::compute_graph(sched, eg.graph, s.n_threads, tag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    enc_us = ggml_time_us() - t0;
    if (dumping) {
        char name[64];
        const int32_t n = hp.enc_n_layers;
        dump_if("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
        dump_if("enc.block.0.out", eg.block0_out, "encoder.block0");
        std::snprintf(name, sizeof name, "enc.block.%d.out", n / 2);
        dump_if(name, eg.mid_out, "encoder.block_mid");
        std::snprintf(name, sizeof name, "enc.block.%d.out", n - 1);
        dump_if(name, eg.last_out, "encoder.block_last");
        dump_if("enc.final", eg.final, "encoder.final");
        dump_if("perception.proj.out", eg.proj_out, "perception.proj.out");
    }
    // The rows are copied to the host because the next reset_ctx discards this graph. The vector
    // is resized to exactly this utterance's rows, whatever an earlier run left in it.
    s.audio.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.audio.data(), 0, ggml_nbytes(eg.out));
    n_rows = T;
    return ORVEL_STATUS_OK;
}

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params) {
    (void)params;
    auto* sp = dynamic_cast<CanaryQwenSession*>(session);
    if (sp == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<CanaryQwenModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    CanaryQwenSession& s = *sp;
    const CanaryQwenHParams& hp = m->hparams;

    // The poll comes before clear_result, so an abort here leaves the results of the previous run
    // in place.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    const bool dumping = debug::init();
    s.clear_result();

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst = m->frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_frames, s.n_threads);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: MelFrontend::compute failed (%s)", kTag,
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    s.mel_us = ggml_time_us() - t0;

    // The rows follow from the frames: a prompt too long for the context is
    // refused before the encoder spends anything on it.
    const int32_t cap = decoder_context(s, hp);
    const int64_t fixed = static_cast<int64_t>(m->prompt_prefix.size() + m->prompt_suffix.size());
    orvel_status st = lm_run::check_room(kTag, encoder_rows_for(n_frames), fixed, kMaxNewTokens, cap);
    if (st != ORVEL_STATUS_OK) return st;

    int32_t T = 0;
    st = encode_utterance(s, *m, s.mel.data(), n_frames, dumping, kTag, T, s.encode_us);
    if (st != ORVEL_STATUS_OK) return st;

    const std::vector<int32_t> prompt = build_prompt(*m, T);
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // The same check with the row count the encoder really gave; the first one relied on the
    // formula in encoder_rows_for.
    st = lm_run::check_room(kTag, T, T_prompt - T, kMaxNewTokens, cap);
    if (st != ORVEL_STATUS_OK) return st;
    // Room for the prompt and a full-length output: 140 prompt tokens need 140 + 256 = 396 rows.
    // The request is held to cap even where cache_rows_for asks for more.
    const int64_t need = static_cast<int64_t>(T_prompt) + kMaxNewTokens;
    const int32_t kv_rows = std::min(lm_run::cache_rows_for(need), cap);
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    st = lm_run::ensure_cache(s.kv, m->backends.primary, kv_rows, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    // The decode time starts after the cache is ready, so it covers the prompt pass, the steps and
    // the text decoding but not the cache allocation.
    const int64_t dec_t0 = ggml_time_us();

    std::vector<int32_t> tokens;
    tokens.reserve(kMaxNewTokens);
    int32_t first = 0;
    int64_t prefill_us = 0;
    st = prefill(s, *m, prompt, T, dumping, first, prefill_us);
    if (st != ORVEL_STATUS_OK) return st;
    tokens.push_back(first);
    int32_t steps = 0;
    t0 = ggml_time_us();
    st = decode_steps(s, *m, T_prompt, kv_rows, dumping, tokens, steps);
    if (st != ORVEL_STATUS_OK) return st;
    const int64_t loop_us = ggml_time_us() - t0;

    const bool truncated = lm_run::close_output(tokens, hp.eos_id, kTag);
    // Truncation is not a failure: text and segment are still stored below, and the flag and the
    // returned status tell the caller.
    if (truncated) s.truncated = true;
    const std::string text = m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.decode_us = ggml_time_us() - dec_t0;
    if (env::flag("ORVEL_PERF_DEBUG")) {
        log_msg(ORVEL_LOG_LEVEL_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt,
                std::min(kv_rows, s.kv.n_ctx), steps, s.dec_flash ? 1 : 0);
        log_msg(ORVEL_LOG_LEVEL_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
        // The step count is 0 when the prompt pass already gave the end token, hence the guard
        // around the division.
        log_msg(ORVEL_LOG_LEVEL_DEBUG, "[profile_decode] step loop=%.2f ms (%.2f ms/step)", ms(loop_us),
                steps > 0 ? ms(loop_us) / steps : 0.0);
    }

    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // One segment carries the whole text; its end comes from the number of input samples, not from
    // the tokens.
    seg.t1_ms = lm_run::segment_end_ms(n, hp.sample_rate);
    s.segments.push_back(std::move(seg));
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::canary_qwen
