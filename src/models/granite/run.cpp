// Granite Speech's offline run: stacked log-mel rows through the encoder and
// the projector, the chat prompt with the audio rows in place of its
// placeholders through one prompt pass, then greedy steps through one step
// graph built per run.
#include "models/granite/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/granite/decoder.h"
#include "models/granite/encoder.h"
#include "models/granite/projector.h"
#include "models/granite/prompt.h"

namespace orvel::granite {

namespace {

constexpr const char* kTag = "granite run";
// Capacity passed when asking for the session's scheduler, which the encoder, projector, prompt
// and step graphs all share.
constexpr size_t kSchedNodes = 32768;

// A graph context of its own, freed on every path out.
struct LocalCtx {
    ggml_context* ctx = nullptr;
    // The size is given in MiB and shifted to bytes: 16 becomes 16777216. The context may come
    // back null, which the destructor tolerates.
    explicit LocalCtx(int32_t mib) : ctx(new_graph_ctx(static_cast<size_t>(mib) << 20)) {}
    ~LocalCtx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
    // A copy would free the same context twice.
    LocalCtx(const LocalCtx&) = delete;
    LocalCtx& operator=(const LocalCtx&) = delete;
};

using debug::dump_if;

// Returns the status it was given, so a caller can log and leave in one statement.
orvel_status fail(orvel_status st, const char* what) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", kTag, what);
    return st;
}

// Padding tensors exist only when a graph needs them, so null means there is nothing to fill. The
// buffer is made of floats, so the tensor must be F32.
void set_zeros(ggml_tensor* t) {
    if (t == nullptr) return;
    const std::vector<float> z(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, z.data(), 0, ggml_nbytes(t));
}

} // namespace

// Rounds up by adding 255 before the integer division. A prompt of 300 needs 556 rows: 811 / 256 =
// 3, giving 768; a prompt of 256 needs exactly 512 and stays there. The sum is formed in 64 bits
// so that the addition cannot overflow.
int32_t decoder_cache_rows(int32_t T_prompt) {
    const int64_t need = static_cast<int64_t>(T_prompt) + k_max_new_tokens;
    return static_cast<int32_t>((need + 255) / 256 * 256);
}

int32_t batched_cache_rows(int32_t T_prompt_max) { return lm_run::cache_rows_for(T_prompt_max + k_max_new_tokens); }

// The backends must be ensured before a scheduler is asked for. Callers reset what they get before
// allocating a graph on it, because the previous graph's allocation may still be in place.
ggml_backend_sched_t session_sched(GraniteSession& s, const GraniteModel& m) {
    if (s.sched_backends.ensure(m.backends, "granite") != ORVEL_STATUS_OK) return nullptr;
    return s.sched_backends.sched(kSchedNodes);
}

// Runs two separate graphs on one scheduler, passing the encoder output between them through host
// memory. The outputs are cleared first, so an early failure leaves no audio rows from a previous
// utterance; enc_us is written only once the encoder has computed.
orvel_status encode_and_project(GraniteSession& s, const GraniteModel& m, const std::vector<float>& rows, int32_t T,
                                bool dumping, std::vector<float>& audio, int32_t& n_audio, int64_t& enc_us) {
    const GraniteHParams& hp = m.hparams;
    audio.clear();
    n_audio = 0;
    if (reset_ctx_g(s, 32) != ORVEL_STATUS_OK)
        return fail(ORVEL_STATUS_OUT_OF_MEMORY, "compute context allocation failed \xe2\x80\x94 out of memory.");
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, T, s.enc_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The upload below copies as many bytes as the tensor holds, so a shorter vector would be read
    // past its end.
    if (rows.size() != static_cast<size_t>(ggml_nelements(eg.mel_in)))
        return fail(ORVEL_STATUS_GGUF_LOAD_ERROR, "stacked features do not fill the encoder input");
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return fail(ORVEL_STATUS_GGUF_LOAD_ERROR, "ggml_backend_sched_new failed");
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, eg.graph))
        return fail(ORVEL_STATUS_OUT_OF_MEMORY, "encoder graph allocation failed \xe2\x80\x94 out of memory.");
    // Inputs can be written only after allocation, since the graph's tensors have no storage
    // before it.
    ggml_backend_tensor_set(eg.mel_in, rows.data(), 0, ggml_nbytes(eg.mel_in));
    // The distance table and the block mask depend on the context size and on how the rows fall
    // into blocks, so they are computed on the host and uploaded as inputs.
    const std::vector<int32_t> dist = precompute_attention_dists(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(eg.attention_dists, dist.data(), 0, ggml_nbytes(eg.attention_dists));
    const std::vector<float> mask = encoder_block_mask(hp.enc_context_size, eg.n_blocks, eg.last_block_real);
    ggml_backend_tensor_set(eg.last_block_mask, mask.data(), 0, ggml_nbytes(eg.last_block_mask));
    set_zeros(eg.zero_pad);
    configure_sched_n_threads(sched, s.n_threads);
    // The clock covers the compute call alone; building, allocating and uploading are left out of
    // the reported time.
    int64_t t0 = ggml_time_us();
    ggml_status cs = ggml_backend_sched_graph_compute(sched, eg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: encoder graph compute failed (%d)", kTag, static_cast<int>(cs));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    enc_us = ggml_time_us() - t0;
    if (dumping) {
        char mid[64], last[64];
        // The middle and last names follow the layer count: 16 layers give blocks 8 and 15. With
        // two layers both are block 1, and the comparison below keeps it from being dumped twice.
        std::snprintf(mid, sizeof mid, "enc.block.%d.out", hp.enc_n_layers / 2);
        std::snprintf(last, sizeof last, "enc.block.%d.out", hp.enc_n_layers - 1);
        dump_if("enc.input_linear.out", eg.input_linear_out, "encoder");
        dump_if("enc.block.0.out", eg.block0_out, "encoder");
        dump_if(mid, eg.block_mid_out, "encoder");
        if (hp.enc_n_layers - 1 != hp.enc_n_layers / 2) dump_if(last, eg.block_last_out, "encoder");
        dump_if("enc.out", eg.out, "encoder");
    }
    // The output has to be copied out before the scheduler is reset for the projector, because the
    // next allocation may reuse the memory it sits in.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));

    // The projector graph gets its own context, while the encoder graph was built in the
    // session's.
    LocalCtx pctx(16);
    if (pctx.ctx == nullptr)
        return fail(ORVEL_STATUS_OUT_OF_MEMORY,
                    "projector compute context allocation failed \xe2\x80\x94 out of memory.");
    // Built for the same T as the encoder, because the upload below fills enc_in from the copied
    // encoder rows and needs as many of them as the tensor holds.
    const ProjectorGraph pg = build_projector_graph(pctx.ctx, m.weights, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, pg.graph))
        return fail(ORVEL_STATUS_OUT_OF_MEMORY, "projector graph allocation failed \xe2\x80\x94 out of memory.");
    ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, ggml_nbytes(pg.enc_in));
    set_zeros(pg.enc_pad);
    t0 = ggml_time_us();
    cs = ggml_backend_sched_graph_compute(sched, pg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: projector graph compute failed (%d)", kTag, static_cast<int>(cs));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Added to the encoder time, so enc_us ends as the sum of the two compute calls.
    enc_us += ggml_time_us() - t0;
    if (dumping) {
        dump_if("proj.qformer.out", pg.qformer_out, "projector");
        dump_if("proj.out", pg.proj_out, "projector");
    }
    n_audio = pg.n_audio;
    // The rows are kept on the host because the decoder graph is allocated later on the same
    // scheduler.
    audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, audio.data(), 0, ggml_nbytes(pg.out));
    return ORVEL_STATUS_OK;
}

// Appends to words and segments and does not clear them, so the caller provides them empty for a
// fresh result.
void fill_result(const std::string& decoded, int64_t duration_ms, bool want_words, std::string& text,
                 std::vector<orvel_session::WordEntry>& words, std::vector<orvel_session::SegmentEntry>& segments,
                 int32_t& timestamp_kind) {
    if (want_words) {
        const std::string joined = parse_granite_word_timestamps(decoded, duration_ms, words, segments);
        // Without words, for example when the decoded text is blank, control falls through to the
        // single segment and the timestamp kind is 0.
        if (!words.empty()) {
            text = joined;
            timestamp_kind = ORVEL_TIMESTAMPS_WORD;
            return;
        }
    }
    text = decoded;
    timestamp_kind = 0;
    orvel_session::SegmentEntry seg;
    seg.text = decoded;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms;
    segments.push_back(std::move(seg));
}

// The stages run strictly in order, each leaving on its first error. Mel rows, audio rows, cache
// and timings live in the session, so a second run on the same session would overwrite them; the
// prompt and token lists belong to this call.
orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params) {
    // A null session also yields null from the cast, so one test covers both a missing session and
    // one of another model type.
    auto* sp = dynamic_cast<GraniteSession*>(session);
    if (sp == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<GraniteModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    GraniteSession& s = *sp;
    const GraniteHParams& hp = m->hparams;
    const bool dumping = debug::init();
    if (m->frontend == nullptr) return fail(ORVEL_STATUS_INVALID_ARGUMENT, "model has no MelFrontend");

    // 1. Stacked features.
    int64_t t0 = ggml_time_us();
    int32_t T = 0;
    orvel_status st = compute_mel_encoder_input(*m->frontend, samples, n, s.n_threads, s.mel, T);
    if (st != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: mel/stack failed (%s)", kTag, orvel_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t0;
    if (dumping) {
        // ggml order, with the row width outermost in the dump's shape: T rows of enc_input_dim
        // values.
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "encoder");
    }

    // 2. Encoder and projector.
    st = encode_and_project(s, *m, s.mel, T, dumping, s.audio_rows, s.n_audio, s.encode_us);
    if (st != ORVEL_STATUS_OK) return st;

    // 3. Prompt and room.
    std::vector<int32_t> prefix, suffix;
    st = build_granite_affixes(*m, params, prefix, suffix);
    if (st != ORVEL_STATUS_OK) return st;
    // From here the number of audio rows fixes how many prompt positions the audio takes.
    const int32_t W = s.n_audio;
    const int32_t n_prefix = static_cast<int32_t>(prefix.size()), n_suffix = static_cast<int32_t>(suffix.size());
    const int32_t n_ctx = lm_run::session_context(s.n_ctx, hp.dec_max_position_embeddings);
    // Prompt and output room are tested against the context limit before the cache is sized, so an
    // utterance that is too long is turned away without growing the cache.
    st = lm_run::check_room(kTag, W, static_cast<int64_t>(n_prefix) + n_suffix, k_max_new_tokens, n_ctx);
    if (st != ORVEL_STATUS_OK) return st;
    // Zeros hold the places of the audio rows, whose embeddings replace them in the graph. With 9
    // prefix ids, 30 audio rows and 12 suffix ids, T_prompt is 51 and the audio occupies positions
    // 9 to 38.
    std::vector<int32_t> prompt(prefix);
    prompt.insert(prompt.end(), static_cast<size_t>(W), 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    st = lm_run::check_ids(kTag, prompt, hp.dec_vocab_size);
    if (st != ORVEL_STATUS_OK) return st;

    // 4. Cache: reused while it is long enough.
    const int32_t L = decoder_cache_rows(T_prompt);
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    st = lm_run::ensure_cache(s.kv, m->backends.primary, L, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    // The cache can be longer than requested when reused, so the code below relies on its actual
    // n_ctx, not on L.
    if (s.kv.n_ctx < T_prompt) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: T_prompt=%d exceeds kv.n_ctx=%d", kTag, T_prompt, s.kv.n_ctx);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    ggml_backend_sched_t sched = session_sched(s, *m);
    if (sched == nullptr) return fail(ORVEL_STATUS_GGUF_LOAD_ERROR, "ggml_backend_sched_new failed");

    // 5. Prompt pass.
    int32_t first = 0;
    {
        // The block bounds the context's life. The graph's tensors, including the logits read for
        // the first token, must not be used after it closes.
        LocalCtx dctx(64);
        if (dctx.ctx == nullptr)
            return fail(ORVEL_STATUS_OUT_OF_MEMORY,
                        "decoder compute context allocation failed \xe2\x80\x94 out of memory.");
        // The prefix and suffix lengths tell the graph where the audio rows belong, so they must
        // match the order in which the prompt was assembled.
        const PrefillGraph pg =
            build_prefill_graph(dctx.ctx, m->weights, hp, s.kv, T_prompt, W, n_prefix, n_suffix, s.dec_flash);
        if (pg.graph == nullptr || pg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, pg.graph))
            return fail(ORVEL_STATUS_OUT_OF_MEMORY, "decoder prefill graph allocation failed \xe2\x80\x94 out of memory.");
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
        // The byte count comes from the tensor, so audio_rows has to hold W full rows of decoder
        // width.
        ggml_backend_tensor_set(pg.audio_features, s.audio_rows.data(), 0, ggml_nbytes(pg.audio_features));
        lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T_prompt);
        configure_sched_n_threads(sched, s.n_threads);
        t0 = ggml_time_us();
        const ggml_status cs = ggml_backend_sched_graph_compute(sched, pg.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: decoder prefill compute failed (%d)", kTag, static_cast<int>(cs));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        s.decode_us = ggml_time_us() - t0;
        // The cache counters move only after the compute has succeeded; the prompt then fills rows
        // 0 to T_prompt - 1, and the first generated token goes in at T_prompt.
        s.kv.n_past = T_prompt;
        s.kv.n_past_aux = T_prompt;
        if (dumping) {
            char mid[64], last[64];
            std::snprintf(mid, sizeof mid, "dec.block.%d.out", hp.dec_n_layers / 2);
            std::snprintf(last, sizeof last, "dec.block.%d.out", hp.dec_n_layers - 1);
            dump_if("dec.token_emb", pg.tok_emb, "decoder");
            dump_if("dec.audio_injected", pg.injected, "decoder");
            dump_if("dec.block.0.out", pg.block0_out, "decoder");
            dump_if(mid, pg.block_mid_out, "decoder");
            if (hp.dec_n_layers - 1 != hp.dec_n_layers / 2) dump_if(last, pg.block_last_out, "decoder");
            dump_if("dec.out_before_head", pg.out_before_head, "decoder");
            dump_if("dec.logits_raw", pg.logits, "decoder");
        }
        // ggml's tie rule, the one every argmax of the project keeps.
        first = lm_run::first_token(pg.logits, hp.dec_vocab_size);
    }

    // 6. Greedy steps.
    std::vector<int32_t> tokens;
    tokens.reserve(k_max_new_tokens);
    // The first token comes from the prompt pass, so the list already holds one entry when the
    // loop starts.
    tokens.push_back(first);
    {
        LocalCtx sctx(32);
        // Sized to the whole cache, not to the current position, so one graph serves each step and
        // only its small inputs change.
        const StepGraph sg = build_step_graph(sctx.ctx, m->weights, hp, s.kv, s.kv.n_ctx, s.dec_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, sg.graph))
            return fail(ORVEL_STATUS_OUT_OF_MEMORY, "decode step graph allocation failed \xe2\x80\x94 out of memory.");
        configure_sched_n_threads(sched, s.n_threads);
        // The tightest limit wins: with a prompt of 300, a cache of 768 and a context of 2048 the
        // candidates are 468, 1748 and 256, giving 256.
        const int32_t budget = std::min({s.kv.n_ctx - T_prompt, n_ctx - T_prompt, k_max_new_tokens});
        const lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, s.kv.n_ctx};
        lm_run::StepOpts opts;
        opts.start = T_prompt;
        opts.eos = hp.eos_token_id;
        // The floor of 1 leaves room for the token already produced even when the budget is zero
        // or negative.
        opts.max_new = std::max(budget, 1);
        st = lm_run::step_loop(&s, sched, io, opts, tokens, s.kv);
        if (st != ORVEL_STATUS_OK) return st;
    }

    // 7. Text and timing.
    const bool truncated = lm_run::close_output(tokens, hp.eos_token_id, kTag);
    // The flag is only ever raised here; a complete output leaves its earlier value as it was.
    if (truncated) s.truncated = true;
    const std::string decoded = m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.has_result = true;
    // The duration comes from the sample count and rate, not from encoder rows, so padding added
    // for the model does not lengthen the segment.
    const int64_t duration = lm_run::segment_end_ms(n, m->frontend->config.sample_rate);
    const bool want_words = params != nullptr && params->timestamp_kind == ORVEL_TIMESTAMPS_WORD;
    fill_result(decoded, duration, want_words, s.text, s.words, s.segments, s.timestamp_kind);
    // A truncated output still has its text, words and segments filled in, so this status comes
    // with a usable partial result.
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::granite
