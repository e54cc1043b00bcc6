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
#include "layers/threads.h"
#include "models/qwen3_asr/decoder.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/prompt.h"

namespace orvel::qwen3_asr {

namespace {

constexpr size_t kMiB = 1048576;

int32_t ctx_mib(size_t base_mib, size_t bytes) {
    return static_cast<int32_t>(std::max(base_mib, (bytes + kMiB - 1) / kMiB));
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

} // namespace

int32_t argmax_last(const float* v, int64_t n) {
    if (v == nullptr || n < 2) return 0;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (v[i] >= v[best]) best = i;
    return static_cast<int32_t>(best);
}

int32_t decoder_context(const QwenAsrSession& s, const QwenAsrHParams& hp) {
    const int32_t P = hp.dec_max_position_embeddings;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

int32_t cache_rows_for(int64_t need) {
    int64_t k = 1024;
    while (k < need) k *= 2;
    return static_cast<int32_t>(std::min<int64_t>(k, INT32_MAX / 2 + 1));
}

int64_t segment_end_ms(int64_t n_samples, int32_t sample_rate) {
    return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

size_t sched_nodes(const QwenAsrHParams& hp) {
    return std::max<size_t>({16384, prefill_graph_nodes(hp), step_graph_nodes(hp)});
}

ggml_backend_sched_t session_sched(QwenAsrSession& s, const QwenAsrModel& m, const char* tag) {
    if (s.sched_backends.ensure(m.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    return s.sched_backends.sched(sched_nodes(m.hparams));
}

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params) {
    auto* sp = dynamic_cast<QwenAsrSession*>(session);
    if (sp == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<QwenAsrModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    QwenAsrSession& s = *sp;
    const QwenAsrHParams& hp = m->hparams;

    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    std::vector<int32_t> hint;
    const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (hinted) {
        const orvel_status st = encode_language_prefix(m->tok, params->language, hint);
        if (st != ORVEL_STATUS_OK) return st;
    }
    const bool dumping = debug::init();
    if (m->frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: model has no MelFrontend");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const bool perf = env::flag("ORVEL_PERF_DEBUG");

    // ---- features ----
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst = m->frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_frames, s.n_threads);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)",
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    s.mel_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    if (timing.n_chunks < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    // The timing gives the audio rows: a prompt too long for the context is
    // refused before the encoder spends anything on it.
    const int32_t n_ctx = decoder_context(s, hp);
    const int64_t W_pred = timing.n_audio_tokens;
    const int64_t fixed = k_prompt_prefix_len + k_prompt_suffix_len + static_cast<int64_t>(hint.size());
    const int64_t need_pred = W_pred + fixed + k_max_new_tokens;
    if (need_pred > n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr run: input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) "
                "or split it into segments.",
                static_cast<int>(W_pred), static_cast<int>(fixed), n_ctx, static_cast<long long>(need_pred));
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }

    // ---- encoder ----
    const int64_t t_enc_build = ggml_time_us();
    const size_t enc_bytes = graph_ctx_bytes(8192) + graph_ctx_bytes(prefill_graph_nodes(hp));
    if (reset_compute_ctx(s, ctx_mib(16, enc_bytes)) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m->weights, hp, timing, s.enc_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, *m, "qwen3_asr run");
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, eg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: encoder graph allocation failed \xe2\x80\x94 out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        std::vector<float> packed;
        pack_mel_chunks(s.mel.data(), hp.enc_num_mel_bins, n_frames, timing, packed);
        if (static_cast<int64_t>(packed.size()) != ggml_nelements(eg.mel_in)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: %zu mel values for an encoder input of %lld",
                    packed.size(), static_cast<long long>(ggml_nelements(eg.mel_in)));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(eg.mel_in, packed.data(), 0, ggml_nbytes(eg.mel_in));
        const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0f);
        ggml_backend_tensor_set(eg.pos_emb, pe.data(), 0, ggml_nbytes(eg.pos_emb));
        const std::vector<float> mask = build_cu_seqlens_mask(timing, hp);
        if (eg.attn_mask->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(mask.size());
            ggml_fp32_to_fp16_row(mask.data(), h.data(), static_cast<int64_t>(mask.size()));
            ggml_backend_tensor_set(eg.attn_mask, h.data(), 0, ggml_nbytes(eg.attn_mask));
        } else {
            ggml_backend_tensor_set(eg.attn_mask, mask.data(), 0, ggml_nbytes(eg.attn_mask));
        }
    }
    configure_sched_n_threads(sched, s.n_threads);
    t0 = ggml_time_us();
    const int64_t enc_build_us = t0 - t_enc_build;
    ggml_status cst = ggml_backend_sched_graph_compute(sched, eg.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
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
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, ggml_nbytes(eg.out));
    const int32_t W = static_cast<int32_t>(eg.out->ne[1]);
    const int64_t dec_t0 = ggml_time_us();
    const int64_t enc_d2h_us = dec_t0 - t0;

    // ---- prompt pass ----
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_pos;
    build_prompt_tokens(hp, m->chat, W, hinted ? &hint : nullptr, prompt, audio_pos);
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const int32_t prefix = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
    const int32_t suffix = T_prompt - prefix - W;
    const int64_t need = static_cast<int64_t>(T_prompt) + k_max_new_tokens;
    if (need > n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr run: input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) "
                "or split it into segments.",
                W, T_prompt - W, n_ctx, static_cast<long long>(need));
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    for (int32_t id : prompt) {
        if (id < 0 || id >= hp.dec_vocab_size) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: prompt token %d is outside the vocabulary of %d", id,
                    hp.dec_vocab_size);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    }
    const int32_t K = cache_rows_for(need);
    const int32_t kv_ctx = std::min(K, n_ctx);
    const ggml_type kv_type = s.precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (s.kv.k != nullptr && s.kv.n_ctx >= kv_ctx) {
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_past = 0;
        s.kv.n_past_aux = 0;
    } else {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m->backends.primary, kv_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, kv_type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                    "\xe2\x80\x94 out of memory. Lower orvel_session_params.n_ctx or shorten the audio.",
                    kv_ctx, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }
    const PrefillGraph pg = build_prefill_graph(s.compute_ctx, m->weights, hp, s.kv, T_prompt, W, prefix, suffix,
                                                s.dec_flash, !dumping, 0, 1);
    if (pg.graph == nullptr || pg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xe2\x80\x94 out of memory. Lower "
                "orvel_session_params.n_ctx or shorten the audio.",
                T_prompt);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
        ggml_backend_tensor_set(pg.enc_out, s.enc_out.data(), 0, ggml_nbytes(pg.enc_out));
        std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
        for (int32_t i = 0; i < T_prompt; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, ggml_nbytes(pg.positions));
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
        const size_t T = static_cast<size_t>(T_prompt);
        std::vector<ggml_fp16_t> mask(T * T, ninf);
        for (size_t i = 0; i < T; ++i) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * T), i + 1, zero);
        ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, ggml_nbytes(pg.attn_mask));
    }
    configure_sched_n_threads(sched, s.n_threads);
    t0 = ggml_time_us();
    const int64_t prefill_build_us = t0 - dec_t0;
    cst = ggml_backend_sched_graph_compute(sched, pg.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t prefill_compute_us = ggml_time_us() - t0;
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
    std::vector<int32_t> tokens;
    tokens.reserve(k_max_new_tokens);
    {
        std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
        tokens.push_back(argmax_last(logits.data(), static_cast<int64_t>(logits.size())));
    }
    const int64_t prefill_logits_us = ggml_time_us() - t0;

    // ---- greedy steps ----
    const int32_t eos = hp.eos_token_id;
    const int32_t max_n_kv = std::min(K, s.kv.n_ctx);
    const int64_t t_loop = ggml_time_us();
    int64_t set_us = 0, compute_us = 0, get_us = 0;
    if (reset_compute_ctx(s, ctx_mib(8, graph_ctx_bytes(step_graph_nodes(hp)))) != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: compute context allocation failed \xe2\x80\x94 out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph sg = build_step_graph(s.compute_ctx, m->weights, hp, s.kv, max_n_kv, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr step: decode graph allocation failed \xe2\x80\x94 out of memory. Lower "
                "orvel_session_params.n_ctx or shorten the audio.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(sched, s.n_threads);
    const int64_t step_setup_us = ggml_time_us() - t_loop;
    if (tokens.back() != eos) {
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        const int32_t end = std::max(max_n_kv, T_prompt);
        for (int32_t p = T_prompt; tokens.size() < static_cast<size_t>(k_max_new_tokens) && p != end; ++p) {
            int64_t ta = ggml_time_us();
            const int32_t last = tokens.back();
            const int64_t row = p;
            // Every input again: the allocator may lend an input's memory to
            // later nodes once it has been read.
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            if (p == T_prompt) {
                std::fill_n(mask.begin(), std::min(T_prompt + 1, max_n_kv), zero);
            } else {
                mask[static_cast<size_t>(p)] = zero;
            }
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, ggml_nbytes(sg.mask));
            int64_t tb = ggml_time_us();
            set_us += tb - ta;
            cst = ggml_backend_sched_graph_compute(sched, sg.graph);
            if (cst != GGML_STATUS_SUCCESS) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: graph compute failed (%d)", static_cast<int>(cst));
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            ta = ggml_time_us();
            compute_us += ta - tb;
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            get_us += ggml_time_us() - ta;
            tokens.push_back(next);
            s.kv.n_past = p + 1;
            s.kv.n_past_aux = p + 1;
            if (next == eos) break;
        }
    }
    const int64_t loop_us = ggml_time_us() - t_loop;
    const int32_t n_tokens = static_cast<int32_t>(tokens.size());
    const bool truncated = tokens.back() != eos;
    if (truncated) {
        s.truncated = true;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "qwen3_asr run: output truncated at %d tokens \xe2\x80\x94 decode reached the generation budget "
                "before end-of-stream; the transcript may be incomplete.",
                n_tokens);
    } else {
        tokens.pop_back();
    }
    const std::string decoded = m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    std::string language;
    const std::string transcript = parse_transcript(decoded, !hinted, language);
    if (!hinted && !language.empty()) s.language = language;
    s.decode_us = ggml_time_us() - dec_t0;

    if (perf) {
        const int32_t steps = n_tokens - 1;
        const double per = steps > 0 ? 1.0 / steps : 0.0;
        const double sum = ms(s.mel_us) + ms(enc_build_us) + ms(s.encode_us) + ms(enc_d2h_us) +
                           ms(prefill_build_us) + ms(prefill_compute_us) + ms(prefill_logits_us) + ms(loop_us);
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + "
                "sched + uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  "
                "prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f "
                "ms  (T_prompt=%d)\n  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        "
                "%8.2f ms  (%d steps, %.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  "
                "%8.2f ms  (%.3f ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  "
                "(%.3f ms/step)\n    compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f "
                "ms/step)\n  ---\n  sum              %8.2f ms",
                ms(s.mel_us), ms(enc_build_us), ms(s.encode_us), ms(enc_d2h_us),
                static_cast<int>(s.enc_out.size()), ms(prefill_build_us), ms(prefill_compute_us), T_prompt,
                ms(prefill_logits_us), hp.dec_vocab_size, ms(loop_us), steps, n_tokens >= 2 ? ms(loop_us) * per : 0.0,
                0.0, 0.0, ms(step_setup_us), ms(step_setup_us) * per, 0.0, 0.0, ms(set_us), ms(set_us) * per,
                ms(compute_us), ms(compute_us) * per, ms(get_us), ms(get_us) * per, sum);
    }

    s.text = transcript;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = transcript;
    seg.t0_ms = 0;
    seg.t1_ms = segment_end_ms(n, hp.sample_rate);
    s.segments.push_back(std::move(seg));
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::qwen3_asr
