/*
 * Turns one utterance into text. Features go into the session, the prompt is built and checked,
 * the encoder and adaptor graphs make rows of decoder width, and a prompt pass plus greedy steps
 * produce the tokens that are decoded. Each graph gets a fresh compute context in the session,
 * which drops the tensors of the one before, so results cross over in host vectors (s.features,
 * s.enc_out, s.adaptor_out) or in the key/value cache. The stages depend on each other in that
 * order, and a failing one ends the run. The batch run reuses encode_audio, audio_rows, reset_ctx
 * and decoder_context.
 */
#include "models/funasr_nano/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/lm_run.h"
#include "layers/sanm.h"
#include "layers/threads.h"
#include "models/funasr_nano/decoder.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/prompt.h"

namespace orvel::funasr_nano {

namespace {

constexpr const char* kTag = "funasr_nano run";
constexpr size_t kMiB = 1048576;
// Dumps with the logits of this step of the loop.
constexpr int32_t kDumpStep = 8;

// The larger of a floor in MiB and the bytes a graph asks for: a floor of 8 gives 8388608 bytes
// for a need of 1 MiB, and a need of 10 MiB is granted in full.
size_t ctx_bytes(size_t mib, size_t needed) { return std::max(mib * kMiB, needed); }

using debug::dump_if;

void dump_encoder(const EncoderGraph& g, const FunAsrNanoHParams& hp) {
    char mid[64], last[64], tmid[64], tlast[64];
    // The first block stands apart as encoders0, so the numbered list holds n_blocks - 1 blocks.
    // With n_blocks 9, n is 8, the middle name gets 4 and the last 7. The tp list has no such
    // offset.
    const int n = hp.n_blocks - 1, nt = hp.tp_blocks;
    std::snprintf(mid, sizeof mid, "enc.encoders.%d.out", n / 2);
    std::snprintf(last, sizeof last, "enc.encoders.%d.out", n - 1);
    std::snprintf(tmid, sizeof tmid, "enc.tp_encoders.%d.out", nt / 2);
    std::snprintf(tlast, sizeof tlast, "enc.tp_encoders.%d.out", nt - 1);
    dump_if("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
    dump_if("enc.encoders0.0.out", g.encoders0_out, "encoder.encoders0.0");
    dump_if("enc.encoders.0.out", g.enc_first, "encoder.encoders.0");
    dump_if(mid, g.enc_mid, "encoder.encoders.mid");
    dump_if(last, g.enc_last, "encoder.encoders.last");
    dump_if("enc.after_norm.out", g.after_norm, "encoder.after_norm");
    dump_if("enc.tp_encoders.0.out", g.tp_first, "encoder.tp_encoders.0");
    dump_if(tmid, g.tp_mid, "encoder.tp_encoders.mid");
    dump_if(tlast, g.tp_last, "encoder.tp_encoders.last");
    dump_if("enc.tp_norm.out", g.tp_norm, "encoder.tp_norm");
}

// The session's stacked filterbank frames; T receives their count.
orvel_status compute_features(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* samples, int n,
                              bool dumping, int32_t& T) {
    const int64_t t0 = ggml_time_us();
    T = m.frontend->compute(samples, static_cast<uint64_t>(n), s.features,
                            configure_sched_n_threads(nullptr, s.n_threads));
    // Taken before the length check, so a rejected input still leaves its time in mel_us.
    s.mel_us = ggml_time_us() - t0;
    // Everything later is sized from T (token count, prompt, graphs), so an input without a single
    // frame has to end here.
    if (T <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: input too short (n_samples=%d -> T_lfr=0)", kTag, n);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    if (dumping) {
        const int64_t shape[2] = {T, m.hparams.d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    return ORVEL_STATUS_OK;
}

// The prompt pass: the cache sized for the prompt and the output, the audio
// rows over the placeholders, and the first token from the last row's logits.
orvel_status prefill(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<int32_t>& prompt,
                     int32_t audio_start, int32_t token_len, const std::vector<float>& rows, int32_t kv_rows,
                     bool dumping, int32_t& first) {
    const FunAsrNanoHParams& hp = m.hparams;
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const lm_run::CacheShape shape{hp.n_kv_heads, hp.head_dim, hp.n_layers, lm_run::cache_type(s.precision)};
    // The cache comes before the graph, because build_prefill_graph is handed s.kv to build on.
    orvel_status st = lm_run::ensure_cache(s.kv, m.backends.primary, kv_rows, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    if (reset_compute_ctx(s, ctx_bytes(16, prefill_ctx_bytes())) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init for compute_ctx failed", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The text after the audio is what remains of the prompt: with 40 ids, audio_start 20 and 12
    // placeholders, 8 ids follow.
    const PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T_prompt, token_len, audio_start,
                                                T_prompt - audio_start - token_len, s.dec_flash, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, pg.graph, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    // Inputs are written only after alloc_graph has given the tensors memory. The byte count comes
    // from the tensor, so the host vector must hold at least that much.
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    // The builder may return no audio input; the prompt then runs on its token embeddings alone.
    if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, rows.data(), 0, ggml_nbytes(pg.audio_in));
    lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T_prompt);
    st = lm_run::compute_graph(sched, pg.graph, s.n_threads, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    // Advanced only after the pass has succeeded: the prompt fills rows 0 .. T_prompt - 1 and the
    // first generated token belongs at T_prompt.
    s.kv.n_past = T_prompt;
    s.kv.n_past_aux = T_prompt;
    if (dumping) {
        char last[64];
        std::snprintf(last, sizeof last, "dec.block.%d.out", hp.n_layers - 1);
        dump_if("dec.token_emb", pg.tok_emb, "dec.token_emb");
        dump_if("dec.inputs_embeds.with_audio", pg.with_audio, "dec.audio_injected");
        dump_if("dec.block.0.out", pg.block0_out, "dec.block.0");
        dump_if(last, pg.block_last_out, "dec.block.last");
        dump_if("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
        dump_if("dec.logits_raw.prefill", pg.logits, "decoder.logits.prefill");
    }
    // The logits tensor belongs to s.compute_ctx, which decode_steps resets, so the token must be
    // picked before returning.
    first = lm_run::first_token(pg.logits, hp.vocab_size);
    return ORVEL_STATUS_OK;
}

// Greedy steps after the first token through one step graph built for the run.
orvel_status decode_steps(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T_prompt, int32_t kv_rows,
                          bool dumping, std::vector<int32_t>& tokens) {
    const FunAsrNanoHParams& hp = m.hparams;
    // The rows attended over never exceed what the cache really has, whatever kv_rows asks for.
    const int32_t n_kv = std::min(kv_rows, s.kv.n_ctx);
    // This drops the prompt graph. What the steps need from it is already in s.kv and in tokens.
    if (reset_compute_ctx(s, ctx_bytes(8, step_ctx_bytes())) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init for compute_ctx failed", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr || sg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, sg.graph, "funasr_nano step", "decode");
    if (st != ORVEL_STATUS_OK) return st;
    configure_sched_n_threads(sched, s.n_threads);
    // One graph serves the whole run: the loop gets its input, position, cache index and mask
    // tensors to fill anew for a step, and the argmax tensor to read the next token from.
    const lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, n_kv};
    lm_run::StepOpts opts;
    // The first token has been chosen but not yet fed. It goes in at T_prompt, right behind the
    // prompt's rows.
    opts.start = T_prompt;
    opts.eos = hp.eos_id;
    opts.max_new = k_max_new_tokens;
    // tokens must not be empty here; run pushes the first token before calling. If that token
    // already ends the stream there is no step to dump, and the plain loop below takes over.
    if (dumping && tokens.back() != hp.eos_id) {
        // Stop after the dumped step, dump its logits, and go on from there.
        opts.max_new = std::min(k_max_new_tokens, 1 + kDumpStep);
        // The budget counts the first token, so 1 + 8 = 9 tokens mean eight steps, and sg.logits
        // is left with the eighth step's values.
        st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv);
        if (st != ORVEL_STATUS_OK) return st;
        // Fewer than nine tokens, or an end-of-stream as the last one, means that the sequence is
        // over: nothing is dumped and the loop isn't entered again.
        if (static_cast<int32_t>(tokens.size()) < 1 + kDumpStep || tokens.back() == hp.eos_id) return st;
        debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
        // The ninth token (index 8) is the last one chosen and has not been fed, so the loop
        // resumes with it at T_prompt + 8 under the full budget.
        opts.start = T_prompt + kDumpStep;
        opts.max_new = k_max_new_tokens;
    }
    return lm_run::step_loop(&s, sched, io, opts, tokens, s.kv);
}

} // namespace

orvel_status reset_ctx(FunAsrNanoSession& session, int mib) {
    // Checked before the cast, since a negative count would turn into a huge size_t.
    if (mib < 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    return reset_compute_ctx(session, static_cast<size_t>(mib) * kMiB);
}

// decode_plan and the batch run both take their limit from here, so a prompt meets the same
// context bound on either path.
int32_t decoder_context(const FunAsrNanoSession& s, const FunAsrNanoHParams& hp) {
    return lm_run::session_context(s.n_ctx, hp.max_position_embeddings);
}

DecodePlan decode_plan(const FunAsrNanoSession& s, const FunAsrNanoHParams& hp, int32_t T_prompt) {
    DecodePlan p;
    p.n_ctx = decoder_context(s, hp);
    // The sum is taken in 64 bits so that it can't overflow. A prompt of 900 needs 900 + 256 =
    // 1156 rows and gets 2048, or 1500 if n_ctx is 1500. The cap can leave fewer rows than needed,
    // so run hands n_ctx to check_room before it uses the plan.
    p.kv_rows = std::min(lm_run::cache_rows_for(static_cast<int64_t>(T_prompt) + k_max_new_tokens), p.n_ctx);
    return p;
}

void audio_rows(const float* adaptor_out, int32_t T, int32_t L, bool low_frame_rate, std::vector<float>& out) {
    // The same function gives run its token_len, so the row count matches the placeholders in the
    // prompt.
    const int32_t n = compute_fake_token_len(T, low_frame_rate);
    const size_t width = static_cast<size_t>(L);
    // The zeros matter: the averaging below adds into these rows.
    out.assign(static_cast<size_t>(std::max(n, 0)) * width, 0.0f);
    if (T <= 0 || L <= 0) return;
    if (!low_frame_rate) {
        // The rows map one to one. The copy writes T rows, so the token count must be at least T
        // in this mode.
        std::copy_n(adaptor_out, static_cast<size_t>(T) * width, out.begin());
        return;
    }
    for (int32_t p = 0; p < n; ++p) {
        // With T = 20, position 2 starts at row 16 and its end is clipped from 24 to 20, so it
        // covers four rows.
        const int32_t lo = p * k_frames_per_audio_token, hi = std::min(lo + k_frames_per_audio_token, T);
        float* dst = out.data() + static_cast<size_t>(p) * width;
        for (int32_t r = lo; r < hi; ++r) {
            const float* src = adaptor_out + static_cast<size_t>(r) * width;
            for (size_t c = 0; c < width; ++c) dst[c] += src[c];
        }
        // Dividing by the rows really summed (4 in that case, not 8) keeps a short last group a
        // true mean. It needs lo < T, which holds while n is at most T / 8 rounded up.
        const float inv = 1.0f / static_cast<float>(hi - lo);
        for (size_t c = 0; c < width; ++c) dst[c] *= inv;
    }
}

orvel_status encode_audio(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T, bool dumping, const char* tag,
                          int64_t& compute_us) {
    const FunAsrNanoHParams& hp = m.hparams;
    // Cleared first: a failure up to the encoder's computation leaves 0, a later one the encoder's
    // time alone.
    compute_us = 0;
    if (reset_compute_ctx(s, ctx_bytes(32, encoder_ctx_bytes())) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init for compute_ctx failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, T);
    if (eg.graph == nullptr || eg.output == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, tag);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    orvel_status st = lm_run::alloc_graph(sched, eg.graph, tag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    // s.features must already hold the T rows of this utterance; the batch run swaps them in
    // before it calls.
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, ggml_nbytes(eg.features));
    // The position table has the width of the features, d_input and not d_model, and is rebuilt
    // for each T.
    sanm::build_sinusoidal_pe(s.pe, hp.d_input, T);
    ggml_backend_tensor_set(eg.pe, s.pe.data(), 0, ggml_nbytes(eg.pe));
    int64_t t0 = ggml_time_us();
    st = lm_run::compute_graph(sched, eg.graph, s.n_threads, tag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    // Only the computation is counted, not the building, allocation or copying around it.
    compute_us += ggml_time_us() - t0;
    if (dumping) dump_encoder(eg, hp);
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.output)));
    // Read back, like the dumps above, before the next reset removes the encoder's tensors. The
    // adaptor gets this host copy as its input.
    ggml_backend_tensor_get(eg.output, s.enc_out.data(), 0, ggml_nbytes(eg.output));

    if (reset_compute_ctx(s, ctx_bytes(8, adaptor_ctx_bytes())) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init for compute_ctx failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const AdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.weights, hp, T);
    if (ag.graph == nullptr || ag.output == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The scheduler fetched for the encoder is used again; only the compute context was replaced.
    st = lm_run::alloc_graph(sched, ag.graph, tag, "adaptor");
    if (st != ORVEL_STATUS_OK) return st;
    ggml_backend_tensor_set(ag.input, s.enc_out.data(), 0, ggml_nbytes(ag.input));
    t0 = ggml_time_us();
    st = lm_run::compute_graph(sched, ag.graph, s.n_threads, tag, "adaptor");
    if (st != ORVEL_STATUS_OK) return st;
    compute_us += ggml_time_us() - t0;
    if (dumping) {
        dump_if("adaptor.linear1.out", ag.linear1_out, "adaptor.linear1");
        dump_if("adaptor.linear2.out", ag.linear2_out, "adaptor.linear2");
        dump_if("adaptor.blocks.0.out", ag.block0_out, "adaptor.blocks.0");
        dump_if("adaptor.out", ag.output, "adaptor.out");
    }
    s.adaptor_out.resize(static_cast<size_t>(ggml_nelements(ag.output)));
    ggml_backend_tensor_get(ag.output, s.adaptor_out.data(), 0, ggml_nbytes(ag.output));
    return ORVEL_STATUS_OK;
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    auto* sp = dynamic_cast<FunAsrNanoSession*>(session);
    // dynamic_cast yields null for a null session as well as for one of another type, so one test
    // covers both.
    if (sp == nullptr || samples == nullptr || n_samples <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<FunAsrNanoModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    FunAsrNanoSession& s = *sp;
    const FunAsrNanoHParams& hp = m->hparams;

    // This poll comes before clear_result, so an abort here leaves an earlier result in the
    // session.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    const bool dumping = debug::init();
    s.clear_result();

    int32_t T = 0;
    orvel_status st = compute_features(s, *m, samples, n_samples, dumping, T);
    if (st != ORVEL_STATUS_OK) return st;

    // The prompt depends only on T: built and checked against the context
    // before any graph, so caller text that cannot be encoded and audio too
    // long for the context cost nothing.
    const char* language = params != nullptr ? params->language : nullptr;
    // Only the value 2 turns this on; null params and other values leave it off.
    const bool itn_on = params != nullptr && params->itn == 2;
    const int32_t token_len = compute_fake_token_len(T, hp.use_low_frame_rate);
    std::vector<int32_t> prompt;
    int audio_start = 0;
    st = build_funasr_nano_prompt(m->tok, m->chat, language, itn_on, token_len, prompt, audio_start);
    if (st != ORVEL_STATUS_OK) return st;
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const DecodePlan plan = decode_plan(s, hp, T_prompt);
    // Audio and text tokens are passed separately, and together make up T_prompt. The ids are
    // checked next because they index the embedding table, which has vocab_size rows.
    st = lm_run::check_room(kTag, token_len, T_prompt - token_len, k_max_new_tokens, plan.n_ctx);
    if (st == ORVEL_STATUS_OK) st = lm_run::check_ids(kTag, prompt, hp.vocab_size);
    if (st != ORVEL_STATUS_OK) return st;

    st = encode_audio(s, *m, T, dumping, kTag, s.encode_us);
    if (st != ORVEL_STATUS_OK) return st;
    std::vector<float> rows;
    audio_rows(s.adaptor_out.data(), T, hp.llm_dim, hp.use_low_frame_rate, rows);

    const int64_t dec_t0 = ggml_time_us();
    const int32_t kv_rows = plan.kv_rows;
    std::vector<int32_t> tokens;
    tokens.reserve(k_max_new_tokens);
    int32_t first = 0;
    st = prefill(s, *m, prompt, audio_start, token_len, rows, kv_rows, dumping, first);
    if (st != ORVEL_STATUS_OK) return st;
    // decode_steps reads tokens.back(), so the first token has to be in place before the call.
    tokens.push_back(first);
    st = decode_steps(s, *m, T_prompt, kv_rows, dumping, tokens);
    if (st != ORVEL_STATUS_OK) return st;

    const bool truncated = lm_run::close_output(tokens, hp.eos_id, kTag);
    if (truncated) s.truncated = true;
    const std::string text = m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // Spans cache setup, graph building, prompt pass, steps and text decoding, whereas encode_us
    // holds computation alone.
    s.decode_us = ggml_time_us() - dec_t0;

    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    // There are no timestamps, so one segment covers the clip from 0 to the end worked out from
    // the sample count.
    orvel_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = lm_run::segment_end_ms(n_samples, hp.sample_rate);
    s.segments.push_back(std::move(seg));
    // A truncated run has stored its text like a complete one; only the status and s.truncated
    // differ.
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::funasr_nano
