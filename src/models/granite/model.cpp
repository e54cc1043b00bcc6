/*
 * Turns an opened GGUF file into a ready Granite model and opens sessions on it. load works in
 * dependency order: capabilities, tokenizer, chat pieces and hyper-parameters come first, because
 * the limits, the mel front-end and the weight shapes are computed from them. Once the weights are
 * in memory, two derived tensor sets are made: the folded batch norms and the packed gate and up
 * matrices. A failing step returns its status early, and the half-built model is destroyed with
 * its owner.
 */
#include "models/granite/model.h"

#include <exception>
#include <memory>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "layers/lm_session.h"
#include "core/log.h"
#include "core/weights.h"
#include "layers/host_ops.h"
#include "gguf.h"
#include "layers/batch_norm.h"

namespace orvel::granite {

namespace {

constexpr const char* kTag = "granite";
// Batch normalization adds this to the variance before the square root, so a channel with zero
// variance still gives a finite scale.
constexpr float kBatchNormEps = 1e-5f;

} // namespace

GraniteModel::GraniteModel() { arch = &orvel::granite::arch; }

// The folded batch-norm tensors live in their own context and buffer, apart from the loaded
// weights, so they are freed separately here.
GraniteModel::~GraniteModel() {
    load_common::free_ctx_and_buffer(bn_ctx, bn_buf);
    lm_session::release_model(*this);
}

GraniteSession::~GraniteSession() {
    lm_session::release_session(*this);
}

// load calls this before it reads the file's keys. The timestamp kind set here is a ceiling: load
// drops it to 0 unless the file declares word timestamps.
void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 3;
    model.caps.translate = true;
    model.features |= 1ull << 3;
}

orvel_status resolve_chat_tokens(const orvel::Tokenizer& tok, ChatTokens& chat) {
    const struct {
        const char* piece;
        int32_t* id;
        bool required;
    } pieces[] = {
        {"<|audio|>", &chat.audio, true},
        {"<|end_of_text|>", &chat.end_of_text, true},
        {"<|pad|>", &chat.pad, true},
        {"<|start_of_role|>", &chat.start_of_role, false},
        {"<|end_of_role|>", &chat.end_of_role, false},
    };
    // The required pieces stand first in the table, so a failure returns before the role pieces
    // are looked up. A missing role piece is stored as -1, which callers must test before using
    // the id.
    for (const auto& p : pieces) {
        *p.id = tok.find(p.piece);
        if (*p.id < 0) {
            *p.id = -1;
            if (p.required) return load_fail("granite: tokenizer missing required piece \"%s\"", p.piece);
        }
    }
    return ORVEL_STATUS_OK;
}

// The window is tested first, so a bad window gives -1 whatever the rate. A window of 15 with rate
// 5 gives 3, with rate 0 also 3, and with rate 16 gives -1. The last test keeps the division from
// yielding 0, so callers need only check for q < 1.
int32_t limit_queries_per_window(const GraniteHParams& hp) {
    if (hp.window_size < 1) return -1;
    if (hp.downsample_rate < 1) return 3;
    if (hp.downsample_rate > hp.window_size) return -1;
    return hp.window_size / hp.downsample_rate;
}

int64_t granite_max_audio_ms(const GraniteHParams& hp) {
    const int32_t q = limit_queries_per_window(hp);
    // A context no larger than the reserve must leave here: the subtraction below is unsigned and
    // would wrap to a huge window count.
    if (q < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings <= k_audio_limit_reserve)
        return 0;
    // 64-bit: a 4096-position decoder already gives 6e9 before the division.
    const uint64_t windows = (static_cast<uint64_t>(hp.dec_max_position_embeddings) - k_audio_limit_reserve) /
                             static_cast<uint64_t>(q);
    // The 2000 is two mel frames per stacked encoder row times 1000 ms. With 4096 positions, q =
    // 3, window 15, hop 160 and 16000 Hz, (4096 - 320) / 3 gives 1258 whole windows, the product
    // is 6038400000 and the result 377400 ms.
    const uint64_t num = static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.hop_length) * windows * 2000u;
    return static_cast<int64_t>(num / static_cast<uint64_t>(hp.sample_rate));
}

void set_context_limits(const GraniteHParams& hp, orvel_model::ContextLimits& limits) {
    const int32_t q = limit_queries_per_window(hp);
    // Returning here leaves limits as the caller passed it. Unlike granite_max_audio_ms, a context
    // smaller than the reserve is still described.
    if (q < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings < 1) return;
    limits.ctx_limited = true;
    limits.max_ctx = hp.dec_max_position_embeddings;
    limits.prompt_reserve = k_prompt_reserve;
    limits.gen_reserve = k_gen_reserve;
    // Audio time covered by one decoder position: window 15, q = 3, hop 160 at 16000 Hz gives 15 /
    // 3 * 2 * 160 * 1000 / 16000 = 100 ms.
    limits.ms_per_token = static_cast<double>(hp.window_size) / static_cast<double>(q) * 2.0 *
                          static_cast<double>(hp.hop_length) * 1000.0 / static_cast<double>(hp.sample_rate);
    // The leading 2 counts a key and a value. Heads here are the key/value heads, which may be
    // fewer than the query heads.
    limits.kv_elems_per_pos =
        2 * static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim * static_cast<int64_t>(hp.dec_n_layers);
}

orvel_status fuse_batch_norm(GraniteModel& model) {
    if (model.weights.enc_blocks.empty()) return ORVEL_STATUS_OK;
    // back() on an empty vector is undefined, so an empty plan has to stop before the fold.
    if (model.backends.backends.empty()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: BatchNorm-fusion buffer allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // Each slot pairs a block's four batch-norm tensors with the addresses of its bn_scale and
    // bn_shift, through which the fold hands back its results. enc_blocks must not be resized
    // while these addresses are in use.
    std::vector<batch_norm::FoldSlot> slots;
    slots.reserve(model.weights.enc_blocks.size());
    for (GraniteEncBlock& b : model.weights.enc_blocks)
        slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    // The last backend of the plan is the CPU: the folded pair is read by the
    // graphs wherever the scheduler places the convolution.
    const orvel_status st = batch_norm::fold(model.backends.backends.back(), slots, kBatchNormEps, kTag,
                                             &model.bn_ctx, &model.bn_buf);
    if (st == ORVEL_STATUS_OK) return st;
    // A load error passes through unchanged; any other failure is reported as out of memory, and
    // whether bn_ctx was created decides which message is logged.
    if (st == ORVEL_STATUS_GGUF_LOAD_ERROR) return st;
    if (model.bn_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: BatchNorm-fusion context allocation failed — out of memory.");
    } else {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: BatchNorm-fusion buffer allocation failed — out of memory.");
    }
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

orvel_status reset_ctx_g(GraniteSession& session, int32_t mib) {
    // The cast comes before the shift because 2048 MiB or more would overflow 32 bits. Sizes below
    // 1 are passed on as 0.
    return lm_session::reset_graph_ctx(session.compute_ctx, mib < 1 ? 0 : static_cast<size_t>(mib) << 20);
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    // Once this check has passed, *out is null until the very end, so a caller never sees a partly
    // loaded model.
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<GraniteModel>();
    model->variant = loader.variant.empty() ? std::string(k_default_variant) : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    ORVEL_TRY(read_capability_kv(meta, model->caps));
    bool word_timestamps = false;
    ORVEL_TRY(read_optional_bool_kv(meta, "stt.capability.word_timestamps", kTag, false, word_timestamps));
    if (!word_timestamps) model->caps.max_timestamp_kind = 0;
    ORVEL_TRY(read_languages_kv(meta, *model));
    ORVEL_TRY(model->tok.load(meta));
    (void)read_optional_string_kv(meta, "tokenizer.chat_template", kTag, "", model->chat_template);
    ORVEL_TRY(resolve_chat_tokens(model->tok, model->chat));
    ORVEL_TRY(read_granite_hparams(meta, model->hparams));
    GraniteHParams& hp = model->hparams;

    model->caps.max_audio_ms = granite_max_audio_ms(hp);
    set_context_limits(hp, model->limits);

    hp.n_vocab_pieces = static_cast<int32_t>(model->tok.n_tokens());
    hp.bos_token_id = model->tok.bos_id;
    hp.eos_token_id = model->tok.eos_id;
    hp.pad_token_id = model->chat.pad;
    // Token ids index the decoder's embedding rows and its logits, so both vocabularies must have
    // the same size.
    if (hp.dec_vocab_size != hp.n_vocab_pieces)
        return load_fail("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab_pieces,
                         hp.dec_vocab_size);
    // The pad id needs no such test, since resolve_chat_tokens already fails without it.
    if (hp.eos_token_id < 0) return load_fail("granite: tokenizer has no eos_token_id");

    // Validated before the override tensors, whose expected sizes are
    // products of these values, and before the front-end is built (its
    // constructor throws on what validate refuses).
    MelConfig mel = mel_config_of(hp);
    ORVEL_TRY(MelFrontend::validate(mel, kTag));
    ORVEL_TRY(load_common::read_mel_overrides(meta, loader.path.c_str(), hp.num_mels, hp.n_fft, hp.win_length, kTag,
                                              mel));
    // load reports failures by status, so an exception from the constructor is turned into one
    // here.
    try {
        model->frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: front-end refused: %s", e.what());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    const auto build = [&](ggml_context* ctx) { return build_granite_weights(ctx, hp, model->weights); };
    ORVEL_TRY(load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx,
                                        &model->weight_buf, model->backends));
    load_common::adopt_primary_backend(*model, model->backends);
    // Graph builders read this flag to choose host operators over plain ggml nodes. It requires
    // the CPU to be the sole backend, and it is set after the primary backend is adopted because
    // backend_name was cleared at the start.
    model->weights.host_kernels =
        model->backends.backends.size() == 1 && host_ops::runs_on_host(model->backend_name.c_str());

    ORVEL_TRY(fuse_batch_norm(*model));

    // Each entry carries the address of the block's gate_up, so dec_blocks must keep its size
    // while packing runs.
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(model->weights.dec_blocks.size());
    for (GraniteDecBlock& b : model->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    if (!causal_lm::pack_gate_up(model->backends.primary, hp.dec_hidden, hp.dec_intermediate, entries, model->packed,
                                 kTag)) {
        model->packed.free();
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    const auto setup = [params](GraniteSession& session) {
        // struct_size tells how much of the struct the caller provides; n_ctx is read only when it
        // is covered, otherwise it is 0.
        session.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
        // The defaults come first because the environment overrides then change them in place.
        session.enc_flash = false;
        session.dec_flash = true;
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<GraniteSession>(model, orvel::granite::arch, params, out, setup);
}

} // namespace orvel::granite
