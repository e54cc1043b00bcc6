/*
 * Loads a model from an opened GGUF file and sets up sessions on it. load goes through the
 * metadata first: tokenizer, hyper-parameters, fixed prompt tokens and mel front-end, so that a
 * file unfit in these is refused before the weights are read. The loaded weights are then reworked
 * in memory: batch norms are folded, F16 and BF16 tensors are copied to F32, and the decoder's
 * gate and up matrices are packed. The promotions repoint slots in model.weights, so a tensor
 * pointer taken from a slot before them is out of date. init_context gives each session its own KV
 * cache, allocated on the model's primary backend.
 */
#include "models/canary_qwen/model.h"

#include <exception>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "layers/lm_session.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "layers/batch_norm.h"

namespace orvel::canary_qwen {

namespace {

constexpr const char* kTag = "canary_qwen";

// Copies the file's values unchanged. The window name is fixed here, while load_frontend reads a
// window table from the file into window_override.
MelConfig make_mel_config(const CanaryQwenHParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.normalize = hp.normalize;
    c.window = "hann_symmetric";
    return c;
}

void publish_limits(CanaryQwenModel& m) {
    const CanaryQwenHParams& hp = m.hparams;
    m.caps.max_audio_ms = canary_qwen_max_audio_ms(hp);
    // Any of these below 1 leaves m.limits as constructed; sample_rate is a divisor below. The
    // audio limit above is set regardless, as its function makes its own checks.
    if (hp.max_position_embeddings < 1 || hp.subsampling_factor < 1 || hp.hop_length < 1 || hp.sample_rate < 1)
        return;
    m.limits.ctx_limited = true;
    m.limits.max_ctx = hp.max_position_embeddings;
    m.limits.prompt_reserve = kPromptReserve;
    m.limits.gen_reserve = kGenReserve;
    // The audio time one decoder position stands for: factor 8, hop 160 and 16000 Hz give 8 * 160
    // * 1000 / 16000 = 80 ms.
    m.limits.ms_per_token = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
    // The 2 counts keys and values. With 4 key/value heads of 128 and 28 layers, a position takes
    // 2 * 4 * 128 * 28 = 28672 elements; the casts keep larger products in 64 bits.
    m.limits.kv_elems_per_pos =
        2 * static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim * static_cast<int64_t>(hp.dec_n_layers);
}

// The front-end's numbers are checked before the override tables are sized
// from them (and before the front-end, whose constructor throws on what the
// check refuses, is built); the band is judged with the tables in place.
orvel_status load_frontend(const orvel::Loader& loader, CanaryQwenModel& m) {
    const CanaryQwenHParams& hp = m.hparams;
    MelConfig mel = make_mel_config(hp);
    {
        // The band is set to a plain 0 to 1 for this pass, so the file's own f_min and f_max
        // cannot fail it.
        MelConfig geometry = mel;
        geometry.f_min = 0.0f;
        geometry.f_max = 1.0f;
        ORVEL_TRY(MelFrontend::validate(geometry, kTag));
    }
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 512 gives 257, so a
    // filterbank of 128 mels must hold 128 * 257 = 32896 values.
    const size_t n_bins = static_cast<size_t>(hp.n_fft) / 2 + 1;
    uint32_t r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                      static_cast<size_t>(hp.num_mels) * n_bins, kTag,
                                                      mel.filterbank_override);
    // Results 0 and 1 both let the load go on; any other code is reported as a bad file.
    if (r != 0 && r != 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(hp.win_length), kTag, mel.window_override);
    if (r != 0 && r != 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ORVEL_TRY(MelFrontend::validate(mel, kTag));
    // Turns an exception from the constructor into a status, so that it does not leave load.
    try {
        m.frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen: front-end refused: %s", e.what());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    return ORVEL_STATUS_OK;
}

// F32 copies of the `from`-typed tensors the slots point at, in one weights
// buffer on `backend`, each slot repointed to its copy. *promoted counts them.
// 8 when the context, a tensor or the buffer cannot be made; a missing
// conversion routine leaves everything as it was (0).
struct PromoteText {
    // The caller's wording for the log, since each promotion names its own weights: no_trait is a
    // warning after which loading goes on, buf_failed an error that ends it.
    const char* no_trait;
    const char* buf_failed;
};

orvel_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<ggml_tensor**>& slots,
                            const PromoteText& text, ggml_context** ctx_out, ggml_backend_buffer_t* buf_out,
                            size_t* promoted) {
    *promoted = 0;
    // Null slots, other types, tensors without a buffer and non-contiguous ones are passed over,
    // so callers may list every candidate. Contiguity matters because each tensor is converted
    // below as one flat run of elements.
    std::vector<ggml_tensor**> todo;
    for (ggml_tensor** s : slots)
        if (s != nullptr && *s != nullptr && (*s)->type == from && (*s)->buffer != nullptr && ggml_is_contiguous(*s))
            todo.push_back(s);
    if (todo.empty()) return ORVEL_STATUS_OK;
    ggml_init_params ip{};
    // The context holds tensor headers only, one overhead per copy plus a little slack; the data
    // goes into the backend buffer allocated below.
    ip.mem_size = todo.size() * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    std::vector<ggml_tensor*> copies;
    for (ggml_tensor** s : todo) {
        // Passing all GGML_MAX_DIMS extents keeps the shape exactly, with trailing ones where the
        // source has fewer dimensions.
        ggml_tensor* c = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, (*s)->ne);
        if (c == nullptr) {
            ggml_free(ctx);
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        ggml_set_name(c, ggml_get_name(*s));
        copies.push_back(c);
    }
    // Looked up before any slot is changed, so giving up here needs no more than freeing the new
    // context.
    const ggml_type_traits* traits = ggml_get_type_traits(from);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_WARN, "%s", text.no_trait);
        ggml_free(ctx);
        return ORVEL_STATUS_OK;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s", text.buf_failed);
        ggml_free(ctx);
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    // The weights mark lets ggml's scheduler prefer the backend that holds this buffer for
    // operations reading from it.
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Reused from tensor to tensor, so the host holds one tensor's bytes and floats at a time. An
    // F16 tensor of 1024 x 1024 needs 2 MiB raw and 4 MiB converted.
    std::vector<uint8_t> raw;
    std::vector<float> full;
    for (size_t i = 0; i < todo.size(); ++i) {
        // Taken before the slot is repointed. The source tensor is not freed: it stays in the
        // model's weight buffer beside its copy.
        ggml_tensor* src = *todo[i];
        const int64_t n = ggml_nelements(src);
        raw.resize(ggml_nbytes(src));
        full.resize(static_cast<size_t>(n));
        // Data moves through the backend calls rather than the tensor's data pointer, so this also
        // works for buffers outside host memory.
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), full.data(), n);
        ggml_backend_tensor_set(copies[i], full.data(), 0, ggml_nbytes(copies[i]));
        *todo[i] = copies[i];
    }
    *ctx_out = ctx;
    *buf_out = buf;
    *promoted = todo.size();
    return ORVEL_STATUS_OK;
}

} // namespace

// The same arch object that init_context passes to new_session.
CanaryQwenModel::CanaryQwenModel() { arch = &orvel::canary_qwen::arch; }

// Also runs on a half-loaded model when load returns early, with some of these pointers still
// unset. The extra contexts and buffers are released first, before release_model takes down the
// rest.
CanaryQwenModel::~CanaryQwenModel() {
    load_common::free_ctx_and_buffer(lin_f32_ctx, lin_f32_buf);
    load_common::free_ctx_and_buffer(conv_f32_ctx, conv_f32_buf);
    load_common::free_ctx_and_buffer(fused_bn_ctx, fused_bn_buf);
    lm_session::release_model(*this);
}

CanaryQwenSession::~CanaryQwenSession() {
    lm_session::release_session(*this);
}

// load calls this before read_capability_kv, so the file's capability keys are read on top of
// these values.
void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamp_kind = 0;
    model.caps.translate = false;
    model.features |= 1ull << 3;
}

// The longest audio whose rows fit beside the two reserves, or 0 when there is no room or a value
// is unusable. At 80 ms per row, 1000 free rows give 80000 ms.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp) {
    if (hp.max_position_embeddings < 1 || hp.subsampling_factor < 1 || hp.hop_length < 1) return 0;
    const int64_t reserve = kPromptReserve + kGenReserve;
    // Must precede the subtraction: a negative difference cast to unsigned would become a huge row
    // count.
    if (hp.max_position_embeddings <= reserve || hp.sample_rate < 1) return 0;
    const uint64_t rows = static_cast<uint64_t>(hp.max_position_embeddings - reserve);
    // Multiplies before dividing, so the result is rounded down once, at the end.
    const uint64_t ms = static_cast<uint64_t>(hp.subsampling_factor) * rows * static_cast<uint64_t>(hp.hop_length) *
                        1000u / static_cast<uint64_t>(hp.sample_rate);
    return static_cast<int64_t>(ms);
}

// Each string has to be a piece of the vocabulary in its own right. The prompt segments take just
// the two markers from here; the role names are encoded there together with their text.
orvel_status resolve_chat_tokens(const orvel::Tokenizer& tok, ChatTokens& chat) {
    return load_common::find_pieces(tok,
                                    {{"<|im_start|>", &chat.im_start},
                                     {"<|im_end|>", &chat.im_end},
                                     {"user", &chat.user},
                                     {"assistant", &chat.assistant}},
                                    "canary_qwen", "chat-template piece");
}

// Builds the fixed tokens around the audio: the prefix is the start marker, "user" and the
// instruction, the suffix is the end marker, a line break, the start marker and "assistant". Needs
// chat and hparams.vocab_size to be filled first. The markers go in as ids, so they do not depend
// on how the encoder would split their text.
orvel_status build_static_prompt_segments(CanaryQwenModel& model) {
    const orvel::Tokenizer& tok = model.tok;
    if (!tok.has_encoder())
        return load_fail("canary_qwen: tokenizer has no BPE encoder \xe2\x80\x94 cannot tokenize chat template at "
                         "load time");
    std::vector<int32_t> ids;
    std::vector<int32_t>& prefix = model.prompt_prefix;
    std::vector<int32_t>& suffix = model.prompt_suffix;
    prefix.assign(1, model.chat.im_start);
    // The line break and the trailing space belong to the prompt; changing either changes the
    // token ids the model is given.
    orvel_status st = tok.encode("user\nTranscribe the following: ", ids);
    if (st != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    prefix.insert(prefix.end(), ids.begin(), ids.end());
    suffix.assign(1, model.chat.im_end);
    ORVEL_TRY(tok.encode("\n", ids));
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.push_back(model.chat.im_start);
    ORVEL_TRY(tok.encode("assistant\n", ids));
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    // Every id is embedded by the prompt pass, whose get_rows asserts the row.
    for (const std::vector<int32_t>* seg : {&prefix, &suffix})
        for (int32_t id : *seg)
            if (id < 0 || id >= model.hparams.vocab_size)
                return load_fail("canary_qwen: chat-template token %d is outside the vocabulary of %d", id,
                                 model.hparams.vocab_size);
    return ORVEL_STATUS_OK;
}

// Without encoder blocks there is nothing to fold. The new tensors are made on the last backend in
// the list and belong to the model, whose destructor frees them.
orvel_status fuse_batch_norm(CanaryQwenModel& model) {
    std::vector<EncBlockSlots>& blocks = model.weights.enc_blocks;
    if (blocks.empty()) return ORVEL_STATUS_OK;
    if (model.backends.backends.empty()) return ORVEL_STATUS_BACKEND_ERROR;
    return batch_norm::fold(model.backends.backends.back(), conformer::batch_norm_slots(blocks), 1e-5f, kTag,
                            &model.fused_bn_ctx, &model.fused_bn_buf);
}

// Covers the depthwise kernels as well as both pointwise ones, and applies whatever kind the
// primary backend is; the BF16 promotion below is the one that tests for the CPU.
orvel_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& model) {
    if (model.backends.primary == nullptr) return ORVEL_STATUS_OK;
    std::vector<ggml_tensor**> slots;
    for (EncBlockSlots& b : model.weights.enc_blocks)
        for (ggml_tensor** s : {&b.pointwise1_w, &b.depthwise_w, &b.pointwise2_w}) slots.push_back(s);
    size_t n = 0;
    ORVEL_TRY(promote_to_f32(model.backends.primary, GGML_TYPE_F16, slots,
                             {"canary_qwen: no f16 to_float trait \xe2\x80\x94 skipping conv promotion",
                              "canary_qwen: conv F16->F32 promotion buffer alloc failed"},
                             &model.conv_f32_ctx, &model.conv_f32_buf, &n));
    if (n > 0) log_msg(ORVEL_LOG_LEVEL_INFO, "canary_qwen: promoted %zu F16 conv weights to F32", n);
    return ORVEL_STATUS_OK;
}

// On other backends the weights stay BF16. The list spans the encoder's linear layers, the
// projection, the token embedding, which is also the output head, and the decoder's attention and
// feed-forward matrices.
orvel_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& model) {
    if (model.backends.primary == nullptr || family_backend_kind(model.backends) != BackendKind::Cpu)
        return ORVEL_STATUS_OK;
    CanaryQwenWeights& w = model.weights;
    std::vector<ggml_tensor**> slots = {&w.pre_out_w};
    for (EncBlockSlots& b : w.enc_blocks)
        for (ggml_tensor** s : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                                &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w})
            slots.push_back(s);
    slots.push_back(&w.proj_w);
    slots.push_back(&w.token_embd);
    for (DecBlockSlots& b : w.dec_blocks)
        for (ggml_tensor** s : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) slots.push_back(s);
    size_t n = 0;
    ORVEL_TRY(promote_to_f32(model.backends.primary, GGML_TYPE_BF16, slots,
                             {"canary_qwen: no bf16 to_float trait \xe2\x80\x94 skipping linear promotion",
                              "canary_qwen: BF16\xe2\x86\x92" "F32 linear promotion buffer alloc failed"},
                             &model.lin_f32_ctx, &model.lin_f32_buf, &n));
    if (n > 0) log_msg(ORVEL_LOG_LEVEL_INFO, "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend", n);
    return ORVEL_STATUS_OK;
}

// Converts MiB to bytes, 64 becoming 67108864, and passes 0 for anything below 1. The cast comes
// before the shift because 2048 MiB is already 2^31, too large for int32_t.
orvel_status reset_ctx(CanaryQwenSession& session, int32_t mib) {
    return lm_session::reset_graph_ctx(session.compute_ctx, mib < 1 ? 0 : static_cast<size_t>(mib) << 20);
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // Owned here until the release at the end, so each early return destroys what has been loaded
    // and leaves *out null.
    auto model = std::make_unique<CanaryQwenModel>();
    model->variant = loader.variant.empty() ? std::string(kDefaultVariant) : loader.variant;

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;
    const gguf_context* meta = loader.gguf;
    ORVEL_TRY(read_capability_kv(meta, model->caps));
    ORVEL_TRY(read_languages_kv(meta, *model));
    ORVEL_TRY(model->tok.load(meta));
    ORVEL_TRY(read_canary_qwen_hparams(meta, model->hparams));
    CanaryQwenHParams& hp = model->hparams;
    // Needs checked hyper-parameters, so it follows their reading directly.
    publish_limits(*model);

    hp.n_vocab_pieces = static_cast<int32_t>(model->tok.n_tokens());
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    // Token ids index the rows of the embedding, so the tokenizer and the decoder must agree on
    // the count exactly. The end token is required too, while bos_id may stay negative.
    if (hp.n_vocab_pieces != hp.vocab_size)
        return load_fail("canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab_pieces,
                         hp.vocab_size);
    if (hp.eos_id < 0) return load_fail("canary_qwen: GGUF tokenizer has no eos_token_id");

    ORVEL_TRY(resolve_chat_tokens(model->tok, model->chat));
    ORVEL_TRY(build_static_prompt_segments(*model));
    ORVEL_TRY(load_frontend(loader, *model));

    // Declares the tensors in the context load_weights hands it and fills the slots of
    // model->weights, which the steps after loading then rework.
    const auto build = [&](ggml_context* ctx) { return build_canary_qwen_weights(ctx, hp, model->weights); };
    ORVEL_TRY(load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx,
                                        &model->weight_buf, model->backends));
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);
    // Host products are allowed only when a single backend is in use; build_encoder_graph also
    // asks that it runs on the host.
    model->weights.host_products = model->backends.backends.size() == 1;

    ORVEL_TRY(fuse_batch_norm(*model));
    ORVEL_TRY(promote_conv_pw_to_f32_on_cpu(*model));
    ORVEL_TRY(promote_linears_bf16_to_f32_on_cpu(*model));
    // Built after the promotions because gate and up are copied as pointers: taken earlier, they
    // would still name the BF16 tensors. The third member is the address of the block's gate_up
    // slot, so dec_blocks must not be resized while the entries are in use.
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(model->weights.dec_blocks.size());
    for (DecBlockSlots& b : model->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    if (!causal_lm::pack_gate_up(model->backends.primary, hp.dec_hidden, hp.dec_intermediate, entries, model->packed,
                                 kTag)) {
        model->packed.free();
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    // Microseconds spent in load, including the reworking of the weights.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    // new_session receives this as the family's part of the setup; it needs session.precision to
    // be set already, since the cache type is chosen from it.
    const auto setup = [model, params](CanaryQwenSession& session) {
        const auto* m = static_cast<CanaryQwenModel*>(model);
        // n_ctx is read only if the caller's struct_size says the structure is long enough to
        // contain it; otherwise it is 0.
        session.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
        session.enc_flash = false;
        session.dec_flash = true;
        // Comes after the defaults, encoder off and decoder on, so that the environment can
        // replace them.
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        const CanaryQwenHParams& hp = m->hparams;
        const ggml_type type = session.precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // The cache starts at 2048 positions whatever n_ctx is. With 28672 elements per position,
        // as for 4 heads of 128 over 28 layers, that is 112 MiB in F16 and twice as much in F32.
        if (!causal_lm::kv_init(session.kv, m->backends.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                    "layers) \xe2\x80\x94 out of memory.",
                    hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<CanaryQwenSession>(model, orvel::canary_qwen::arch, params, out, setup);
}

} // namespace orvel::canary_qwen
