/*
 * Gathers the steps that model loading shares: filling a model's header fields and tokenizer,
 * recording its backend, resolving special tokens to ids and reading small tables into host
 * memory. Steps that can fail return a status and stop at the first failure, so outputs may be
 * partly filled by then. The ChatML lookup is a fixed list passed to the general piece lookup.
 */
#include "core/family_setup.h"

#include <string>

#include "core/backends.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/weights.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"

namespace orvel {

orvel_status load_common::read_model_header(const Loader& loader, const char* default_variant,
                                            void (*apply_invariants)(orvel_model&), orvel_model& model,
                                            Tokenizer& tok) {
    model.variant = loader.variant.empty() ? std::string(default_variant) : loader.variant;
    model.backend_name.clear();

    // Runs before the capability and language reads so that what the file says lands on top of the
    // family's defaults. The language list is cleared in between, so nothing the callback put
    // there survives.
    apply_invariants(model);
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model.caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, model);
    if (st == ORVEL_STATUS_OK) st = tok.load(meta);
    return st;
}

void load_common::adopt_primary_backend(orvel_model& model, const BackendPlan& plan) {
    model.primary_backend = plan.primary;
    model.backend_name = ggml_backend_name(plan.primary);
}

orvel_status load_common::find_chatml_tokens(const Tokenizer& tok, ChatMlTokens& chat, const char* tag) {
    return find_pieces(tok,
                       {{"<|im_start|>", &chat.im_start},
                        {"<|im_end|>", &chat.im_end},
                        {"\xC4\x8A", &chat.newline},
                        {"system", &chat.system},
                        {"user", &chat.user},
                        {"assistant", &chat.assistant}},
                       tag, "chat-template piece");
}

std::vector<float> load_common::read_backend_f32(const ggml_tensor* t) {
    // The buffer is sized as one float per element and the type is not checked, so the tensor must
    // be F32.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

orvel_status load_common::read_mel_overrides(const gguf_context* meta, const char* path, int32_t num_mels,
                                             int32_t n_fft, int32_t win_length, const char* tag, MelConfig& mel) {
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 400 gives 201, so 80 mels need
    // 16080 floats.
    const size_t n_bins = static_cast<size_t>(n_fft) / 2 + 1;
    uint32_t r = load_common::read_f32_tensor_checked(meta, path, "frontend.mel_filterbank",
                                                      static_cast<size_t>(num_mels) * n_bins, tag,
                                                      mel.filterbank_override);
    // Results 0 and 1 both let loading go on; any other becomes a load error.
    if (r != 0 && r != 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    r = load_common::read_f32_tensor_checked(meta, path, "frontend.window", static_cast<size_t>(win_length), tag,
                                             mel.window_override);
    if (r != 0 && r != 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    return ORVEL_STATUS_OK;
}

orvel_status load_common::find_pieces(const Tokenizer& tok, std::initializer_list<TokenPiece> pieces, const char* tag,
                                      const char* what) {
    for (const TokenPiece& p : pieces) {
        *p.id = tok.find(p.piece);
        // Ids found before the missing piece have already been stored, and the missing one is left
        // negative.
        if (*p.id < 0) return load_fail("%s: %s \"%s\" not in tokenizer", tag, what, p.piece);
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel
