// Moonshine's batch run: utterance by utterance on the CPU, or encoded one by
// one and decoded in lock-step through one batched step graph on GPU-class
// backends.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/encdec_step_loop.h"
#include "layers/threads.h"
#include "models/moonshine/graphs.h"
#include "models/moonshine/model.h"
#include "models/moonshine/run_internal.h"

namespace orvel::moonshine {

namespace {

// Byte sizes of the ggml contexts the graphs are built in: 0x800000 is 8 MiB, and the step graph
// gets twice that, 16 MiB.
constexpr size_t kEncoderCtxBytes = 0x800000;
constexpr size_t kCrossCtxBytes = 0x800000;
constexpr size_t kStepCtxBytes = 0x1000000;

// Encodes one utterance into u; false leaves it inactive.
bool encode_one(MoonshineSession& s, const MoonshineModel& m, const float* x, int32_t n, BatchUtt& u,
                int64_t& enc_us) {
    if (!ensure_compute_ctx(s, kEncoderCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine encode: compute context allocation failed — out of memory.");
        return false;
    }
    // Checked before the graph is built, so that a clip without a single encoder row ends here
    // with its sample count logged; u keeps its default status and the batch goes on.
    if (encoder_t_enc(m.hparams, n) <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
        return false;
    }
    MoonshineEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n, s.enc_flash);
    if (eg.audio_in == nullptr || eg.out == nullptr || eg.graph == nullptr) return false;
    ggml_backend_sched_t sched = session_sched(s, m, "moonshine run_batch");
    if (sched == nullptr) return false;
    if (alloc_compute_graph(sched, eg.graph, "moonshine run_batch", audio_seconds(n, m.hparams.sample_rate),
                            "encoder") != ORVEL_STATUS_OK)
        return false;
    // The uploads have to follow alloc_compute_graph: the input tensors have no memory to write to
    // before the scheduler has placed the graph.
    upload_encoder_inputs(eg, x, n);
    configure_sched_n_threads(sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(sched, eg.graph) != GGML_STATUS_SUCCESS) return false;
    // Adds to the batch's running total and covers the compute alone, not the graph building or
    // the upload.
    enc_us += ggml_time_us() - t0;
    u.T = eg.T_enc;
    u.rows.resize(static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(eg.T_enc));
    // The rows are copied to host memory because the next utterance builds its graph in the same
    // session context and scheduler, after which eg.out can no longer be read.
    ggml_backend_tensor_get(eg.out, u.rows.data(), 0, u.rows.size() * sizeof(float));
    u.active = u.T > 0;
    return u.active;
}

orvel_status run_batched(MoonshineSession& s, const MoonshineModel& m, const float* const* samples, const int* counts,
                         int n) {
    const MoonshineHParams& hp = m.hparams;
    debug::init();
    std::vector<BatchUtt> utts(static_cast<size_t>(n));
    int64_t enc_us = 0;
    int32_t T_max = 0;
    int32_t n_active = 0;
    for (int i = 0; i < n; ++i) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        // A skipped entry keeps its slot in utts with the default status
        // ORVEL_STATUS_INVALID_ARGUMENT, so indices still match the caller's arrays.
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        BatchUtt& u = utts[static_cast<size_t>(i)];
        if (encode_one(s, m, samples[i], counts[i], u, enc_us)) {
            // T_max becomes the common row count the shorter utterances are padded to. With
            // encoder lengths 40 and 100 and one null entry, T_max is 100 and n_active 2, while
            // the batch stays 3 wide.
            T_max = std::max(T_max, u.T);
            ++n_active;
        }
    }
    // With nothing encoded T_max is still 0, which would leave the cross cache without rows, so
    // the results are written before any cache is made.
    if (n_active == 0) return push_inactive_results(s, utts);
    ggml_backend_sched_t sched = session_sched(s, m, "moonshine run_batch");
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const int32_t q = hp.max_position_embeddings;
    const int32_t n_kv = step_kv_len(q);
    BatchDecode job = lockstep_decode_of(s, m, T_max, n);
    job.tag = "moonshine run_batch";
    job.kv_tag = "moonshine";
    // The first window equals the largest one, so decoding starts at the full self-attention width
    // and has no wider window to grow into.
    job.n_ctx = n_kv;
    job.kv_init = n_kv;
    job.max_new = q;
    int64_t dec_us = 0;
    ORVEL_TRY(decode_batch_lockstep(s, s.kv, sched, job, m.tok, utts, T_max, n_active, enc_us, dec_us));
    if (env::flag("ORVEL_PERF_DEBUG"))
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
                "(batched)",
                n, T_max, n_kv, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
    return ORVEL_STATUS_OK;
}

// A result that carries nothing but its status; the other fields keep their defaults.
orvel_session::ResultSet empty_result(orvel_status st) {
    orvel_session::ResultSet r;
    r.status = st;
    return r;
}

} // namespace

orvel_status run_serial(orvel_session& s, RunOneFn run_one, const float* const* samples, const int* counts, int n) {
    for (int i = 0; i < n; ++i) {
        // On an abort the results already pushed stay in batch_results, and the remaining
        // utterances get none.
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        if (samples[i] == nullptr || counts[i] <= 0) {
            // A bad entry still gets a result, which keeps the k-th result pushed here matched to
            // the k-th utterance.
            s.batch_results.push_back(empty_result(ORVEL_STATUS_INVALID_ARGUMENT));
            continue;
        }
        // Cleared before each run so that a truncation in one utterance does not carry over to the
        // next.
        s.truncated = false;
        const orvel_status st = run_one(&s, samples[i], counts[i], nullptr);
        // A truncated utterance keeps what it decoded, as the batched path
        // and the core's own loop do.
        if (st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED)
            s.batch_results.push_back(s.capture_result(st));
        else
            s.batch_results.push_back(empty_result(st));
        // The callback need not say stop twice: the utterances after an
        // aborted run are not to be run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

// Serial is the answer as soon as one condition holds. Three utterances on a GPU kind with dumps
// off go in lock-step; a single one there, or three on the CPU, run one by one.
bool decode_in_lockstep(const orvel::BackendPlan& plan, int n_utterances) {
    const BackendKind kind = family_backend_kind(plan);
    return !(kind == BackendKind::Unknown || kind == BackendKind::Cpu || kind == BackendKind::Accel ||
             n_utterances == 1 || debug::enabled());
}

orvel_status push_inactive_results(orvel_session& s, const std::vector<BatchUtt>& utts) {
    for (const BatchUtt& u : utts)
        s.batch_results.push_back(empty_result(u.status));
    return ORVEL_STATUS_OK;
}

orvel_status decode_batch_lockstep(orvel_session& s, MoonshineKvCache& kv, ggml_backend_sched_t sched,
                                   const BatchDecode& job, const orvel::Tokenizer& tok,
                                   const std::vector<BatchUtt>& utts, int32_t T_max, int32_t n_active,
                                   int64_t enc_us, int64_t& dec_us) {
    // The batch width is the size of utts, inactive entries included, so cache slot, mask row,
    // token list and result all share the index i.
    const int n = static_cast<int>(utts.size());
    const int32_t d = job.d;
    // Reuse needs an exact match of batch and row counts, not just enough room: both set the
    // strides at which the batched graphs address the cache, and a different T_max would shift
    // every utterance after the first.
    if (kv.ready() && kv.n_batch == n && kv.n_cross == T_max && kv.n_ctx == job.n_ctx) {
        // A kept cache still holds the previous batch's keys and values, so both buffers are
        // zeroed and the counters put back to the state of a new one.
        ggml_backend_buffer_clear(kv.buf, 0);
        ggml_backend_buffer_clear(kv.cross_buf, 0);
        kv.n_past_self = kv.n_past = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        if (!kv_cache_init_batched(kv, job.backend, job.n_ctx, T_max, d, job.n_layers, n,
                                   kv_type_for(s.precision), job.kv_tag)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: batched KV cache allocation failed — out of memory.", job.tag);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }

    const int64_t t_dec = ggml_time_us();
    // Each new_ctx call replaces the session's compute context, so cg is valid only until the
    // first step graph is built; from there on the projected K/V live in the cache alone.
    ggml_context* ctx = job.new_ctx(kCrossCtxBytes);
    if (ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: compute context allocation failed (cross_kv) — out of memory.", job.tag);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    MoonshineCrossKvGraph cg = job.cross(ctx);
    if (cg.graph == nullptr || cg.enc_in == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status ast = alloc_compute_graph(sched, cg.graph, job.tag, -1.0, "cross_kv");
        ast != ORVEL_STATUS_OK)
        return ast;
    {
        // Floats per utterance after padding. With d = 4 and T_max = 3 this is 12, so utterance 1
        // with two rows fills floats 12 to 19 and leaves 20 to 23 zero.
        const size_t per = static_cast<size_t>(d) * static_cast<size_t>(T_max);
        std::vector<float> packed(per * static_cast<size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i) {
            const BatchUtt& u = utts[static_cast<size_t>(i)];
            if (u.active)
                std::copy(u.rows.begin(), u.rows.end(), packed.begin() + static_cast<std::ptrdiff_t>(per * i));
        }
        // Padding rows and inactive utterances go through the projection as zeros; the cross mask
        // below is what keeps them out of the decode.
        ggml_backend_tensor_set(cg.enc_in, packed.data(), 0, packed.size() * sizeof(float));
    }
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, cg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: cross_kv compute failed", job.tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    kv.cross_ready = true;

    // One row of T_max entries per utterance, closed by minus infinity and opened by 0. An
    // utterance with T = 2 in a batch with T_max = 4 gets 0, 0, -inf, -inf.
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * static_cast<size_t>(n),
                                        ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> active(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        const BatchUtt& u = utts[static_cast<size_t>(i)];
        active[static_cast<size_t>(i)] = u.active ? 1 : 0;
        // An inactive utterance still passes through the batched attention, and a softmax over
        // nothing but minus infinity gives NaN, so one of its rows is left open.
        const int32_t open = u.active ? u.T : 1;
        for (int32_t t = 0; t < open; ++t)
            cross_mask[static_cast<size_t>(i) * static_cast<size_t>(T_max) + static_cast<size_t>(t)] =
                ggml_fp32_to_fp16(0.0f);
    }

    // Builds and allocates the step graph for a self-attention window of k rows and hands its
    // tensors to the loop through io. Returning false tells the loop that the step could not be
    // prepared.
    const EncDecStepFn step = [&](int32_t k, EncDecStepIO& io) -> bool {
        ggml_context* step_ctx = job.new_ctx(kStepCtxBytes);
        if (step_ctx == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: compute context allocation failed (step) — out of memory.",
                    job.tag);
            return false;
        }
        MoonshineBatchedStepGraph g = job.step(step_ctx, k);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        if (alloc_compute_graph(sched, g.graph, job.tag, -1.0, "step") != ORVEL_STATUS_OK) return false;
        // Every new step graph has its own mask tensor, so the mask is uploaded after each
        // allocation; the token, position, index and self-mask inputs are only passed on.
        ggml_backend_tensor_set(g.cross_mask_in, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io.tok = g.tok_in;
        io.pos = g.pos_in;
        io.pos64 = g.kv_idx_in;
        io.mask = g.self_mask_in;
        io.argmax = g.argmax;
        io.graph = g.graph;
        configure_sched_n_threads(sched, s.n_threads);
        // Calling an empty std::function throws, hence the test.
        if (job.on_step) job.on_step(k);
        return true;
    };

    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    std::vector<uint8_t> truncated;
    // Every utterance starts from the same one-token prompt, the decoder's start token.
    const std::vector<int32_t> prompt = {job.start};
    const orvel_status st = run_batched_encdec_step_loop(&s, sched, step, prompt, 1, job.kv_init, job.max_new,
                                                         job.n_ctx, job.eos, n, active, tokens, nullptr, &truncated);
    if (st != ORVEL_STATUS_OK) return st;
    // Set only when the loop succeeded; the span runs from before the cross projection to the last
    // step.
    dec_us = ggml_time_us() - t_dec;

    int n_trunc = 0;
    // Runs over the vector's own size, since truncated starts empty and it is the loop that fills
    // it.
    for (size_t i = 0; i < truncated.size(); ++i)
        n_trunc += truncated[i] != 0 ? 1 : 0;
    if (n_trunc > 0) {
        s.truncated = true;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                "See orvel_capabilities.max_audio_ms.",
                n_trunc, n, job.max_new);
    }
    // Time is split over the utterances that were decoded, not over n, in whole microseconds: 900
    // us over 3 active ones gives 300 each. The lower bound of 1 rules out a division by zero.
    const int64_t share = std::max(1, n_active);
    for (int i = 0; i < n; ++i) {
        const BatchUtt& u = utts[static_cast<size_t>(i)];
        if (!u.active) {
            // Pushed in input order between the decoded ones, so an inactive utterance does not
            // shift the results after it.
            s.batch_results.push_back(empty_result(u.status));
            continue;
        }
        const bool tr = static_cast<size_t>(i) < truncated.size() && truncated[static_cast<size_t>(i)] != 0;
        s.batch_results.push_back(
            batch_result(tok, tokens[static_cast<size_t>(i)], tr, enc_us / share, dec_us / share));
    }
    return ORVEL_STATUS_OK;
}

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n_utterances,
                       const orvel_run_params* params) {
    (void)params;
    // Hands over both ways of running, run for single utterances and run_batched for lock-step;
    // run_batch_entry checks the arguments and picks one. The run parameters are not used on
    // either path.
    return run_batch_entry<MoonshineModel, MoonshineSession>(session, samples, n_samples, n_utterances, run,
                                                             run_batched);
}

} // namespace orvel::moonshine
