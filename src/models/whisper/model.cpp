/*
 * Turns an opened GGUF file into a ready Whisper model and manages the device memory a session
 * decodes with. Loading goes in a fixed order: hyper-parameters, tokenizer, the two front-end
 * tables, weights, capabilities, then the language tables, because later steps read what earlier
 * ones stored in the model. A session's encoder output and its key-value cache are each a ggml
 * context holding tensor headers plus one backend buffer holding the data, and the two are
 * released together. Their init functions free the old pair before building a new one, so one
 * object serves windows of different sizes.
 */
#include "models/whisper/model.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "layers/host_ops.h"
#include "gguf.h"

namespace orvel::whisper {

namespace {

constexpr const char* kTag = "whisper";

// Copies the file's front-end values into the shared front-end's configuration. The normalisation
// is fixed here, whatever string the file holds; install_mel_from_buffers is the place that
// refuses an unknown one.
MelConfig make_mel_config(const WhisperHParams& hp) {
    MelConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.n_mels = hp.fe_num_mels;
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = hp.fe_pre_emphasis;
    c.f_min = hp.fe_f_min;
    c.f_max = hp.fe_f_max;
    c.pad_mode = hp.fe_pad_mode;
    c.window = hp.fe_window;
    c.normalize = "per_utterance";
    c.global_log_mel_max = 1.5f;
    c.log_floor = 0.0f;
    return c;
}

// Folds the helper's result code into a status: 0 and 1 pass, the rest become a load error. OK
// therefore does not prove that the table was present.
orvel_status read_table(const gguf_context* g, const std::string& path, const char* name, size_t count,
                        std::vector<float>& out) {
    const uint32_t r = load_common::read_f32_tensor_checked(g, path.c_str(), name, count, kTag, out);
    if (r == 0 || r == 1) return ORVEL_STATUS_OK; // an absent table is refused at weight binding
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

// Step 11 of the load: the language list, and each language's token when
// the model detects languages. The token must also be a row of the token
// table, or detection would read outside the logits.
orvel_status build_language_tables(WhisperModel& m) {
    m.language_codes.clear();
    m.language_token_ids.clear();
    for (int32_t i = 0; i < m.caps.n_languages; ++i) {
        const char* code = m.caps.languages != nullptr ? m.caps.languages[i] : nullptr;
        // An empty entry is skipped before either list grows, so it cannot shift one list against
        // the other.
        if (code == nullptr || *code == '\0') continue;
        m.language_codes.emplace_back(code);
        // Without language detection the id list stays empty while the codes are still stored, so
        // a reader that pairs the two must check both lengths.
        if (!m.caps.lang_detect) continue;
        // Language tokens are spelled with the code between the markers: "en" becomes "<|en|>".
        const std::string piece = std::string("<|") + code + "|>";
        const int32_t id = m.tok.find(piece);
        if (id < 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                    piece.c_str());
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (id >= m.hparams.vocab_size) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "whisper: language token '%s' (id %d) is outside stt.whisper.decoder.vocab_size = %d",
                    piece.c_str(), id, m.hparams.vocab_size);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // Reached only after both checks, so entry i here belongs to entry i of language_codes.
        // The language lookup and the detection in run.cpp pair the lists by that index.
        m.language_token_ids.push_back(id);
    }
    return ORVEL_STATUS_OK;
}

// Runs the load steps and returns at the first failure with `m` partly filled. whisper_load then
// destroys the model, and its destructor frees whatever was already allocated.
orvel_status load_inner(Loader& loader, const orvel_model_load_params* params, WhisperModel& m) {
    orvel_status st = read_whisper_hparams(loader.gguf, m.hparams);
    if (st != ORVEL_STATUS_OK) return st;
    const WhisperHParams& hp = m.hparams;

    st = m.tok.load(loader.gguf);
    if (st != ORVEL_STATUS_OK) return st;
    // Whisper text is always split the GPT-2 way, whatever the file names.
    if (m.tok.pre != "gpt2") m.tok.pre = "gpt2";
    // The batched decoder feeds the end-of-text id to finished rows.
    st = check_kv_range(kTag, "tokenizer.ggml.eos_token_id", eot_id(m), 0, hp.vocab_size - 1);
    if (st != ORVEL_STATUS_OK) return st;

    // The configuration is checked before its sizes reach the table reads
    // or the front-end's constructor (which throws on what it refuses).
    // The band is never used: the filterbank always comes from the file.
    MelConfig sizes = make_mel_config(hp);
    // This copy has no tables yet, so a fixed band stands in for the file's own during the check.
    // `sizes` is then dropped; install_mel_from_buffers builds its configuration afresh from `hp`.
    sizes.f_min = 0.0f;
    sizes.f_max = 1.0f;
    st = MelFrontend::validate(sizes, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    std::vector<float> filterbank, window;
    // A real-input transform of n_fft points has n_fft / 2 + 1 distinct bins: 400 gives 201, so a
    // filterbank of 80 mels must hold 80 * 201 = 16080 values.
    const size_t bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
    st = read_table(loader.gguf, loader.path, "frontend.mel_filterbank", static_cast<size_t>(hp.fe_num_mels) * bins,
                    filterbank);
    if (st == ORVEL_STATUS_OK)
        st = read_table(loader.gguf, loader.path, "frontend.window", static_cast<size_t>(hp.fe_n_fft), window);
    if (st != ORVEL_STATUS_OK) return st;
    st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m.mel);
    if (st != ORVEL_STATUS_OK) return st;

    const auto build = [&](ggml_context* ctx) { return build_whisper_weights(ctx, hp, m.weights); };
    // The context and the buffer are stored straight into the model, so its destructor frees them
    // even when a later step refuses the file.
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &m.weights_ctx, &m.weights_buffer,
                                   m.backends);
    if (st != ORVEL_STATUS_OK) return st;
    m.backend_name = ggml_backend_name(m.backends.primary);
    m.primary_backend = m.backends.primary;
    // Needs a plan with exactly one backend that runs on the host; a second backend could be given
    // part of a graph, where host kernels would not apply.
    m.weights.host_kernels = m.backends.backends.size() == 1 && host_ops::runs_on_host(m.backend_name.c_str());

    // The family's values go in before the file's capability keys are read, so a key that sets the
    // same field wins.
    apply_family_invariants(m);
    // Starting from an empty list means build_language_tables loops zero times unless the file
    // supplies languages.
    m.caps.n_languages = 0;
    m.caps.languages = nullptr;
    st = read_capability_kv(loader.gguf, m.caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(loader.gguf, m);
    if (st != ORVEL_STATUS_OK) return st;
    return build_language_tables(m);
}

} // namespace

WhisperModel::WhisperModel() { arch = &orvel::whisper::arch; }

// The weights go before the backends, because a buffer must not outlive the backend it was
// allocated on. primary_backend is just a copy of a handle held by `backends`, so it is cleared
// and not freed.
WhisperModel::~WhisperModel() {
    load_common::free_ctx_and_buffer(weights_ctx, weights_buffer);
    backends.release();
    primary_backend = nullptr;
    mel.reset();
}

int32_t eot_id(const WhisperModel& m) { return m.tok.eos_id >= 0 ? m.tok.eos_id : kDefaultEot; }

int32_t prev_sot_id(const WhisperModel& m) {
    if (m.hparams.prev_sot_token_id >= 0) return m.hparams.prev_sot_token_id;
    const int32_t id = m.tok.find("<|startofprev|>");
    return id >= 0 && id < m.hparams.vocab_size ? id : -1;
}

// The capability fields are overwritten, but the feature bits are added with OR, so bits set
// before the call survive.
void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = true;
    model.caps.translate = true;
    model.caps.max_timestamp_kind = ORVEL_TIMESTAMPS_SEGMENT;
    model.features |= (1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 3);
}

orvel_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                      std::vector<float> window, std::optional<MelFrontend>& mel) {
    if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    MelConfig cfg = make_mel_config(hp);
    // The tables arrive by value and are moved on, so a caller that moved them in has lost them
    // even if validation fails below.
    cfg.filterbank_override = std::move(filterbank);
    cfg.window_override = std::move(window);
    // Validation must come before emplace, since the constructor throws on what it refuses, and
    // before reset, so that a refusal keeps the old front-end.
    const orvel_status st = MelFrontend::validate(cfg, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    mel.reset();
    mel.emplace(cfg);
    return ORVEL_STATUS_OK;
}

// The model is owned by a unique_ptr until every step has passed. On failure *out is left as it
// was and the partial model is destroyed here.
orvel_status whisper_load(Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    auto m = std::make_unique<WhisperModel>();
    m->variant = loader.variant.empty() ? std::string("whisper") : loader.variant;
    m->backend_name.clear();
    const orvel_status st = load_inner(loader, params, *m);
    if (st != ORVEL_STATUS_OK) return st;
    m->load_us = ggml_time_us() - t0;
    *out = m.release();
    return ORVEL_STATUS_OK;
}

// ---- sessions -------------------------------------------------------------------

WhisperSession::~WhisperSession() {
    // The cache and the encoder output live on the session's primary backend, so their buffers
    // must be freed before sched_backends is released.
    kv.free();
    enc_out.free();
    sched_backends.release();
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    compute_ctx_size = 0;
}

orvel_status whisper_init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    const auto setup = [](WhisperSession& s) {
        // Flash attention starts enabled for both halves of the model, then the environment can
        // override either flag.
        s.enc_flash = true;
        s.dec_flash = true;
        flash::apply_env_overrides(s.enc_flash, s.dec_flash);
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<WhisperSession>(model, orvel::whisper::arch, params, out, setup);
}

// ---- device state ----------------------------------------------------------------

void WhisperEncOut::free() {
    load_common::free_ctx_and_buffer(ctx, buffer);
    // The tensor pointed into the freed context, so it is cleared with it; zero sizes mark the
    // object as empty.
    tensor = nullptr;
    n_state = 0;
    n_ctx = 0;
}

bool enc_out_init(WhisperEncOut& eo, ggml_backend_t backend, int n_state, int n_ctx) {
    // Freed before the arguments are checked, so a refused call leaves `eo` empty too and not
    // holding the old tensor.
    eo.free();
    if (backend == nullptr || n_state < 1 || n_ctx < 1) return false;
    ggml_init_params ip{};
    // Room for one tensor header and some slack. With no_alloc the data stays out of the context;
    // the backend buffer allocated below provides it.
    ip.mem_size = ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    eo.ctx = ggml_init(ip);
    if (eo.ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    eo.tensor = ggml_new_tensor_2d(eo.ctx, GGML_TYPE_F32, n_state, n_ctx);
    ggml_set_name(eo.tensor, "enc_out");
    eo.buffer = ggml_backend_alloc_ctx_tensors(eo.ctx, backend);
    if (eo.buffer == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper enc_out: buffer alloc failed");
        eo.free();
        return false;
    }
    // The sizes are filled in last, so they are nonzero only when the tensor has memory behind it.
    eo.n_state = n_state;
    eo.n_ctx = n_ctx;
    return true;
}

int kv_pad_self_attn(BackendKind kind, bool flash) { return kind == BackendKind::Metal && flash ? 32 : 1; }

// Integer round-up: 1500 + 255 = 1755, divided by 256 is 6, times 256 is 1536. An exact multiple
// such as 1536 stays as it is.
int64_t cross_alloc_rows(int n_cross) { return (static_cast<int64_t>(n_cross) + 255) / 256 * 256; }

void WhisperKvCache::free() {
    load_common::free_ctx_and_buffer(ctx, buffer);
    // All four tensors pointed into the freed context. The counters return to their initial
    // values, so the next init starts from a blank cache.
    k_self = v_self = k_cross = v_cross = nullptr;
    n_ctx = 0;
    n_batch = 1;
    n_used = 0;
    head = 0;
    n_cross = 0;
    n_cross_alloc = 0;
    cross_valid = false;
}

namespace {

// Sizes in 64 bits: a large model's batched cross cache passes 2^31 elements.
bool kv_alloc(WhisperKvCache& kv, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, ggml_type type,
              bool batched) {
    const char* who = batched ? "whisper kv_cache(batched)" : "whisper kv_cache";
    ggml_init_params ip{};
    // Headers for the four tensors plus slack; their data comes from the one backend buffer
    // allocated below.
    ip.mem_size = 4 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    kv.ctx = ggml_init(ip);
    if (kv.ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    kv.k_self = ggml_new_tensor_1d(kv.ctx, type, self_elems);
    kv.v_self = ggml_new_tensor_1d(kv.ctx, type, self_elems);
    kv.k_cross = ggml_new_tensor_1d(kv.ctx, type, cross_elems);
    kv.v_cross = ggml_new_tensor_1d(kv.ctx, type, cross_elems);
    ggml_set_name(kv.k_self, batched ? "kv_self_k_b" : "kv_self_k");
    ggml_set_name(kv.v_self, batched ? "kv_self_v_b" : "kv_self_v");
    ggml_set_name(kv.k_cross, batched ? "kv_cross_k_b" : "kv_cross_k");
    ggml_set_name(kv.v_cross, batched ? "kv_cross_v_b" : "kv_cross_v");
    kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
    if (kv.buffer == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: buffer alloc failed", who);
        kv.free();
        return false;
    }
    // A step graph spans cache rows that no token has written yet. They are masked out, and zeros
    // keep a stray NaN in them from spreading through the sums.
    ggml_backend_buffer_clear(kv.buffer, 0);
    return true;
}

} // namespace

// The type and size checks come before the free, so a refused call keeps the existing cache, while
// a failed allocation leaves it empty.
bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)",
                static_cast<int>(type));
        return false;
    }
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d_model < 1 || n_layers < 1) return false;
    kv.free();
    const int64_t n_cross_alloc = cross_alloc_rows(n_cross);
    // Elements that one context position takes over all layers: 32 layers of width 1280 make
    // 40960, and 448 positions then need 18350080 elements each for keys and values.
    const int64_t rows = static_cast<int64_t>(n_layers) * d_model;
    if (!kv_alloc(kv, backend, rows * n_ctx, rows * n_cross_alloc, type, false)) return false;
    kv.n_ctx = n_ctx;
    kv.n_batch = 1;
    kv.n_used = 0;
    kv.head = 0;
    // n_cross keeps the true encoder length, which prepare_cache compares when it decides on
    // reuse; n_cross_alloc keeps the rounded number of rows reserved.
    kv.n_cross = n_cross;
    kv.n_cross_alloc = static_cast<int32_t>(n_cross_alloc);
    kv.cross_valid = false;
    return true;
}

bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, ggml_type type) {
    // A batch of one or less becomes a single cache, whose cross rows are rounded up to 256. The
    // batched layout below reserves exactly n_cross rows.
    if (n_batch <= 1) return kv_cache_init(kv, backend, n_ctx, n_cross, d_model, n_layers, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d_model < 1 || n_layers < 1) return false;
    kv.free();
    // The batch size scales both parts. With 32 layers, width 1280 and 1500 cross rows, one batch
    // row takes 61440000 elements, so 35 of them already pass 2^31.
    const int64_t rows = static_cast<int64_t>(n_layers) * d_model * n_batch;
    if (!kv_alloc(kv, backend, rows * n_ctx, rows * n_cross, type, true)) return false;
    kv.n_ctx = n_ctx;
    kv.n_batch = n_batch;
    kv.n_used = 0;
    kv.head = 0;
    kv.n_cross = n_cross;
    kv.n_cross_alloc = n_cross;
    kv.cross_valid = false;
    return true;
}

// In automatic mode the cache follows the first decoder block's self-attention query weight: F32
// weights get an F32 cache. Any other type, or a model without decoder blocks, gets F16.
ggml_type kv_cache_type(int32_t precision, const WhisperModel& m) {
    if (precision == ORVEL_PRECISION_F32) return GGML_TYPE_F32;
    if (precision == ORVEL_PRECISION_F16) return GGML_TYPE_F16;
    const auto& blocks = m.weights.dec_blocks;
    if (!blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32)
        return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

} // namespace orvel::whisper
