/*
 * Runs a caller-built step graph one decoder position at a time for a fixed number of rows. After
 * the argument checks, the callback supplies a first graph; each position then passes through the
 * abort check, ensure_capacity, the token fill and run_step. The lambdas share the mask, its
 * capacity, the tensor record and the row vectors, so ensure_capacity has to come before run_step,
 * which indexes the mask by the current capacity. collect turns the argmax into stored tokens and
 * row states that choose the next inputs.
 */
#include "layers/encdec_step_loop.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/model.h"

namespace orvel {

namespace {

constexpr const char* kOomMessage =
    "batched decode: step graph allocation failed — out of memory. Lower orvel_session_params.n_ctx or the batch "
    "size.";

// ggml_backend_tensor_set/get abort on a tensor without memory or a transfer
// past its end; a record that would take either is refused beforehand.
bool tensor_fits(const ggml_tensor* t, ggml_type type, int64_t n, const char* what, int32_t kv_len) {
    if (t == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "batched decode: step graph for kv_len %d has no %s tensor", kv_len, what);
        return false;
    }
    // A view's memory belongs to its source tensor, so the buffer is looked up there, as ggml's
    // own transfer functions do.
    const ggml_backend_buffer_t buf = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    // The count must match exactly and the layout be contiguous, because the loop copies each
    // tensor as one run of bytes from offset 0.
    if (t->type != type || ggml_nelements(t) != n || !ggml_is_contiguous(t) || buf == nullptr || t->data == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "batched decode: step graph for kv_len %d: %s tensor is %s with %lld elements%s, expected %s with "
                "%lld",
                kv_len, what, ggml_type_name(t->type), static_cast<long long>(ggml_nelements(t)),
                buf == nullptr || t->data == nullptr ? " and no memory" : "", ggml_type_name(type),
                static_cast<long long>(n));
        return false;
    }
    return true;
}

// Needed after each successful step callback, since the callback may put new tensors in the
// record. The chain stops at the first mismatch, so one problem is logged. For B = 4 and kv_len =
// 128 the mask must hold 512 half-precision entries.
bool record_fits(const EncDecStepIO& io, int32_t B, int32_t kv_len) {
    if (io.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "batched decode: step graph for kv_len %d is null", kv_len);
        return false;
    }
    return tensor_fits(io.tok, GGML_TYPE_I32, B, "token", kv_len) &&
           tensor_fits(io.pos, GGML_TYPE_I32, B, "position", kv_len) &&
           tensor_fits(io.pos64, GGML_TYPE_I64, B, "64-bit position", kv_len) &&
           tensor_fits(io.mask, GGML_TYPE_F16, static_cast<int64_t>(B) * kv_len, "mask", kv_len) &&
           tensor_fits(io.argmax, GGML_TYPE_I32, B, "argmax", kv_len);
}

// Returns true so that a failed check can log its reason inside the condition; the || chain then
// stops at the first failure.
bool refuse(const char* why) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "batched decode: %s", why);
    return true;
}

} // namespace

orvel_status run_batched_encdec_step_loop(orvel_session* session, ggml_backend_sched_t sched,
                                          const EncDecStepFn& step, const std::vector<int32_t>& prompt,
                                          int32_t n_prompt, int32_t kv_init, int32_t max_new, int32_t kv_max,
                                          int32_t eos, int32_t B, const std::vector<uint8_t>& active,
                                          std::vector<std::vector<int32_t>>& tokens, int32_t* steps,
                                          std::vector<uint8_t>* truncated) {
    // Each of these would loop forever, write past the mask and the caches,
    // store a token nothing computed, or index past a caller's list.
    if ((session == nullptr && refuse("no session")) || (sched == nullptr && refuse("no scheduler")) ||
        (!step && refuse("no step callback")) || (B < 1 && refuse("batch size below 1")) ||
        (n_prompt < 1 && refuse("prompt length below 1")) ||
        (n_prompt > kv_max && refuse("prompt longer than the largest self-attention length")) ||
        (prompt.size() < static_cast<size_t>(n_prompt) && refuse("prompt holds fewer tokens than its length")) ||
        (kv_init < 1 && refuse("initial self-attention length below 1")) ||
        (max_new < 1 && refuse("token budget below 1")) ||
        (active.size() < static_cast<size_t>(B) && refuse("fewer active flags than rows")) ||
        (tokens.size() < static_cast<size_t>(B) && refuse("fewer token lists than rows"))) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const size_t rows = static_cast<size_t>(B);

    // Both bounds are at least 1 here (kv_max is no smaller than n_prompt), so the capacity is
    // positive and doubling it makes progress.
    int32_t capacity = std::min(kv_init, kv_max);
    EncDecStepIO io;
    if (!step(capacity, io)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (!record_fits(io, B, capacity)) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-INFINITY);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // Starts with all positions hidden; run_step opens them one at a time as they are fed.
    std::vector<ggml_fp16_t> mask(rows * static_cast<size_t>(capacity), neg_inf);
    std::vector<int32_t> tok(rows, 0), pos(rows, 0), argmax(rows, 0), last(rows, 0);
    std::vector<int64_t> pos64(rows, 0);
    std::vector<uint8_t> finished(rows);
    // An inactive row still takes part in the computation, because the graph has B rows, but
    // counting it as finished keeps collect from storing its output.
    for (size_t r = 0; r < rows; ++r) finished[r] = active[r] == 0;
    int32_t n_steps = 0;

    auto aborted = [&] {
        if (session->abort_callback != nullptr && session->abort_callback(session->abort_user_data)) {
            session->aborted = true;
            return true;
        }
        return false;
    };

    // Returns 0, or the status to end the loop with.
    auto ensure_capacity = [&](int64_t p) -> orvel_status {
        if (p < capacity) return ORVEL_STATUS_OK;
        // 64 bits, so that doubling a value just below kv_max cannot overflow before the cap is
        // applied. With capacity 64, p = 64 and kv_max = 100, it grows to 128 and is cut to 100.
        int64_t grown = capacity;
        while (grown <= p && grown < kv_max) grown *= 2;
        grown = std::min<int64_t>(grown, kv_max);
        // True only when the capacity is already kv_max. Both loops keep p below kv_max, so
        // run_step stays inside its row of the mask.
        if (grown == capacity) return ORVEL_STATUS_OK;
        const int32_t next = static_cast<int32_t>(grown);
        // Earlier positions stay visible in the longer mask.
        std::vector<ggml_fp16_t> wider(rows * static_cast<size_t>(next), neg_inf);
        // Rows start at multiples of the new length, so the old mask cannot simply be extended.
        // All rows have had positions 0 to p - 1 opened, which lets the mask be rebuilt without
        // copying: with two rows growing from 4 to 8 at p = 4, entries 0-3 and 8-11 become zero.
        for (size_t r = 0; r < rows; ++r)
            std::fill_n(wider.begin() + static_cast<ptrdiff_t>(r * static_cast<size_t>(next)), p, zero);
        mask.swap(wider);
        capacity = next;
        // Earlier positions are visible in the new mask but are not fed again, so the callback
        // must keep their self-attention cache contents when it builds the longer graph.
        if (!step(capacity, io)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s", kOomMessage);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        return record_fits(io, B, capacity) ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
    };

    auto run_step = [&](int64_t p) -> orvel_status {
        // Finished rows advance too, which keeps one position valid for the whole batch. The mask
        // persists between steps, so opening entry p is enough to let the row see 0 to p.
        for (size_t r = 0; r < rows; ++r) {
            pos[r] = static_cast<int32_t>(p);
            pos64[r] = p;
            mask[r * static_cast<size_t>(capacity) + static_cast<size_t>(p)] = zero;
        }
        ggml_backend_tensor_set(io.tok, tok.data(), 0, rows * sizeof(int32_t));
        ggml_backend_tensor_set(io.pos, pos.data(), 0, rows * sizeof(int32_t));
        ggml_backend_tensor_set(io.pos64, pos64.data(), 0, rows * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "batched decode: step computation failed at position %lld",
                    static_cast<long long>(p));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // Valid only after a successful computation; the step count therefore includes prompt
        // steps but not a failed one.
        ggml_backend_tensor_get(io.argmax, argmax.data(), 0, rows * sizeof(int32_t));
        ++n_steps;
        return ORVEL_STATUS_OK;
    };

    // Must follow a run_step whose output is wanted. Rows already finished are skipped, so
    // whatever the graph predicts after their eos is dropped.
    auto collect = [&] {
        for (size_t r = 0; r < rows; ++r) {
            if (finished[r]) continue;
            const int32_t t = argmax[r];
            last[r] = t;
            if (t == eos) finished[r] = 1;
            else tokens[r].push_back(t);
        }
    };

    // The prompt goes in one token per step, and the argmax of all but its last position is
    // overwritten unread.
    for (int32_t p = 0; p < n_prompt; ++p) {
        if (aborted()) return ORVEL_STATUS_ABORTED;
        if (orvel_status st = ensure_capacity(p); st != ORVEL_STATUS_OK) return st;
        std::fill(tok.begin(), tok.end(), prompt[static_cast<size_t>(p)]);
        if (orvel_status st = run_step(p); st != ORVEL_STATUS_OK) return st;
    }
    // The last prompt step already predicts the first new token, so max_new = 1 needs no further
    // step.
    collect();

    // 64 bits: n_prompt + max_new - 2 can pass INT32_MAX.
    const int64_t last_pos = static_cast<int64_t>(n_prompt) + max_new - 2;
    // With n_prompt = 4 and max_new = 3, last_pos is 5: positions 4 and 5 give two tokens, and the
    // collect after the prompt gave the first.
    for (int64_t p = n_prompt; p <= last_pos; ++p) {
        if (aborted()) return ORVEL_STATUS_ABORTED;
        // Tested before the step, so no computation is spent once the last row has ended.
        if (std::none_of(finished.begin(), finished.end(), [](uint8_t f) { return f == 0; })) break;
        // The cache has no place for this position. Rows still open leave the loop unfinished and
        // are reported as truncated.
        if (p >= kv_max) break;
        if (orvel_status st = ensure_capacity(p); st != ORVEL_STATUS_OK) return st;
        for (size_t r = 0; r < rows; ++r) tok[r] = finished[r] ? eos : last[r];
        if (orvel_status st = run_step(p); st != ORVEL_STATUS_OK) return st;
        collect();
    }

    if (steps != nullptr) *steps = n_steps;
    if (truncated != nullptr) {
        truncated->assign(rows, 0);
        // A row whose last permitted token is eos counts as finished, not truncated.
        for (size_t r = 0; r < rows; ++r) (*truncated)[r] = active[r] != 0 && finished[r] == 0;
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel
