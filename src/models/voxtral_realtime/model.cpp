/*
 * Turns an opened GGUF file into a ready Model and sets up sessions on it. load reads
 * capabilities, tokenizer and hyper-parameters, checks the special ids against the vocabulary,
 * builds the mel front-end, then loads the weights and packs the decoder's gate and up tensors.
 * The order matters, since later steps use values that earlier ones have checked. init_context
 * gives a new session its attention flags and key/value cache, and the destructors release what
 * model and session hold.
 */
#include "models/voxtral_realtime/model.h"

#include <exception>
#include <memory>

#include "core/env.h"
#include "core/kv.h"
#include "core/loader.h"
#include "layers/host_ops.h"
#include "layers/lm_session.h"
#include "core/log.h"
#include "core/weights.h"
#include "core/family_setup.h"
#include "gguf.h"

namespace orvel::voxtral_realtime {

namespace {

constexpr const char* kTag = "voxtral_realtime";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

// Starts from the settings mel_config_of derives from hp, then sets two itself: the log-mel
// maximum comes from the file and the floor is fixed at 0.
MelConfig make_mel_config(const HParams& hp) {
    MelConfig c = mel_config_of(hp);
    c.global_log_mel_max = hp.global_log_mel_max;
    c.log_floor = 0.0f;
    return c;
}

// The ids the graphs look up must be rows of the embedding.
orvel_status copy_specials(Model& m) {
    // Needs both the tokenizer and the hyper-parameters loaded, and writes the tokenizer's ids
    // back into the model's own hparams.
    HParams& hp = m.hparams;
    hp.n_vocab_pieces = static_cast<int32_t>(m.tok.n_tokens());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.n_vocab_pieces != hp.vocab_size)
        return load_fail("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab_pieces,
                         hp.vocab_size);
    // Filled before the ids are checked. That does no harm, because a failure below makes load()
    // drop the whole model.
    m.specials = SpecialIds{hp.bos_id, hp.streaming_pad_token_id, hp.eos_id, kLeftPadTokens};
    if (hp.bos_id < 0 || hp.eos_id < 0) return load_fail("voxtral_realtime: tokenizer missing bos/eos id");
    if (hp.streaming_pad_token_id < 0) return load_fail("voxtral_realtime: invalid streaming_pad token id");
    // check_bounds has made vocab_size at least 1, so last is not negative. With 1000 rows the
    // highest valid id is 999.
    const int64_t last = static_cast<int64_t>(hp.vocab_size) - 1;
    ORVEL_TRY(check_kv_range(kTag, "tokenizer.ggml.bos_token_id", hp.bos_id, 0, last));
    ORVEL_TRY(check_kv_range(kTag, "tokenizer.ggml.eos_token_id", hp.eos_id, 0, last));
    ORVEL_TRY(check_kv_range(kTag, "stt.voxtral_realtime.streaming_pad_token_id", hp.streaming_pad_token_id, 0, last));
    return ORVEL_STATUS_OK;
}

} // namespace

Model::Model() { arch = &orvel::voxtral_realtime::arch; }

// Also runs on a partly loaded model when load() returns early, at which point weight_ctx and
// weight_buf may still be null.
Model::~Model() {
    lm_session::release_model(*this);
}

// Can be called repeatedly, since the handles are reset to null. ada_scales is cleared rather than
// freed because a ggml tensor goes with its context, and a delay of -1 marks that no scales are
// held.
void Session::free_ada() {
    if (ada_buf != nullptr) ggml_backend_buffer_free(ada_buf);
    if (ada_ctx != nullptr) ggml_free(ada_ctx);
    ada_buf = nullptr;
    ada_ctx = nullptr;
    ada_scales = nullptr;
    ada_delay = -1;
}

// Members are destroyed after this body, so the ring and the delay scales are freed while
// sched_backends is still intact.
Session::~Session() {
    enc_ring.free();
    free_ada();
    lm_session::release_session(*this);
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 0;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.reserved_flag = 1;
    // OR keeps feature bits that are already set.
    model.features |= 1ull << 3;
}

orvel_status reset_compute_ctx(Session& session, int32_t mib) {
    // The cast comes before the shift because 2048 << 20 is 2^31, too large for int32_t. A mib
    // below 1 asks for size 0.
    return lm_session::reset_graph_ctx(session.compute_ctx, mib < 1 ? 0 : static_cast<size_t>(mib) << 20);
}

// On failure *out stays null and the unique_ptr destroys whatever was built; ownership passes to
// the caller only at the end.
orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<Model>();
    model->variant = loader.variant.empty() ? std::string(k_default_variant) : loader.variant;

    // Runs before the file's capabilities are read, so these are starting values that the file may
    // still change.
    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;
    const gguf_context* meta = loader.gguf;
    ORVEL_TRY(read_capability_kv(meta, model->caps));
    // The family cannot translate: a request would transcribe and report
    // success, so the file's word does not switch it on.
    model->caps.translate = false;
    ORVEL_TRY(read_languages_kv(meta, *model));
    ORVEL_TRY(model->tok.load(meta));
    ORVEL_TRY(read_hparams(meta, model->hparams));
    const HParams& hp = model->hparams;

    // No audio limit is published: long inputs are refused or truncated at
    // run time.
    model->caps.max_audio_ms = 0;
    ORVEL_TRY(copy_specials(*model));

    // Validated before the override tensors, whose expected sizes are
    // products of these values, and before the front-end is built (its
    // constructor throws on what validate refuses).
    MelConfig mel = make_mel_config(hp);
    ORVEL_TRY(MelFrontend::validate(mel, kTag));
    ORVEL_TRY(load_common::read_mel_overrides(meta, loader.path.c_str(), hp.num_mels, hp.n_fft, hp.win_length, kTag,
                                              mel));
    // Keeps exceptions from leaving load(). The catch takes in std::bad_alloc as well, so running
    // out of memory here is also reported as a load error.
    try {
        model->frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: front-end refused: %s", e.what());
        return kBad;
    }

    const auto build = [&](ggml_context* ctx) { return build_weights(ctx, hp, model->weights); };
    ORVEL_TRY(load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx,
                                        &model->weight_buf, model->backends));
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);
    // True only when a single backend is in use and it runs on the host; a GPU with a CPU fallback
    // makes two and gives false.
    model->weights.host_kernels =
        model->backends.backends.size() == 1 && host_ops::runs_on_host(model->backend_name.c_str());

    // Each entry holds the address of its block's gate_up for the packed tensor, so dec_blocks
    // must not be resized while entries is in use.
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(model->weights.dec_blocks.size());
    for (DecBlock& b : model->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    if (!causal_lm::pack_gate_up(model->backends.primary, hp.dec_hidden, hp.dec_intermediate, entries, model->packed,
                                 kTag)) {
        model->packed.free();
        return kBad;
    }

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    const auto setup = [model, params](Session& session) {
        const auto* m = static_cast<Model*>(model);
        // struct_size tells how much of the struct the caller filled in. Below 20 bytes n_ctx may
        // not be there, so it is not read and 0 is used, as for null params.
        session.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
        // Both flags start on, and the environment overrides must come after these lines or they
        // would be overwritten.
        session.enc_flash = true;
        session.dec_flash = true;
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        const HParams& hp = m->hparams;
        // Any precision other than an explicit F32 gets a half-precision cache, at 2 bytes a value
        // instead of 4.
        const ggml_type type = session.precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // The cache starts at k_initial_kv_ctx positions whatever n_ctx says. With 8 key/value
        // heads of 128, the keys of one layer take 2048 * 8 * 128 = 2097152 values, or 4 MiB in
        // F16.
        if (!causal_lm::kv_init(session.kv, m->backends.primary, k_initial_kv_ctx, hp.dec_n_kv_heads,
                                hp.dec_head_dim, hp.dec_n_layers, type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<Session>(model, orvel::voxtral_realtime::arch, params, out, setup);
}

} // namespace orvel::voxtral_realtime
