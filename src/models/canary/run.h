// Canary's offline run and batch run, and the pieces the batch run shares
// with the offline one. The runs are written once for every conformer
// encoder-decoder family: a RunStyle holds what a family does differently
// (its prompt, messages, dumps and how decoding ends).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/canary/decoder.h"
#include "models/canary/encoder.h"
#include "models/canary/model.h"
#include "orvel.h"

namespace orvel::canary {

struct RunStyle {
    const char* run_tag;    // "canary run"
    const char* batch_tag;  // "canary run_batch"
    const char* encode_tag; // "canary encode_one_to_host"
    const GraphStyle* graphs;
    const char* kv_type_note; // see kv_cache_init_tagged
    // The texts of the messages that differ between the families (each
    // follows the tag and a colon).
    const char* no_frontend;
    const char* encoder_ctx_oom;     // the offline run's encoder context
    const char* batch_encode_ctx_oom; // the batch run's encoder context
    const char* encoder_compute;     // followed by " (%d)"
    const char* cross_ctx_oom;
    const char* cross_alloc_oom;
    const char* prompt_ctx_oom;
    const char* prompt_alloc_oom;
    const char* step_ctx_oom;
    // The cache allocation messages name the sizes asked for.
    bool kv_sizes_in_messages;
    // Every decoded token goes into the text, control tokens included.
    bool keep_special_tokens;
    // Decoding that meets the end of the cache warns once, at once, that the
    // output is truncated; a failed step names its status and position.
    bool terse_decode_end;
    // The prompt of a run's parameters; `log` names the caller in messages,
    // or null for none.
    orvel_status (*prompt)(const EncDecModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                           const char* log);
    // The encoder and prompt-pass tensors a run dumps (when dumping).
    void (*dump_encoder)(const EncoderGraph& eg, const EncDecHParams& hp);
    void (*dump_decoder)(const DecoderGraph& dg, const EncDecHParams& hp);
};

extern const RunStyle kCanaryRun;

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

// The two runs of a family: `hp` is the model's record of the geometry.
orvel_status run_offline(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp, const float* samples,
                         int n_samples, const orvel_run_params* params, const RunStyle& style);
orvel_status run_batch_all(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp,
                           const float* const* samples, const int* n_samples, int n, const orvel_run_params* params,
                           const RunStyle& style);

// True, and the session marked aborted, when its abort callback asks to stop.
bool poll_abort(orvel_session& s);

// A fresh context in the session for the next graph: `mib` MiB, or more when
// a graph of `nodes` nodes needs it (deep models), plus extra_bytes. False
// when it cannot be allocated.
bool new_compute_ctx(EncDecSession& s, size_t mib, size_t nodes, size_t extra_bytes = 0);

// One utterance's encoder output copied to the host as T_enc rows of the
// decoder width; encode_us accumulates the computation time.
orvel_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel,
                                int32_t n_mel_frames, std::vector<float>& out, int32_t& T_enc, int64_t& encode_us);
orvel_status encode_to_host(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp,
                            const std::vector<float>& mel, int32_t n_mel_frames, std::vector<float>& out,
                            int32_t& T_enc, int64_t& encode_us, const RunStyle& style);

// The prompt of a run's parameters: languages checked, pair checked, format
// applied. 10 (unknown language, refused pair), 11 (translation the model
// cannot do) or 1 (no prompt); `log` names the caller in messages, or null
// for none.
orvel_status make_run_prompt(const CanaryModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                             const char* log);

// The text of decoded ids: control tokens dropped unless kept, one leading
// space removed.
std::string tokens_to_text(const EncDecModel& m, const std::vector<int32_t>& ids, bool keep_special);

namespace testing {
// Makes the k-th decoding step after the prompt pass (1-based) fail its
// computation, in every later run until reset with 0. Tests only.
void set_decode_step_fault(int32_t k);
} // namespace testing

} // namespace orvel::canary
