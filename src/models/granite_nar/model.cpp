/*
 * Loads a Granite Speech NAR model and opens sessions on it. Loading follows a fixed order: header
 * and tokenizer, hyper-parameters, limits, front-end, weights, and last the folding of BatchNorm,
 * which needs the loaded tensors and their backends. A unique_ptr owns the model until the end, so
 * an early return destroys what was built and the caller's pointer stays null. The published
 * limits and the longest audio length share one count of queries per projector window.
 */
#include "models/granite_nar/model.h"

#include <exception>
#include <memory>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "layers/host_ops.h"
#include "gguf.h"
#include "layers/batch_norm.h"

namespace orvel::granite_nar {

namespace {

constexpr const char* kTag = "granite_nar";

// Queries per projector window, or 0 when the geometry has none.
int64_t queries_per_window(const GraniteNarHParams& hp) {
    const int64_t W = hp.prj_block_size, ds = hp.prj_downsample_rate;
    if (W < 1) return 0;
    if (ds < 1) return 3;
    // A window of 15 rows at rate 5 gives 3 queries. A rate above the window size leaves no whole
    // group, hence 0.
    return ds > W ? 0 : W / ds;
}

MelConfig make_mel_config(const GraniteNarHParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The mel range ends at half the sample rate, the highest frequency the samples can carry:
    // 8000 Hz at 16000.
    c.f_max = static_cast<float>(hp.sample_rate) / 2.0f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.log_floor = 0.0f;
    return c;
}

void publish_limits(GraniteNarModel& m) {
    const GraniteNarHParams& hp = m.hparams;
    m.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    const int64_t B = queries_per_window(hp);
    // Returns before any limit is set when the geometry would divide by zero or leave no
    // positions; max_audio_ms is already written by then.
    if (B < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings < 1) return;
    m.limits.ctx_limited = true;
    m.limits.max_ctx = hp.dec_max_position_embeddings;
    m.limits.prompt_reserve = 0;
    m.limits.gen_reserve = static_cast<int32_t>(k_text_reserve);
    // Audio time per query; the 2.0 stands for the two mel frames in each encoder row. With 15
    // rows, 3 queries, hop 160 and 16000 Hz: 15 / 3 * 2 * 160 * 1000 / 16000 = 100 ms.
    m.limits.ms_per_token = static_cast<double>(hp.prj_block_size) / static_cast<double>(B) * 2.0 *
                            static_cast<double>(hp.hop_length) * 1000.0 / static_cast<double>(hp.sample_rate);
    // The leading 2 counts a key and a value: 4 heads of 64 over 40 layers take 20480 elements per
    // position.
    m.limits.kv_elems_per_pos =
        2 * static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim * static_cast<int64_t>(hp.dec_n_layers);
}

} // namespace

// The qualified name is needed because the member arch hides the namespace's arch inside the
// class.
GraniteNarModel::GraniteNarModel() { arch = &orvel::granite_nar::arch; }

// Also runs for a half-loaded model when load returns early. Buffers go before the backends that
// hold them.
GraniteNarModel::~GraniteNarModel() {
    load_common::free_ctx_and_buffer(fused_bn_ctx, fused_bn_buf);
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
    frontend.reset();
}

GraniteNarSession::~GraniteNarSession() {
    sched_backends.release();
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 0;
    model.caps.translate = false;
    // Or-ed in, so feature bits set earlier survive.
    model.features |= 1ull << 3;
}

int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp) {
    const int64_t B = queries_per_window(hp);
    // Guarantees at least one position beyond the reserve, so the subtraction below cannot go
    // negative before its unsigned cast.
    if (B < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings < k_text_reserve + 1)
        return 0;
    // Only whole windows count: 1000 free positions at 3 queries each give 333 windows. With 15
    // rows, hop 160 and 16000 Hz that is 99900 ms.
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_position_embeddings - k_text_reserve) /
                             static_cast<uint64_t>(B);
    const uint64_t ms = static_cast<uint64_t>(hp.prj_block_size) * static_cast<uint64_t>(hp.hop_length) * windows *
                        2000u / static_cast<uint64_t>(hp.sample_rate);
    return static_cast<int64_t>(ms);
}

orvel_status fuse_batch_norm(GraniteNarModel& model) {
    if (model.weights.enc_blocks.empty()) return ORVEL_STATUS_OK;
    if (model.backends.backends.empty()) return ORVEL_STATUS_BACKEND_ERROR;
    // Inference BatchNorm is one scale and one shift per channel. Leaving epsilon aside, weight 2,
    // bias 1, mean 3 and variance 4 turn 2 * (x - 3) / 2 + 1 into x - 2. The slots point into
    // enc_blocks, which must not be resized while they are in use.
    std::vector<batch_norm::FoldSlot> slots;
    slots.reserve(model.weights.enc_blocks.size());
    for (GraniteNarEncBlock& b : model.weights.enc_blocks)
        slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    const orvel_status st = batch_norm::fold(model.backends.backends.back(), slots, 1e-5f, kTag, &model.fused_bn_ctx,
                                             &model.fused_bn_buf);
    // Other failures are reported below as out of memory; a null context tells which of the two
    // allocations failed.
    if (st == ORVEL_STATUS_OK || st == ORVEL_STATUS_GGUF_LOAD_ERROR) return st;
    log_msg(ORVEL_LOG_LEVEL_ERROR,
            model.fused_bn_ctx == nullptr
                ? "granite_nar: BatchNorm-fusion context allocation failed \xe2\x80\x94 out of memory."
                : "granite_nar: BatchNorm-fusion buffer allocation failed \xe2\x80\x94 out of memory.");
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<GraniteNarModel>();
    const gguf_context* meta = loader.gguf;
    orvel_status st =
        load_common::read_model_header(loader, k_default_variant, &apply_family_invariants, *model, model->tok);
    if (st == ORVEL_STATUS_OK) st = read_granite_nar_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    GraniteNarHParams& hp = model->hparams;

    // The tokenizer's ids replace those read from the text model's keys, so both must be set after
    // the hyper-parameters are read.
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    if (hp.eos_id < 0) return load_fail("granite_nar: tokenizer has no eos_token_id");
    const int64_t pieces = static_cast<int64_t>(model->tok.n_tokens());
    if (pieces != hp.dec_vocab_size)
        return load_fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", static_cast<int>(pieces),
                         hp.dec_vocab_size);
    // Slots hold the eos id and go through the token embedding.
    if (hp.eos_id >= hp.dec_vocab_size)
        return load_fail("granite_nar: tokenizer eos id %d is outside the vocabulary of %d", hp.eos_id,
                         hp.dec_vocab_size);
    publish_limits(*model);

    // Validated before the override tensors, whose expected sizes are
    // products of these values, and before the front-end is built (its
    // constructor throws on what validate refuses).
    MelConfig mel = make_mel_config(hp);
    st = MelFrontend::validate(mel, kTag);
    if (st == ORVEL_STATUS_OK)
        st = load_common::read_mel_overrides(meta, loader.path.c_str(), hp.num_mels, hp.n_fft, hp.win_length, kTag,
                                             mel);
    if (st != ORVEL_STATUS_OK) return st;
    // The overrides changed mel after it was validated, so the constructor may still throw; that
    // becomes a load status here.
    try {
        model->frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar: front-end refused: %s", e.what());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    // Captures hp and the model by reference, so it may run only while this model is alive.
    const auto build = [&](ggml_context* ctx) { return build_granite_nar_weights(ctx, hp, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    load_common::adopt_primary_backend(*model, model->backends);
    // A second backend rules the host kernels out, even when the primary one runs on the host.
    model->weights.host_kernels =
        model->backends.backends.size() == 1 && host_ops::runs_on_host(model->backend_name.c_str());
    st = fuse_batch_norm(*model);
    if (st != ORVEL_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    // Without params the session keeps its own n_ctx; a struct_size below the threshold gives 0.
    // The environment overrides apply in either case.
    const auto setup = [params](GraniteNarSession& session) {
        if (params != nullptr) session.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<GraniteNarSession>(model, orvel::granite_nar::arch, params, out, setup);
}

} // namespace orvel::granite_nar
