// Voxtral's offline run: the audio zero-padded to whole chunks, log-mel
// features, one encoder pass per chunk through one graph, the instruction
// prompt with the audio rows spliced in through one prompt pass, then greedy
// steps through one step graph built per run.
#include "models/voxtral/run.h"

#include <algorithm>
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
#include "models/voxtral/decoder.h"
#include "models/voxtral/encoder.h"
#include "models/voxtral/prompt.h"

namespace orvel::voxtral {

namespace {

constexpr const char* kTag = "voxtral run";

using graph::ctx_mib;

using lm_run::poll_abort;

using debug::dump_if;

orvel_status out_of_memory(const char* what) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init (%s) failed \xe2\x80\x94 out of memory.", kTag, what);
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

// Log-mel features of the samples zero-padded to n_chunks whole chunks.
orvel_status compute_features(VoxtralSession& s, const VoxtralModel& m, const float* samples, int n,
                              const ChunkGeometry& geo, int64_t n_chunks, bool dumping, int32_t& n_frames) {
    const VoxtralHParams& hp = m.hparams;
    const int64_t t0 = ggml_time_us();
    std::vector<float> padded(static_cast<size_t>(n_chunks * geo.chunk_samples), 0.0f);
    // The copy fits because the caller rounds the chunk count up from n; the samples past n stay
    // zero and act as silence in the last chunk.
    std::copy_n(samples, n, padded.begin());
    int32_t n_mels = 0;
    n_frames = 0;
    const int32_t fst = m.frontend->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: MelFrontend::compute failed (%s)", kTag,
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    // The time covers padding and the front end, and is stored only when the front end succeeded.
    s.mel_us = ggml_time_us() - t0;
    // The encoder step indexes s.mel with hp.num_mel_bins rows, so a different bin count would
    // make it read the wrong values or run past the end.
    if (n_mels != hp.num_mel_bins) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: mel bins %d != %d", kTag, n_mels, hp.num_mel_bins);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Each chunk reads frames_per_chunk frames from every mel row, so fewer frames would spill
    // into the next bin's row. Surplus frames do no harm: n_frames goes back to the caller as the
    // row stride, and the extra columns are not read.
    if (n_frames < n_chunks * geo.frames_per_chunk) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: mel frames %d < %lld*%lld", kTag, n_frames,
                static_cast<long long>(n_chunks), static_cast<long long>(geo.frames_per_chunk));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (dumping) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    return ORVEL_STATUS_OK;
}

// Every chunk through one encoder graph; chunk c's rows land in s.enc_out
// at row c * tokens_per_chunk.
orvel_status encode(VoxtralSession& s, const VoxtralModel& m, const ChunkGeometry& geo, int64_t n_chunks,
                    int32_t n_frames, bool dumping) {
    const VoxtralHParams& hp = m.hparams;
    const int64_t F = geo.frames_per_chunk, M = hp.num_mel_bins, H = hp.hidden_size, t = geo.tokens_per_chunk;
    // One row of H floats for each audio token of each chunk. The prompt pass later uploads this
    // buffer as it stands, so chunks have to lie in time order without gaps.
    s.enc_out.assign(static_cast<size_t>(H * t * n_chunks), 0.0f);
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t t0 = ggml_time_us();
    // The chunk length is fixed: one graph serves every chunk.
    EncoderGraph eg;
    std::vector<float> chunk(static_cast<size_t>(F * M));
    for (int64_t c = 0; c < n_chunks; ++c) {
        // Polled before each chunk, so a cancelled run stops after the encoder pass in progress
        // rather than after the whole recording.
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        // Only the first chunk enters here. Later ones reuse the allocated graph and replace
        // nothing but its input, so nothing inside this loop may reset the compute context again.
        if (eg.graph == nullptr) {
            if (reset_compute_ctx(s, 32) != ORVEL_STATUS_OK) return out_of_memory("encoder");
            eg = build_encoder_graph(s.compute_ctx, m.weights, hp, static_cast<int32_t>(F), s.enc_flash);
            if (eg.graph == nullptr || eg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
            orvel_status st = lm_run::alloc_graph(sched, eg.graph, kTag, "encoder");
            if (st != ORVEL_STATUS_OK) return st;
        }
        // Mel-major features to the encoder's frame-major input.
        for (int64_t f = 0; f < F; ++f)
            for (int64_t k = 0; k < M; ++k)
                chunk[static_cast<size_t>(f * M + k)] = s.mel[static_cast<size_t>(k * n_frames + c * F + f)];
        // s.mel holds all frames of bin 0, then all of bin 1, and so on. With n_frames 6, F 3 and
        // M 2, frame 2 of bin 1 in chunk 1 is read from 1*6 + 1*3 + 2 = 11 and written to 2*2 + 1
        // = 5.
        ggml_backend_tensor_set(eg.mel_in, chunk.data(), 0, ggml_nbytes(eg.mel_in));
        const orvel_status st = lm_run::compute_graph(sched, eg.graph, s.n_threads, kTag, "encoder");
        if (st != ORVEL_STATUS_OK) return st;
        // Dump names carry no chunk number, so the first chunk alone is written. This has to
        // happen before the next pass overwrites the graph's tensors.
        if (c == 0 && dumping) {
            char name[64];
            for (size_t i = 0; i < eg.block_outs.size(); ++i) {
                std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
                debug::dump_tensor(name, eg.block_outs[i], "enc.block");
            }
            dump_if("enc.out", eg.enc_out, "enc");
            dump_if("proj.out", eg.proj_out, "proj");
        }
        // The output is copied out before the next chunk reuses the graph. The offset counts
        // floats, not bytes: with t 2 and H 4, chunk 3 starts at 3*2*4 = 24.
        ggml_backend_tensor_get(eg.out, s.enc_out.data() + static_cast<size_t>(c * t * H), 0, ggml_nbytes(eg.out));
    }
    s.encode_us = ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// The prompt pass: the cache sized for the prompt and the budget, and the
// first token from the last row's logits.
orvel_status prefill(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt, int32_t N,
                     int32_t prefix, int32_t suffix, int32_t cap, bool dumping, int32_t& first) {
    const VoxtralHParams& hp = m.hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const lm_run::CacheShape shape{hp.n_kv_heads, hp.head_dim, hp.n_layers, lm_run::cache_type(s.precision)};
    // The cache has to exist before the graph is built, since the graph is built on s.kv. It gets
    // cap rows, enough for the prompt and the steps that follow, so that it need not grow in the
    // middle of a run.
    orvel_status st = lm_run::ensure_cache(s.kv, m.backends.primary, cap, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    if (reset_compute_ctx(s, ctx_mib(64, graph::ctx_bytes(prefill_graph_nodes(hp)))) != ORVEL_STATUS_OK)
        return out_of_memory("prefill");
    const PrefillGraph pg =
        build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, N, prefix, suffix, s.dec_flash, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, pg.graph, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    // Inputs are uploaded only after allocation, because until then the graph's tensors have no
    // memory behind them.
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    // The byte count comes from the tensor, not from the vector, so N has to be the number of rows
    // the encoder step produced. Both come from n_chunks * tokens_per_chunk.
    ggml_backend_tensor_set(pg.enc_out, s.enc_out.data(), 0, ggml_nbytes(pg.enc_out));
    lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T);
    st = lm_run::compute_graph(sched, pg.graph, s.n_threads, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    // The fill marks move only once the pass has succeeded. The prompt then occupies rows 0 to T -
    // 1, and the first step writes at T.
    s.kv.n_past = T;
    s.kv.n_past_aux = T;
    if (dumping) {
        char name[64];
        dump_if("dec.token_emb", pg.token_emb, "dec.token_emb");
        dump_if("dec.audio_injected", pg.audio_injected, "dec.audio_injected");
        dump_if("dec.block.0.out", pg.block0_out, "dec.block.0");
        std::snprintf(name, sizeof name, "dec.block.%d.out", hp.n_layers / 2);
        dump_if(name, pg.mid_out, "dec.block.mid");
        std::snprintf(name, sizeof name, "dec.block.%d.out", hp.n_layers - 1);
        dump_if(name, pg.last_out, "dec.block.last");
        dump_if("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
        dump_if("dec.logits_raw", pg.logits_raw, "dec.logits_raw");
    }
    // ggml's argmax rule (the last of equal maxima), as the step graphs and
    // the batched prompt pass pick.
    first = lm_run::first_token(pg.logits, hp.vocab_size);
    return ORVEL_STATUS_OK;
}

// Greedy steps after the first token through one step graph built for the
// run. While dumping, the eighth step's logits are written.
orvel_status decode_steps(VoxtralSession& s, const VoxtralModel& m, int32_t T, int32_t P, int32_t L, bool dumping,
                          std::vector<int32_t>& tokens) {
    const VoxtralHParams& hp = m.hparams;
    // The step graph must not span more rows than the cache holds. P is the row count wanted for
    // the prompt and the budget and may be above the context, while the cache was requested with
    // the smaller of the two.
    const int32_t n_kv = std::min(P, s.kv.n_ctx);
    // The step graph takes over the compute context from the prompt pass. That is possible because
    // the first token has already been read from the prompt's logits; what carries over is the
    // cache.
    if (reset_compute_ctx(s, ctx_mib(16, graph::ctx_bytes(step_graph_nodes(hp)))) != ORVEL_STATUS_OK)
        return out_of_memory("step");
    const StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, sg.graph, kTag, "step");
    if (st != ORVEL_STATUS_OK) return st;
    configure_sched_n_threads(sched, s.n_threads);
    const lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, n_kv};
    lm_run::StepOpts opts;
    // The token already in the list is the input of the first step, and its position is T, right
    // after the prompt.
    opts.start = T;
    opts.eos = hp.eos_id;
    // The limit counts the whole token list including the first token, so a budget of L allows at
    // most L - 1 steps.
    opts.max_new = L;
    opts.poll_abort = true;
    if (dumping) {
        // Eight tokens (the first and seven steps), then the step at T + 7
        // alone, its logits dumped, then the rest.
        opts.max_new = std::min(L, 8);
        st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv);
        if (st != ORVEL_STATUS_OK) return st;
        // The separate step is skipped when there is nothing left to generate: the stream ended
        // within eight tokens, the cache has no row T + 7, or the budget is used up. With T 100
        // the first seven steps feed positions 100 to 106, so this one needs row 107.
        if (tokens.size() != 8 || tokens.back() == hp.eos_id || T + 7 >= n_kv || L <= 8) return ORVEL_STATUS_OK;
        opts.start = T + 7;
        // Eight tokens are present, so a limit of nine admits exactly one step and leaves its
        // logits in the graph for the dump.
        opts.max_new = 9;
        st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv);
        if (st != ORVEL_STATUS_OK) return st;
        debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
        // The ninth token is now the pending input. With T 100 it belongs at position 108, and the
        // full budget applies again.
        opts.start = T + 8;
        opts.max_new = L;
    }
    // Matters after the dumped step, which may itself have produced the end token. Without
    // dumping, the list holds just the first token, and the caller has already ruled out that it
    // is the end token.
    if (!tokens.empty() && tokens.back() == hp.eos_id) return ORVEL_STATUS_OK;
    return lm_run::step_loop(&s, sched, io, opts, tokens, s.kv);
}

} // namespace

// Null params give the default mode, a transcription without a hint. The language pointer is
// borrowed from params, so the caller's string has to outlive the mode, while the translation
// instruction is a string of its own.
RunMode run_mode(const orvel_run_params* params) {
    RunMode mode;
    if (params != nullptr && params->task == ORVEL_TASK_TRANSLATION) {
        mode.translate = true;
        mode.instruction = instruction_for(params->target_language);
    } else if (params != nullptr) {
        mode.language = params->language;
    }
    return mode;
}

// Both the early measurement and the real prompt go through this one choice, so the length that
// was checked and the prompt that is run cannot drift apart.
orvel_status build_prompt(const VoxtralModel& m, const RunMode& mode, int32_t n_audio, std::vector<int32_t>& tokens,
                          int32_t& prefix, int32_t& suffix) {
    return mode.translate ? build_instruct_prompt(m, mode.instruction, n_audio, tokens, prefix, suffix)
                          : build_transcription_prompt(m, mode.language, n_audio, tokens, prefix, suffix);
}

// Builds the mode's prompt with no audio rows, so prefix + suffix is its whole length: 3 + 2 = 5
// for a transcription without a hint. When encoding fails both counts are still 0, so text_tokens
// means something only with an OK status.
orvel_status prompt_overhead(const VoxtralModel& m, const RunMode& mode, int32_t& text_tokens) {
    std::vector<int32_t> tokens;
    int32_t prefix = 0, suffix = 0;
    const orvel_status st = build_prompt(m, mode, 0, tokens, prefix, suffix);
    text_tokens = prefix + suffix;
    return st;
}

std::string strip_ascii_space(const std::string& s) {
    const char* ws = " \t\n\v\f\r";
    const size_t b = s.find_first_not_of(ws);
    // A string of nothing but white space, or an empty one, has no first character to keep.
    // Otherwise both ends are inclusive: in "  a b " they are 2 and 4, and 4 - 2 + 1 = 3
    // characters remain.
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

int32_t generation_budget(int32_t N, int32_t T, int32_t C) {
    // The context wins over both other terms: with N 3000, T 3010 and C 4096 the result is 4096 -
    // 3010 = 1086. It is positive only while T is below C, so callers check the room first.
    return std::min(std::max(N, k_gen_reserve), C - T);
}

ggml_backend_sched_t session_sched(VoxtralSession& s, const VoxtralModel& m, const char* tag) {
    if (s.sched_backends.ensure(m.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    // One scheduler serves the encoder, prompt and step graphs, so its node capacity is the
    // largest of a fixed floor and the two decoder graphs' sizes. The encoder graph has no term of
    // its own and has to fit within that maximum.
    return s.sched_backends.sched(std::max<size_t>({16384, prefill_graph_nodes(m.hparams), step_graph_nodes(m.hparams)}));
}

int32_t decoder_context(const VoxtralSession& s, const VoxtralHParams& hp) {
    return lm_run::session_context(s.n_ctx, hp.max_position_embeddings);
}

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params) {
    // The cast gives null both for a null session and for a session of another model type, so the
    // one test below covers both.
    auto* sp = dynamic_cast<VoxtralSession*>(session);
    if (sp == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<VoxtralModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    VoxtralSession& s = *sp;
    const VoxtralHParams& hp = m->hparams;
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    const bool dumping = debug::init();
    const RunMode mode = run_mode(params);
    if (m->frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: model has no MelFrontend", kTag);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }

    const ChunkGeometry geo = chunk_geometry(hp);
    // Rounds up to whole chunks, in 64 bits so that the addition cannot overflow an int. With
    // chunks of 1000 samples, 1000 samples give 1999 / 1000 = 1 chunk and 1001 give 2000 / 1000 =
    // 2.
    const int64_t n_chunks = std::max<int64_t>(1, (static_cast<int64_t>(n) + geo.chunk_samples - 1) / geo.chunk_samples);
    const int64_t N64 = n_chunks * geo.tokens_per_chunk;
    // The audio rows follow from the sample count: a prompt too long for the
    // context is refused before any feature or encoder work.
    const int32_t C = decoder_context(s, hp);
    int32_t text_tokens = 0;
    orvel_status st = prompt_overhead(*m, mode, text_tokens);
    if (st != ORVEL_STATUS_OK) return st;
    st = lm_run::check_room(kTag, N64, text_tokens, k_gen_reserve, C);
    if (st != ORVEL_STATUS_OK) return st;
    // Narrowed only after the room check has compared the 64-bit count with the context.
    const int32_t N = static_cast<int32_t>(N64);

    int32_t n_frames = 0;
    st = compute_features(s, *m, samples, n, geo, n_chunks, dumping, n_frames);
    if (st != ORVEL_STATUS_OK) return st;
    st = encode(s, *m, geo, n_chunks, n_frames, dumping);
    if (st != ORVEL_STATUS_OK) return st;

    std::vector<int32_t> prompt;
    int32_t prefix = 0, suffix = 0;
    // The same mode as in the measurement, now with N placeholders, one for each row the encoder
    // produced. The ids are checked against the vocabulary before they reach the graph as
    // embedding indices.
    st = build_prompt(*m, mode, N, prompt, prefix, suffix);
    if (st == ORVEL_STATUS_OK) st = lm_run::check_ids(kTag, prompt, hp.vocab_size);
    if (st != ORVEL_STATUS_OK) return st;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t L = generation_budget(N, T, C);
    // T + L is added in 64 bits. P is the row count asked for that many positions, and the cache
    // request is held to the context C.
    const int32_t P = lm_run::cache_rows_for(static_cast<int64_t>(T) + L);
    const int32_t cap = std::min(P, C);

    const int64_t dec_t0 = ggml_time_us();
    std::vector<int32_t> tokens;
    tokens.reserve(static_cast<size_t>(L));
    int32_t first = 0;
    st = prefill(s, *m, prompt, N, prefix, suffix, cap, dumping, first);
    if (st != ORVEL_STATUS_OK) return st;
    const int64_t step_t0 = ggml_time_us();
    tokens.push_back(first);
    // An end token straight from the prompt pass means an empty result, and no step graph is
    // built.
    if (first != hp.eos_id) {
        st = decode_steps(s, *m, T, P, L, dumping, tokens);
        if (st != ORVEL_STATUS_OK) return st;
    }
    const int64_t end = ggml_time_us();
    s.decode_us = end - dec_t0;
    if (env::flag("ORVEL_PERF_DEBUG")) {
        // The first token came from the prompt pass, so it is not a step. The loop time starts
        // before the step graph is built and therefore includes that work.
        const int32_t steps = static_cast<int32_t>(tokens.size()) - 1;
        const double loop_ms = static_cast<double>(end - step_t0) / 1000.0;
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "voxtral perf breakdown:\n  mel              %8.2f ms\n  encoder          %8.2f ms  (%lld chunks)\n"
                "  prefill_compute  %8.2f ms  (T_prompt=%d, cache and graph included)\n  step_loop        %8.2f ms  "
                "(%d steps, %.3f ms/step)",
                static_cast<double>(s.mel_us) / 1000.0, static_cast<double>(s.encode_us) / 1000.0,
                static_cast<long long>(n_chunks), static_cast<double>(step_t0 - dec_t0) / 1000.0, T, loop_ms, steps,
                steps > 0 ? loop_ms / steps : 0.0);
    }

    // Running out of budget is not a failure: the text and the segment are stored as usual, and
    // the session flag and the returned status report that the output was cut short.
    const bool truncated = lm_run::close_output(tokens, hp.eos_id, kTag);
    if (truncated) s.truncated = true;
    const std::string text = strip_ascii_space(m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // The single segment ends with the caller's n samples, not with the zero-padded length, so the
    // padding does not lengthen the reported time.
    seg.t1_ms = lm_run::segment_end_ms(n, hp.sample_rate);
    s.segments.push_back(std::move(seg));
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral
