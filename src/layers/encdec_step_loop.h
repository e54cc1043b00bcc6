// Greedy decoding of a batch of utterances through an encoder-decoder model's
// step graph, all rows in lock-step: one shared decoder position per step,
// first through a common prompt, then through each row's own greedy tokens.
// The family builds the step graph; this loop owns the host buffers, grows the
// graph's self-attention length by doubling and stops rows at end-of-stream.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orvel.h"

struct orvel_session;

namespace orvel {

// Tensors of the family's step graph, for B rows and a self-attention length
// kv_len. Every input is uploaded whole before each computation.
struct EncDecStepIO {
    ggml_tensor* tok = nullptr;    // I32 [B] input: the token fed to each row
    ggml_tensor* pos = nullptr;    // I32 [B] input: each row's position
    ggml_tensor* pos64 = nullptr;  // I64 [B] input: the same positions, as cache row indices
    ggml_tensor* mask = nullptr;   // F16 input: B rows of kv_len entries, kv_len fastest
    ggml_tensor* argmax = nullptr; // I32 [B] output: each row's greedy token
    ggml_cgraph* graph = nullptr;  // computed with the caller's scheduler
};

// Builds and allocates the step graph for a self-attention length of kv_len
// and fills the record; false when it cannot.
using EncDecStepFn = std::function<bool(int32_t kv_len, EncDecStepIO& io)>;

// Feeds the first n_prompt prompt tokens to every row (positions 0 ..
// n_prompt - 1), then each unfinished row's last token; finished rows keep
// being fed eos. A row finishes at eos, which is not stored; the others'
// tokens are appended to tokens[r]. Rows stop after max_new tokens (eos
// counted) or when the position reaches kv_max. Inactive rows are finished
// from the start. The self-attention length starts at kv_init (kv_max when
// larger) and doubles, capped at kv_max, whenever the position reaches it.
//
// Returns 0; 1 (logged) for arguments no step could run with; 4 when the
// first graph cannot be built, a step record does not match the transfers or
// a computation fails; 7 (logged) when a larger graph cannot be built; 13 on
// abort (aborted flag set). Tokens stay in the lists on every outcome; steps
// and truncated (resized to B: active and not finished) are written on
// success only.
orvel_status run_batched_encdec_step_loop(orvel_session* session, ggml_backend_sched_t sched,
                                          const EncDecStepFn& step, const std::vector<int32_t>& prompt,
                                          int32_t n_prompt, int32_t kv_init, int32_t max_new, int32_t kv_max,
                                          int32_t eos, int32_t B, const std::vector<uint8_t>& active,
                                          std::vector<std::vector<int32_t>>& tokens, int32_t* steps = nullptr,
                                          std::vector<uint8_t>* truncated = nullptr);

} // namespace orvel
