/*
 * Takes samples to text in four steps: stacked mel features, the encoder with its first
 * hypothesis, the projector, and one pass of the text model. The three graphs share the session's
 * scheduler one after another, so whatever a later step needs is copied into host vectors before
 * the scheduler is reset. An empty first hypothesis ends the run early as a success with empty
 * text. Otherwise the hypothesis is spread over slots, and the text model answers for all slots at
 * once instead of token by token. A failing step returns its status before finish marks the
 * session as having a result.
 */
#include "models/granite_nar/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/granite_nar/decoder.h"
#include "models/granite_nar/encoder.h"
#include "models/granite_nar/model.h"
#include "models/granite_nar/projector.h"

namespace orvel::granite_nar {

namespace {

constexpr size_t kMiB = 1048576;
constexpr size_t kSchedNodes = 32768;

using debug::dump_if;

// The tensor must be F32 and contiguous: the vector is sized by elements but the copy by bytes. It
// must also still be allocated, so the call belongs before the next scheduler reset.
std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

void set_zeros(ggml_tensor* t) {
    // Graphs leave padding inputs null when nothing needs padding, so null is a normal case here.
    if (t == nullptr) return;
    const std::vector<float> z(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, z.data(), 0, ggml_nbytes(t));
}

// A context the projector or the decoder builds in and the run frees.
struct ScopedCtx {
    ggml_context* ctx = nullptr;
    // The allocation can fail and leave ctx null, so users test it before building. Graph and
    // tensor objects live inside the context, so none of them may be used after the scope ends.
    explicit ScopedCtx(size_t mib) : ctx(new_graph_ctx(mib * kMiB)) {}
    ~ScopedCtx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
    // A copy would free the same context twice.
    ScopedCtx(const ScopedCtx&) = delete;
    ScopedCtx& operator=(const ScopedCtx&) = delete;
};

// Stores the text both on the session and as one segment that spans the whole clip: 40000 samples
// at 16000 Hz end at 2500 ms. At that rate a 32-bit product would overflow after about 134
// seconds. A sample rate of zero or less gives an end of 0 instead of a division by zero.
void finish(GraniteNarSession& s, const std::string& text, int64_t n_samples, int32_t sample_rate) {
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // 64-bit: the longest input runs past the 32-bit product.
    seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    s.segments.push_back(std::move(seg));
}

} // namespace

void add_insertion_slots(const std::vector<int32_t>& hypothesis, int32_t eos_id, std::vector<int32_t>& slots) {
    // Leaves a free slot before, between and after the ids, where the text model can insert a
    // token; the floor of 8 gives short hypotheses more room. With eos_id 0, the ids {7, 9} become
    // 0 7 0 9 0 0 0 0.
    const size_t n = std::max<size_t>(2 * hypothesis.size() + 1, 8);
    slots.assign(n, eos_id);
    for (size_t i = 0; i < hypothesis.size(); ++i) slots[2 * i + 1] = hypothesis[i];
}

void argmax_collapse_drop_eos(const std::vector<float>& logits, int32_t V, int32_t n_slots, int32_t eos_id,
                              std::vector<int32_t>& ids) {
    ids.clear();
    // Too few logits for V * n_slots leave ids empty, so no row is read past the end.
    if (V < 1 || n_slots < 1 || logits.size() < static_cast<size_t>(V) * static_cast<size_t>(n_slots)) return;
    // No index is negative, so the first slot never counts as a repeat.
    int32_t prev = -1;
    for (int32_t i = 0; i < n_slots; ++i) {
        const float* row = logits.data() + static_cast<size_t>(i) * static_cast<size_t>(V);
        const int32_t d = lm_run::argmax_last(row, V);
        if (d != eos_id && d != prev) ids.push_back(d);
        // Updated for eos_id too, so an eos between two equal picks keeps both: with eos_id 0, the
        // picks 5 5 0 5 give 5 5, while 5 5 5 gives a single 5.
        prev = d;
    }
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    (void)params;
    // The casts turn away a session or a model of another family, and a null one as well.
    auto* sp = dynamic_cast<GraniteNarSession*>(session);
    if (sp == nullptr || samples == nullptr || n_samples <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<GraniteNarModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    GraniteNarSession& s = *sp;
    const GraniteNarHParams& hp = m->hparams;
    const bool dumping = debug::init();
    if (m->frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: model has no MelFrontend");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }

    // ---- stacked features ----
    int64_t t0 = ggml_time_us();
    int32_t T = 0;
    orvel_status st = compute_mel_encoder_input(*m->frontend, samples, n_samples, s.n_threads, s.mel, T);
    if (st != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: mel/stack failed (%s)", orvel_status_string(st));
        return st;
    }
    s.T = T;
    s.mel_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "encoder");
    }

    // ---- encoder ----
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = new_graph_ctx(32 * kMiB);
    if (s.compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: compute context allocation failed \xe2\x80\x94 out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m->weights, hp, T);
    if (eg.graph == nullptr || eg.cat_out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Stays null both when the session's backends cannot be set up and when no scheduler comes
    // back, so one test covers both.
    ggml_backend_sched_t sched = nullptr;
    if (s.sched_backends.ensure(m->backends, "granite_nar run") == ORVEL_STATUS_OK)
        sched = s.sched_backends.sched(kSchedNodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: sched_new failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Inputs have no memory until the graph is allocated, so this must come before the tensor
    // writes below.
    if (const orvel_status ast =
            alloc_compute_graph(sched, eg.graph, "granite_nar run", audio_seconds(n_samples, hp.sample_rate), "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;
    {
        ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, ggml_nbytes(eg.mel_in));
        const std::vector<int32_t> dists = precompute_attention_dists(hp.enc_context_size, hp.enc_max_pos_emb);
        ggml_backend_tensor_set(eg.attention_dists, dists.data(), 0, ggml_nbytes(eg.attention_dists));
        // Full blocks keep an all-zero mask. Only a partly filled last block gets its own slice,
        // written at the end of the tensor: with 4 blocks it starts 3 slices in. The whole tensor
        // is zeroed first because its fresh memory holds no defined values.
        set_zeros(eg.last_block_mask);
        if (eg.last_valid > 0 && eg.last_valid < hp.enc_context_size) {
            const std::vector<float> mask = precompute_last_block_mask(hp.enc_context_size, eg.last_valid);
            const size_t slice = mask.size() * sizeof(float);
            ggml_backend_tensor_set(eg.last_block_mask, mask.data(), static_cast<size_t>(eg.n_blocks - 1) * slice,
                                    slice);
        }
        set_zeros(eg.zero_pad);
    }
    configure_sched_n_threads(sched, s.n_threads);
    // Restarted after allocation and input writes, so encode_us covers the encoder's compute
    // alone. The projector's time goes into neither encode_us nor decode_us.
    t0 = ggml_time_us();
    ggml_status cst = ggml_backend_sched_graph_compute(sched, eg.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: encoder compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    if (dumping) {
        char name[64];
        dump_if("enc.input_linear.out", eg.input_linear_out, "encoder");
        dump_if("enc.block.0.post_ff1", eg.block0_post_ff1, "encoder");
        dump_if("enc.block.0.post_attn", eg.block0_post_attn, "encoder");
        dump_if("enc.block.0.post_conv", eg.block0_post_conv, "encoder");
        dump_if("enc.block.0.post_ff2", eg.block0_post_ff2, "encoder");
        dump_if("enc.block.0.out", eg.block0_out, "encoder");
        // The dump names follow the layer count: 16 layers give blocks 7, 8 and 15.
        const std::pair<int32_t, const ggml_tensor*> blocks[] = {
            {hp.enc_n_layers / 2 - 1, eg.block_before_mid_out},
            {hp.enc_n_layers / 2, eg.block_mid_out},
            {hp.enc_n_layers - 1, eg.block_last_out},
        };
        for (const auto& [i, t] : blocks) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            dump_if(name, t, "encoder");
        }
        dump_if("enc.ctc_logits", eg.ctc_logits_dump, "encoder");
        dump_if("enc.cat_out", eg.cat_out, "encoder");
    }
    // These reads must come before the projector step resets the scheduler, which gives up the
    // memory behind the encoder's tensors.
    s.cat_out = read_f32(eg.cat_out);
    s.ctc_logits = read_f32(eg.ctc_logits);
    // The session may still hold logits of an earlier run. Without a BPE head the vector stays
    // empty and V stays 0, which leads to the empty result below.
    s.bpe_logits.clear();
    int32_t V = 0;
    if (eg.bpe_logits != nullptr) {
        s.bpe_logits = read_f32(eg.bpe_logits);
        V = static_cast<int32_t>(eg.bpe_logits->ne[0]);
    }
    std::vector<float> importance = read_f32(eg.mid_blank_probs);
    // Turns the blank probability into its complement: a frame with 0.9 blank gets a weight of
    // about 0.1.
    for (float& p : importance) p = 1.0f - p;

    std::vector<int32_t> hyp;
    if (V >= 1 && !importance.empty())
        compute_bpe_ctc_initial_hypothesis(importance, s.bpe_logits, V, T, hp.enc_bpe_pool_window,
                                           hp.enc_bpe_blank_id, hyp);
    // Nothing to refine, so the projector and the text model are skipped. The audio fields and the
    // decode time are cleared so that they do not show values of an earlier run.
    if (hyp.empty()) {
        s.n_audio = 0;
        s.audio_rows.clear();
        s.decode_us = 0;
        finish(s, std::string(), n_samples, hp.sample_rate);
        return ORVEL_STATUS_OK;
    }

    // ---- projector ----
    {
        ScopedCtx pc(16);
        if (pc.ctx == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "granite_nar run: projector compute context allocation failed \xe2\x80\x94 out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        const ProjectorGraph pg = build_projector_graph(pc.ctx, m->weights, hp, T);
        if (pg.graph == nullptr || pg.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        // A scheduler must be reset before it can take a different graph. From here on the
        // encoder's tensors can no longer be read; only the host copies remain.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "granite_nar run: projector graph allocation failed \xe2\x80\x94 out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        // The byte count comes from the projector's input, so cat_out must hold at least Ed *
        // n_caps * T floats.
        ggml_backend_tensor_set(pg.enc_in, s.cat_out.data(), 0, ggml_nbytes(pg.enc_in));
        set_zeros(pg.t_pad_zero);
        configure_sched_n_threads(sched, s.n_threads);
        cst = ggml_backend_sched_graph_compute(sched, pg.graph);
        if (cst != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: projector compute failed (%d)", static_cast<int>(cst));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (dumping) {
            dump_if("proj.qformer.out", pg.qformer_out, "projector");
            dump_if("proj.out", pg.out_dump, "projector");
        }
        // Drops rows that stand for padding. With T = 31, a block of 15 and a rate of 5 the graph
        // makes 9 rows, but 31 / 5 leaves 6. The rows are in time order with padding last, so
        // copying the front of the tensor is enough. Fewer frames than the rate leave no audio row
        // at all.
        s.n_audio = std::min(pg.n_rows, T / hp.prj_downsample_rate);
        s.audio_rows.resize(static_cast<size_t>(std::max(0, s.n_audio)) * static_cast<size_t>(hp.prj_llm_dim));
        if (!s.audio_rows.empty())
            ggml_backend_tensor_get(pg.out, s.audio_rows.data(), 0, s.audio_rows.size() * sizeof(float));
    }

    std::vector<int32_t> slots;
    add_insertion_slots(hyp, hp.eos_id, slots);
    const int32_t n_text = static_cast<int32_t>(slots.size());
    // Audio rows and slots share one context, so their sum is held against the cap, in 64 bits. A
    // hypothesis of N ids takes at least 2N + 1 of these positions.
    const int32_t cap = lm_run::session_context(s.n_ctx, hp.dec_max_position_embeddings);
    if (static_cast<int64_t>(s.n_audio) + n_text > cap) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "granite_nar run: input too long \xe2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
                "Shorten audio or see orvel_capabilities.max_audio_ms.",
                s.n_audio, n_text, cap);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    // The graph scales every row by the embedding multiplier; the audio rows
    // enter divided by it, so only the token embeddings end up scaled.
    if (hp.dec_embedding_multiplier > 0.0f)
        for (float& v : s.audio_rows) v /= hp.dec_embedding_multiplier;

    // ---- text model ----
    std::vector<int32_t> ids;
    {
        ScopedCtx dc(128);
        if (dc.ctx == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "granite_nar run: decoder compute context allocation failed \xe2\x80\x94 out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        const ForwardGraph fg = build_forward_graph(dc.ctx, m->weights, hp, s.n_audio, n_text);
        if (fg.graph == nullptr || fg.logits == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, fg.graph)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: decoder graph allocation failed \xe2\x80\x94 out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(fg.audio_in, s.audio_rows.data(), 0, ggml_nbytes(fg.audio_in));
        ggml_backend_tensor_set(fg.text_ids, slots.data(), 0, ggml_nbytes(fg.text_ids));
        std::vector<int32_t> pos(static_cast<size_t>(fg.n_total));
        // Numbers all rows in a single run from 0, so audio and text do not each start their own
        // count.
        for (int32_t i = 0; i < fg.n_total; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(fg.positions, pos.data(), 0, ggml_nbytes(fg.positions));
        configure_sched_n_threads(sched, s.n_threads);
        t0 = ggml_time_us();
        cst = ggml_backend_sched_graph_compute(sched, fg.graph);
        if (cst != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar run: decoder compute failed (%d)", static_cast<int>(cst));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        s.decode_us = ggml_time_us() - t0;
        if (dumping) {
            dump_if("dec.flat_embeds", fg.flat_embeds, "decoder");
            dump_if("dec.text_logits", fg.logits_dump, "decoder");
        }
        // Copied out while dc is still alive. The logits are read as one row of ne[0] values for
        // each text slot, and argmax_collapse_drop_eos returns no ids if there are fewer.
        const std::vector<float> logits = read_f32(fg.logits);
        argmax_collapse_drop_eos(logits, static_cast<int32_t>(fg.logits->ne[0]), n_text, hp.eos_id, ids);
    }
    const std::string text = m->tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    finish(s, text, n_samples, hp.sample_rate);
    return ORVEL_STATUS_OK;
}

} // namespace orvel::granite_nar
