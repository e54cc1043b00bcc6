// The steps every audio-LLM family's greedy decode run takes after its
// encoder: checking that the prompt leaves room for output, sizing and
// reusing the KV cache, the prompt pass's position and mask inputs, the first
// token from the prompt pass's logits, the one-token step loop, and closing
// the output at end-of-stream or at the cap. The family keeps its graphs,
// prompt and result; these know only caches, schedulers and token ids.
//
// Messages start with the caller's tag ("qwen3_asr run", ...) and are logged
// once, here, where the status is decided.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "core/model.h"
#include "layers/causal_lm.h"
#include "orvel.h"

namespace orvel::lm_run {

// Host argmax with ggml's rule: of equal maxima the last wins. 0 for fewer
// than two values.
int32_t argmax_last(const float* v, int64_t n);

// The decoder context a session may use: its own request when it asks for
// less than the model's positions, else the model's.
int32_t session_context(int32_t session_n_ctx, int32_t model_positions);

// The smallest of 1024, 2048, ... that holds `need` positions.
int32_t cache_rows_for(int64_t need);

// The rows of each sequence a batched step attends: the longest prompt and
// every token the loop may still write (max_new, or the session's cap when it
// is lower and set), in whole blocks of 256 as a single run's cache is, and
// at most the cache's rows. A batched cache is kept at its size for the next
// batch; attending all of it would read rows no token can reach.
int32_t step_rows(int64_t prompt_max, int32_t max_new, int32_t session_cap, int32_t cache_rows);

// F32 for ORVEL_PRECISION_F32, F16 otherwise.
ggml_type cache_type(int32_t precision);

// 17 with the "input too long" message when audio_rows + prompt_tokens +
// max_new exceeds n_ctx, else 0. Families call it as soon as the audio rows
// are known, before the encoder spends anything on the input.
orvel_status check_room(const char* tag, int64_t audio_rows, int64_t prompt_tokens, int32_t max_new, int32_t n_ctx);

// 4 when an id lies outside [0, vocab): it would reach ggml_get_rows, whose
// CPU kernel asserts the index.
orvel_status check_ids(const char* tag, const std::vector<int32_t>& ids, int32_t vocab);

// The cache's geometry apart from its rows.
struct CacheShape {
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t n_layer = 0;
    ggml_type type = GGML_TYPE_F16;
};

// A single-sequence cache of at least `rows` rows: the session's own, zeroed,
// when it holds that many of the same type, else a new one (a cache only
// grows). 7 with a message when it cannot be allocated.
orvel_status ensure_cache(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t rows, const CacheShape& shape,
                          const char* tag);
// A cache of n_seq sequences of exactly `rows` rows each: kept, zeroed, only
// at the same geometry. 7 with a message when it cannot be allocated.
orvel_status ensure_cache_batched(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t rows, int32_t n_seq,
                                  const CacheShape& shape, const char* tag);

// Resets the scheduler and allocates `graph` on it: 7 with a message naming
// `what` ("prefill", "step", ...), the compute buffer asked for and, when
// audio_s >= 0, the audio's length, when it does not fit.
orvel_status alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, const char* what,
                         double audio_s = -1.0);
// Sets the scheduler's threads and computes `graph`: 4 with a message on failure.
orvel_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n_threads, const char* tag,
                           const char* what);

// The prompt pass's shared inputs: positions 0 .. T-1 (I32 [T]) and the causal
// mask (F16 [T, T], row i open on columns 0 .. i). Either may be null.
void set_prompt_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t T);

// The first token: the logits tensor read back (its first row of `n_vocab`
// values, or all of it when n_vocab is 0) and argmax_last over it.
int32_t first_token(const ggml_tensor* logits, int64_t n_vocab = 0);

// A one-token step graph's handles: I32 [1] token and position, I64 [1] cache
// row, F16 [n_kv] mask, I32 [1] argmax computed in the graph.
struct StepIO {
    ggml_tensor* token = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* row = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0; // cache rows the graph attends over (the mask's length)
};

struct StepOpts {
    int32_t start = 0;       // position of the first fed token: the prompt length
    int32_t eos = -1;
    int32_t max_new = 0;     // tokens `tokens` may hold, the prompt pass's first included
    bool poll_abort = false; // ask the session's abort callback before every step (13)
};

// Greedy steps: feeds tokens.back() at opts.start, appends the graph's argmax,
// and goes on while the last token is not eos, the next position lies inside
// io.n_kv and `tokens` holds fewer than max_new. The graph must be allocated
// on `sched`. kv.n_past (and n_past_aux) follow the fed positions. 0, 4 (bad
// handles or failed compute) or 13 (aborted; tokens so far kept). `steps`
// receives the number of computations when set.
orvel_status step_loop(orvel_session* session, ggml_backend_sched_t sched, const StepIO& io, const StepOpts& opts,
                       std::vector<int32_t>& tokens, causal_lm::KvCache& kv, int32_t* steps = nullptr);

// The output's close: a closing eos is dropped and false returned; without
// one the output stopped at the cap (or the context): a warning naming the
// count, and true (truncated).
bool close_output(std::vector<int32_t>& tokens, int32_t eos, const char* tag);

// True, with the session marked aborted, when its abort callback says stop.
bool poll_abort(orvel_session& s);

// A batch entry that holds only a status.
orvel_session::ResultSet empty_result(orvel_status status);

// The family's offline run over each utterance from a clean slate (a
// truncation or abort flag of one says nothing about the next), one result
// set per utterance: a truncated one keeps its text. The abort callback is
// asked before each utterance; an aborted utterance ends the batch with 13.
using RunFn = orvel_status (*)(orvel_session*, const float*, int, const orvel_run_params*);
orvel_status run_per_utterance(orvel_session& s, RunFn run, const float* const* samples, const int* n_samples, int n,
                               const orvel_run_params* params);

// A segment's end in milliseconds: n samples at `sample_rate`, in 64 bits.
int64_t segment_end_ms(int64_t n_samples, int32_t sample_rate);

} // namespace orvel::lm_run
