/*
 * Carries a greedy decode from a checked prompt to a closed token list, around graphs the caller
 * builds. A run checks its lengths and ids, gets a zeroed cache, allocates and computes the prompt
 * graph, takes the first token from its logits, then passes the token list through the step loop
 * and closes it at eos. The caller owns the cache, scheduler and token list; nothing is kept here
 * between calls. Input tensors can be written only after alloc_graph has given them memory, and
 * must be written before compute_graph.
 */
#include "layers/lm_run.h"

#include <algorithm>
#include <cmath>

#include "core/compute_alloc.h"
#include "core/log.h"
#include "core/model.h"
#include "layers/threads.h"

namespace orvel::lm_run {

// The >= moves the pick to the later of two equal values: {1, 3, 3} gives 2, where > would give 1.
int32_t argmax_last(const float* v, int64_t n) {
    if (v == nullptr || n < 2) return 0;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (v[i] >= v[best]) best = i;
    return static_cast<int32_t>(best);
}

// Zero, a negative value or a request at or above the model's positions all yield the model's
// limit, so a session can narrow the context but not widen it.
int32_t session_context(int32_t session_n_ctx, int32_t model_positions) {
    return session_n_ctx > 0 && session_n_ctx < model_positions ? session_n_ctx : model_positions;
}

// Doubling runs in 64 bits: a need of 1500 goes from 1024 to 2048. The result stops at 2^30, the
// largest power of two an int32_t holds.
int32_t cache_rows_for(int64_t need) {
    int64_t k = 1024;
    while (k < need) k *= 2;
    return static_cast<int32_t>(std::min<int64_t>(k, INT32_MAX / 2 + 1));
}

int32_t step_rows(int64_t prompt_max, int32_t max_new, int32_t session_cap, int32_t cache_rows) {
    // A session cap of 0 or less means no cap. With prompt_max 300, max_new 448 and a cap of 100,
    // need is 400 and rows 512; without the cap they would be 748 and 768.
    const int64_t cap = session_cap > 0 ? std::min(max_new, session_cap) : max_new;
    const int64_t need = std::max<int64_t>(prompt_max, 0) + std::max<int64_t>(cap, 0);
    // Adding 255 before dividing rounds up: 256 stays 256 and 257 becomes 512. The outer max keeps
    // one block even when need is 0.
    const int64_t rows = std::max<int64_t>((need + 255) / 256 * 256, 256);
    return static_cast<int32_t>(std::min<int64_t>(rows, cache_rows));
}

ggml_type cache_type(int32_t precision) {
    return precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

orvel_status check_room(const char* tag, int64_t audio_rows, int64_t prompt_tokens, int32_t max_new, int32_t n_ctx) {
    // The whole generation budget is reserved up front, even if eos would come early. An exact fit
    // passes: 1000 audio rows, 48 prompt tokens and 400 new ones fit a context of 1448.
    const int64_t need = audio_rows + prompt_tokens + max_new;
    if (need <= n_ctx) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR,
            "%s: input too long \xe2\x80\x94 %lld audio + %lld prompt tokens leave no room for output within the "
            "%d-token context (need %lld). Shorten the audio (see orvel_capabilities.max_audio_ms) or split it into "
            "segments.",
            tag, static_cast<long long>(audio_rows), static_cast<long long>(prompt_tokens), n_ctx,
            static_cast<long long>(need));
    return ORVEL_STATUS_AUDIO_TOO_LONG;
}

orvel_status check_ids(const char* tag, const std::vector<int32_t>& ids, int32_t vocab) {
    for (int32_t id : ids) {
        if (id < 0 || id >= vocab) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: prompt token %d is outside the vocabulary of %d", tag, id, vocab);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return ORVEL_STATUS_OK;
}

namespace {

// Clears the contents but keeps the allocation. Both position counters go back to 0 with it, so
// the next run starts at the first row with nothing left of the previous one.
void zero_cache(causal_lm::KvCache& kv) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = 0;
    kv.n_past_aux = 0;
}

} // namespace

orvel_status ensure_cache(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t rows, const CacheShape& shape,
                          const char* tag) {
    // A larger cache will do: one of 2048 rows serves a request for 1024. Head and layer counts
    // are not compared, so a cache must stay with one model's geometry.
    if (kv.k != nullptr && kv.n_batch <= 1 && kv.n_ctx >= rows && kv.k->type == shape.type) {
        zero_cache(kv);
        return ORVEL_STATUS_OK;
    }
    // The old buffer goes first, so the old and new caches need not fit in memory together.
    kv.free();
    if (causal_lm::kv_init(kv, backend, rows, shape.n_head_kv, shape.head_dim, shape.n_layer, shape.type))
        return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR,
            "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) \xe2\x80\x94 out of "
            "memory. Lower orvel_session_params.n_ctx or shorten the audio.",
            tag, rows, shape.n_head_kv, shape.head_dim, shape.n_layer);
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

orvel_status ensure_cache_batched(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t rows, int32_t n_seq,
                                  const CacheShape& shape, const char* tag) {
    // Rows must match exactly here, unlike in ensure_cache: asking for 1024 of a 2048-row cache
    // rebuilds it, as does a different number of sequences.
    if (kv.k != nullptr && kv.n_batch == n_seq && kv.n_ctx == rows && kv.k->type == shape.type) {
        zero_cache(kv);
        return ORVEL_STATUS_OK;
    }
    kv.free();
    if (causal_lm::kv_init_batched(kv, backend, rows, shape.n_head_kv, shape.head_dim, shape.n_layer, n_seq,
                                   shape.type))
        return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR,
            "%s: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xe2\x80\x94 out of memory. Lower "
            "orvel_session_params.n_ctx or the batch size.",
            tag, rows, n_seq);
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

orvel_status alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, const char* what,
                         double audio_s) {
    return alloc_compute_graph(sched, graph, tag, audio_s, what,
                               "Lower orvel_session_params.n_ctx or shorten the audio.");
}

orvel_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n_threads, const char* tag,
                           const char* what) {
    // Applied before each compute, so a count left on the scheduler by an earlier call does not
    // carry over.
    configure_sched_n_threads(sched, n_threads);
    const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
    if (st == GGML_STATUS_SUCCESS) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s graph compute failed (%d)", tag, what, static_cast<int>(st));
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

void set_prompt_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t T) {
    // A negative T counts as 0. Being size_t, n also keeps n * n below from overflowing 32 bits on
    // long prompts.
    const size_t n = T > 0 ? static_cast<size_t>(T) : 0;
    if (positions != nullptr) {
        std::vector<int32_t> pos(n);
        for (size_t i = 0; i < n; ++i) pos[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(positions, pos.data(), 0, std::min(ggml_nbytes(positions), n * sizeof(int32_t)));
    }
    if (mask != nullptr) {
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
        std::vector<ggml_fp16_t> m(n * n, ninf);
        // Row i gets i + 1 zeros and keeps -inf after them. For T = 3 the rows are (0, -inf,
        // -inf), (0, 0, -inf) and (0, 0, 0): added to attention scores, -inf shuts out later
        // positions.
        for (size_t i = 0; i < n; ++i) std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(i * n), i + 1, zero);
        ggml_backend_tensor_set(mask, m.data(), 0, std::min(ggml_nbytes(mask), m.size() * sizeof(ggml_fp16_t)));
    }
}

int32_t first_token(const ggml_tensor* logits, int64_t n_vocab) {
    const int64_t all = ggml_nelements(logits);
    const int64_t n = n_vocab > 0 ? std::min(n_vocab, all) : all;
    std::vector<float> v(static_cast<size_t>(n));
    // Copies from offset 0 as raw floats, so the logits must be F32 and their graph already
    // computed.
    ggml_backend_tensor_get(logits, v.data(), 0, v.size() * sizeof(float));
    return argmax_last(v.data(), n);
}

orvel_status step_loop(orvel_session* session, ggml_backend_sched_t sched, const StepIO& io, const StepOpts& opts,
                       std::vector<int32_t>& tokens, causal_lm::KvCache& kv, int32_t* steps) {
    if (tokens.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    causal_lm::StepBatchedState state;
    state.active = {1};
    // Must be read before the swap below, which leaves tokens empty until the loop is done.
    state.first_tokens = {tokens.back()};
    state.start_positions = {opts.start};
    state.poll_abort = opts.poll_abort;
    const causal_lm::StepBatchedIO bio{io.token, io.position, io.row, io.mask, io.argmax, io.graph};
    std::vector<std::vector<int32_t>> out(1);
    // The batched loop runs with a batch of one. Swapping lends it the caller's list without a
    // copy, and the swap back comes before the status is looked at, so tokens from a failed or
    // aborted loop are kept.
    out[0].swap(tokens);
    const size_t before = out[0].size();
    const orvel_status st =
        causal_lm::run_batched_step_loop(session, sched, bio, 1, io.n_kv, opts.eos, opts.max_new, state, out);
    tokens.swap(out[0]);
    // One computation per appended token, an aborted loop's included.
    const int32_t n_steps = static_cast<int32_t>(tokens.size() - before);
    if (n_steps > 0) {
        // The newest token has been produced but not fed. With start 100 and three steps,
        // positions 100 to 102 were fed and n_past is 103, where that token would go next.
        kv.n_past = opts.start + n_steps;
        kv.n_past_aux = kv.n_past;
    }
    if (steps != nullptr) *steps = n_steps;
    return st;
}

bool close_output(std::vector<int32_t>& tokens, int32_t eos, const char* tag) {
    // Only one closing eos is removed. An empty list has none, so it counts as truncated.
    if (!tokens.empty() && tokens.back() == eos) {
        tokens.pop_back();
        return false;
    }
    log_msg(ORVEL_LOG_LEVEL_WARN,
            "%s: output truncated at %d tokens \xe2\x80\x94 decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.",
            tag, static_cast<int>(tokens.size()));
    return true;
}

bool poll_abort(orvel_session& s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return true;
    }
    return false;
}

orvel_session::ResultSet empty_result(orvel_status status) {
    orvel_session::ResultSet r;
    r.status = status;
    return r;
}

orvel_status run_per_utterance(orvel_session& s, RunFn run, const float* const* samples, const int* n_samples, int n,
                               const orvel_run_params* params) {
    bool any_truncated = false;
    for (int i = 0; i < n; ++i) {
        // Asked before the flags are reset, so the abort mark survives the return. Results already
        // pushed stay; this utterance and later ones get no entry.
        if (poll_abort(s)) {
            s.truncated = any_truncated;
            return ORVEL_STATUS_ABORTED;
        }
        s.clear_result();
        s.truncated = false;
        s.aborted = false;
        s.mel_us = s.encode_us = s.decode_us = 0;
        if (samples[i] == nullptr || n_samples[i] < 1) {
            // A bad input still takes an entry, which keeps later results in step with their
            // utterances, and does not stop the batch.
            s.batch_results.push_back(empty_result(ORVEL_STATUS_INVALID_ARGUMENT));
            continue;
        }
        const orvel_status st = run(&s, samples[i], n_samples[i], params);
        // A cut-off transcript is still a transcript: keep its text.
        if (st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            s.batch_results.push_back(s.capture_result(st));
        } else {
            s.batch_results.push_back(empty_result(st));
        }
        // Gathered in a local because s.truncated is reset for each utterance; on return the
        // session's flag tells whether any of them was cut off.
        any_truncated = any_truncated || st == ORVEL_STATUS_OUTPUT_TRUNCATED;
        // The callback need not say stop twice: nothing after an aborted run
        // is run, and the session keeps the abort.
        if (st == ORVEL_STATUS_ABORTED) {
            s.truncated = any_truncated;
            return st;
        }
    }
    s.truncated = any_truncated;
    return ORVEL_STATUS_OK;
}

// Multiplying first keeps the fraction of a second: 24000 samples at 16000 give 1500 ms, where
// dividing first would give 1000. The result rounds down.
int64_t segment_end_ms(int64_t n_samples, int32_t sample_rate) {
    return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

} // namespace orvel::lm_run
