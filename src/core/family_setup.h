// The steps a family's load and init_context share: the fixed part of the
// model header every file carries, the move onto the loaded plan's backend,
// host copies of small weight tables, and a session that needs nothing more
// than its parameters at creation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "orvel.h"

struct ggml_tensor;
struct gguf_context;

namespace orvel {

class Loader;
class Tokenizer;
struct BackendPlan;
struct MelConfig;

namespace load_common {

// The variant (the file's, else `default_variant`), the family's fixed
// capabilities (`apply_invariants`) under what the file says of its
// capabilities and languages, then the tokenizer. 0, or the first failing
// status.
orvel_status read_model_header(const Loader& loader, const char* default_variant,
                               void (*apply_invariants)(orvel_model&), orvel_model& model, Tokenizer& tok);

// Records the plan's primary backend, which the weights were loaded on, as
// the model's.
void adopt_primary_backend(orvel_model& model, const BackendPlan& plan);

// The file's own mel filterbank (num_mels x (n_fft / 2 + 1)) and window
// (win_length), when it carries them, into `mel`'s overrides. 0, or 3 when
// one is there but of the wrong type or size.
orvel_status read_mel_overrides(const gguf_context* meta, const char* path, int32_t num_mels, int32_t n_fft,
                                int32_t win_length, const char* tag, MelConfig& mel);

// A special token the family looks up by its piece.
struct TokenPiece {
    const char* piece;
    int32_t* id;
};

// Each piece's id in `tok`: 0, or 3 with "<tag>: <what> \"<piece>\" not in
// tokenizer" for the first one missing.
orvel_status find_pieces(const Tokenizer& tok, std::initializer_list<TokenPiece> pieces, const char* tag,
                         const char* what);

// The chat-template markers of the ChatML prompts the Qwen-based LLMs read.
struct ChatMlTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// find_pieces() of every ChatML marker ("\u010a" is the BPE piece of the
// newline), reported as a missing "chat-template piece".
orvel_status find_chatml_tokens(const Tokenizer& tok, ChatMlTokens& chat, const char* tag);

// A host copy of an F32 tensor in a backend buffer.
std::vector<float> read_backend_f32(const ggml_tensor* t);

// init_context of a family whose session needs more than its parameters at
// creation: a `Session` of `model` (which must be of `arch`) with the
// parameters' thread count and precision, then `setup(session)` before it is
// handed out. A status other than 0 from setup frees the session and is
// returned, *out untouched.
template <class Session, class Setup>
orvel_status new_session(orvel_model* model, const Arch& arch, const orvel_session_params* params,
                         orvel_session** out, Setup&& setup) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<Session>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    const orvel_status st = setup(*session);
    if (st != ORVEL_STATUS_OK) return st;
    *out = session.release();
    return ORVEL_STATUS_OK;
}

// init_context of a family whose session holds nothing but what its first
// run makes.
template <class Session>
orvel_status new_session(orvel_model* model, const Arch& arch, const orvel_session_params* params,
                         orvel_session** out) {
    return new_session<Session>(model, arch, params, out, [](Session&) { return ORVEL_STATUS_OK; });
}

} // namespace load_common

} // namespace orvel
