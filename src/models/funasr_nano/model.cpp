/*
 * Loads a model from a GGUF file and opens sessions on it. Loading goes from cheap to costly:
 * capabilities, tokenizer and hyper-parameters are read and cross-checked before any weights are
 * loaded, then the decoder's gate and up tensors are packed and the front-end is built. The model
 * stays in a local owner until the end, so an early return destroys it and the caller sees null. A
 * session gets its own compute context, scheduler and key/value cache, while the weights stay with
 * the model.
 */
#include "models/funasr_nano/model.h"

#include <exception>
#include <limits>
#include <memory>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "layers/lm_session.h"
#include "core/log.h"
#include "core/weights.h"
#include "gguf.h"
#include "layers/host_ops.h"
#include "layers/graph.h"

namespace orvel::funasr_nano {

namespace {

constexpr const char* kTag = "funasr_nano";

// a * b for non-negative values, the int64 maximum when it would not fit.
int64_t sat_mul(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 0;
    if (a > std::numeric_limits<int64_t>::max() / b) return std::numeric_limits<int64_t>::max();
    return a * b;
}

// Publishes what the hyper-parameters imply for callers. max_audio_ms is set before the early
// return, so values that cannot be used still give a limit of 0 while the context limits are left
// untouched.
void publish_limits(FunAsrNanoModel& m) {
    const FunAsrNanoHParams& hp = m.hparams;
    m.caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
    if (hp.max_position_embeddings < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) return;
    m.limits.ctx_limited = true;
    m.limits.max_ctx = hp.max_position_embeddings;
    m.limits.prompt_reserve = k_prompt_reserve;
    m.limits.gen_reserve = k_gen_reserve;
    // The leading cast makes the whole product floating point, so it cannot overflow an int. With
    // 8 frames per token, lfr_n 6, hop_length 160 and 16000 Hz, one token covers 480 ms.
    m.limits.ms_per_token = static_cast<double>(frames_per_audio_token(hp)) * hp.lfr_n * hp.hop_length * 1000.0 /
                            static_cast<double>(hp.sample_rate);
    // The final 2 counts keys and values. With 8 heads of 128 over 28 layers, one position takes
    // 57344 elements.
    m.limits.kv_elems_per_pos = sat_mul(sat_mul(sat_mul(hp.n_kv_heads, hp.head_dim), hp.n_layers), 2);
}

} // namespace

FunAsrNanoModel::FunAsrNanoModel() { arch = &orvel::funasr_nano::arch; }

// The body of a destructor runs before the members are destroyed, so the backends and weight
// handles are still there for the release.
FunAsrNanoModel::~FunAsrNanoModel() {
    lm_session::release_model(*this);
}

FunAsrNanoSession::~FunAsrNanoSession() {
    lm_session::release_session(*this);
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 0;
    model.caps.translate = false;
    // Or-ed in, so feature bits set elsewhere survive.
    model.features |= (1ull << 3) | (1ull << 5);
}

size_t graph_ctx_bytes(size_t nodes) { return graph::ctx_bytes(nodes); }

orvel_status reset_compute_ctx(FunAsrNanoSession& session, size_t bytes) {
    return lm_session::reset_graph_ctx(session.compute_ctx, bytes);
}

// The backends must exist before the scheduler can be asked for. The prefill capacity of 16384
// nodes is the largest of the family's four, so one scheduler serves every graph.
ggml_backend_sched_t session_sched(FunAsrNanoSession& session, const FunAsrNanoModel& model, const char* tag) {
    if (session.sched_backends.ensure(model.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    return session.sched_backends.sched(kPrefillNodes);
}

// The output is cleared before any work starts and is set only after the last step has succeeded.
orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<FunAsrNanoModel>();
    model->variant = loader.variant.empty() ? std::string(k_default_variant) : loader.variant;
    model->backend_name.clear();

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    // Each step runs only if the one before it succeeded, so st holds the first failure.
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st != ORVEL_STATUS_OK) return st;
    // A wrong type is only logged: the template is not used.
    (void)read_optional_string_kv(meta, "tokenizer.chat_template", kTag, "", model->chat_template);
    // Looks the chat markers up in the tokenizer, which therefore has to be loaded first.
    st = load_common::find_chatml_tokens(model->tok, model->chat, kTag);
    if (st == ORVEL_STATUS_OK) st = read_funasr_nano_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    FunAsrNanoHParams& hp = model->hparams;
    publish_limits(*model);

    hp.n_vocab_pieces = static_cast<int32_t>(model->tok.n_tokens());
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    // Token ids index the decoder's vocabulary rows, so the counts must match exactly; a shorter
    // table would be read past its end.
    if (hp.vocab_size != hp.n_vocab_pieces) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)",
                hp.n_vocab_pieces, hp.vocab_size);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the end token is mandatory; a missing bos_id is not refused here.
    if (hp.eos_id < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: GGUF tokenizer has no eos_token_id");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    const auto build = [&](ggml_context* ctx) { return build_funasr_nano_weights(ctx, hp, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    load_common::adopt_primary_backend(*model, model->backends);
    // The SAN-M stack's host operators, where ggml's CPU backend runs alone.
    model->weights.host = model->backends.backends.size() == 1 &&
                          host_ops::runs_on_host(ggml_backend_name(model->backends.primary));

    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(model->weights.dec_blocks.size());
    // Taken by reference because each entry keeps the address of gate_up inside the model. A
    // copied block would leave that address dangling.
    for (DecBlock& b : model->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    if (!causal_lm::pack_gate_up(model->backends.primary, hp.hidden_size, hp.intermediate_size, entries,
                                 model->packed, kTag)) {
        model->packed.free();
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Graph building names unnamed leaves in place; named now, the packed
    // weights stay untouched by sessions building graphs at once.
    weights::name_unnamed(model->packed.ctx, "funasr_nano.gate_up");

    // Turns a throwing constructor into a status, although the same parameters already passed the
    // front-end's validation.
    try {
        model->frontend = std::make_unique<KaldiFbankFrontend>(frontend_params(hp));
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: front-end refused: %s", e.what());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    const auto setup = [model, params](FunAsrNanoSession& session) {
        const auto* m = static_cast<FunAsrNanoModel*>(model);
        session.n_ctx = 0;
        // n_ctx is read only when the caller's struct declares at least 20 bytes; a smaller or
        // null one leaves it at 0.
        if (params != nullptr && params->struct_size >= 20) session.n_ctx = params->n_ctx;
        // Defaults go in first so that the environment can override them.
        session.enc_flash = true;
        session.dec_flash = true;
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        const FunAsrNanoHParams& hp = m->hparams;
        // Anything but F32 gets a half-precision cache. At 57344 elements per position, 2048
        // positions take 224 MiB in F16 and twice that in F32.
        const ggml_type type = session.precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!causal_lm::kv_init(session.kv, m->backends.primary, k_initial_cache_positions, hp.n_kv_heads,
                                hp.head_dim, hp.n_layers, type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x "
                    "%d layers) \xe2\x80\x94 out of memory.",
                    hp.n_kv_heads, hp.head_dim, hp.n_layers);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<FunAsrNanoSession>(model, orvel::funasr_nano::arch, params, out, setup);
}

} // namespace orvel::funasr_nano
