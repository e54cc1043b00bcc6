/*
 * Loads a Qwen3-ASR model from a GGUF file and opens sessions on it. load works in dependency
 * order: metadata and tokenizer, then the mel front-end and the published limits, then the weights
 * and their packed gate/up matrices; the caller gets the object only after every step succeeded.
 * init_context builds a session on a loaded model and gives it a first KV cache on the model's
 * primary backend. reset_compute_ctx serves the run, which calls it before each graph it builds.
 */
#include "models/qwen3_asr/model.h"

#include <exception>
#include <memory>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "layers/lm_session.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "layers/host_ops.h"
#include "gguf.h"
#include "models/qwen3_asr/encoder.h"

namespace orvel::qwen3_asr {

namespace {

constexpr const char* kTag = "qwen3_asr";

// The longest audio whose encoder rows fit the decoder context beside the
// prompt and the generated tokens, from the real chunk geometry: front-end
// frames, then whole chunks, then the rows of a partial last chunk.
void publish_limits(QwenAsrModel& m) {
    const QwenAsrHParams& hp = m.hparams;
    const int64_t P = hp.dec_max_position_embeddings, h = hp.hop_length, r = hp.sample_rate;
    m.caps.max_audio_ms = 0;
    // max_audio_ms is already 0, so returning here publishes no audio length. The later return,
    // for a context with no room beyond the two reserves, comes after ctx_limited and max_ctx are
    // set, so those still stand.
    if (P < 1 || h < 1 || r < 1) return;
    const int64_t W = 2 * static_cast<int64_t>(hp.enc_n_window);
    const int64_t t = aftercnn_len(static_cast<int32_t>(W));
    m.limits.ctx_limited = true;
    m.limits.max_ctx = static_cast<int32_t>(P);
    m.limits.prompt_reserve = k_prompt_reserve;
    m.limits.gen_reserve = k_gen_reserve;
    // A chunk spans W * h samples and yields t rows: W = 100, h = 160, r = 16000 and t = 13 give
    // 1000 ms over 13 rows, about 76.9 ms each.
    m.limits.ms_per_token = static_cast<double>(W * h) * 1000.0 / static_cast<double>(r) / static_cast<double>(t);
    m.limits.kv_elems_per_pos =
        2 * static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim * static_cast<int64_t>(hp.dec_n_layers);

    const int64_t rows = P - k_prompt_reserve - k_gen_reserve;
    if (rows < 1) return;
    // With rows = 30, t = 13 and W = 100, two whole chunks use 26 rows and 4 remain, so frames =
    // 200 + 32 = 232.
    const int64_t full = rows / t, rest = rows - full * t;
    // A partial chunk of f frames gives ceil(f / 8) rows.
    const int64_t frames = full * W + 8 * rest;
    int64_t samples = 0;
    if (hp.pad_mode == "none") {
        // The longest input that still gives this many unpadded windows: 3 frames with h = 160 and
        // win_length = 400 allow 320 + 400 + 159 = 879 samples, and one more would complete a
        // fourth window.
        samples = (frames - 1) * h + hp.win_length + h - 1;
    } else {
        samples = frames * h - 1;
    }
    m.caps.max_audio_ms = static_cast<int64_t>(static_cast<uint64_t>(samples) * 1000u / static_cast<uint64_t>(r));
}

} // namespace

QwenAsrModel::QwenAsrModel() { arch = &orvel::qwen3_asr::arch; }

QwenAsrModel::~QwenAsrModel() {
    lm_session::release_model(*this);
}

QwenAsrSession::~QwenAsrSession() {
    lm_session::release_session(*this);
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 0;
    model.caps.translate = false;
    model.features |= 1ull << 3;
}

orvel_status reset_compute_ctx(QwenAsrSession& session, int32_t mib) {
    // The cast comes before the shift so that sizes of 2048 MiB and more do not overflow 32 bits.
    // Any mib below 1 is passed on as zero bytes.
    return lm_session::reset_graph_ctx(session.compute_ctx, mib < 1 ? 0 : static_cast<size_t>(mib) << 20);
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // The unique_ptr owns the half-built model, so each early return below runs the destructor,
    // which releases whatever was loaded so far.
    auto model = std::make_unique<QwenAsrModel>();
    model->variant = loader.variant.empty() ? std::string(k_default_variant) : loader.variant;

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st != ORVEL_STATUS_OK) return st;
    (void)read_optional_string_kv(meta, "tokenizer.chat_template", kTag, "", model->chat_template);
    st = load_common::find_chatml_tokens(model->tok, model->chat, kTag);
    if (st == ORVEL_STATUS_OK) st = read_qwen3_asr_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    QwenAsrHParams& hp = model->hparams;

    hp.n_vocab_pieces = static_cast<int32_t>(model->tok.n_tokens());
    hp.eos_token_id = model->tok.eos_id;
    // Decoder output indices are used directly as tokenizer ids, so the two vocabularies must have
    // the same size.
    if (hp.dec_vocab_size != hp.n_vocab_pieces) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)",
                hp.n_vocab_pieces, hp.dec_vocab_size);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.eos_token_id < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: GGUF tokenizer has no eos_token_id");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    // Validated before the override tensors, whose expected sizes are
    // products of these values, and before the front-end is built (its
    // constructor throws on what validate refuses).
    MelConfig mel = mel_config_of(hp);
    st = MelFrontend::validate(mel, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    st = load_common::read_mel_overrides(meta, loader.path.c_str(), hp.num_mels, hp.n_fft, hp.win_length, kTag,
                                         mel);
    if (st != ORVEL_STATUS_OK) return st;
    try {
        model->frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: front-end refused: %s", e.what());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    publish_limits(*model);

    const auto build = [&](ggml_context* ctx) { return build_qwen3_asr_weights(ctx, hp, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);
    // Needs a plan of exactly one backend that runs on the host; a second backend in the plan
    // turns the flag off.
    model->weights.host_kernels = model->backends.backends.size() == 1 && host_ops::runs_on_host(model->backend_name.c_str());

    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(model->weights.dec_blocks.size());
    // Each entry keeps the address of its block's gate_up field, so dec_blocks must not be resized
    // while the entries are in use.
    for (QwenAsrDecBlock& b : model->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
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
    const auto setup = [model, params](QwenAsrSession& session) {
        const auto* m = static_cast<QwenAsrModel*>(model);
        // n_ctx is read only if the caller's struct is large enough to contain it; a shorter one
        // counts as 0, and null params leave the session's own value.
        if (params != nullptr) session.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        const QwenAsrHParams& hp = m->hparams;
        const ggml_type type = session.precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // The starting size does not depend on n_ctx. Each run passes its own row count to
        // ensure_cache before its prompt pass.
        if (!causal_lm::kv_init(session.kv, m->backends.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                    "layers) — out of memory.",
                    hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<QwenAsrSession>(model, orvel::qwen3_asr::arch, params, out, setup);
}

} // namespace orvel::qwen3_asr
