/*
 * Turns encoder frames into token ids, each paired with the index of the frame that produced it.
 * The CTC path scores every frame through one linear head, normalises the scores and collapses
 * repeats. The RNN-T path first checks the head's sizes and settles which weights and step graphs
 * to use, then walks the frames, feeding each emitted token back in until the blank wins. Both
 * paths clear the output vectors before anything else and take the last class as the blank.
 */
#include "models/gigaam/decoder.h"

#include <cmath>

#include "core/debug.h"
#include "core/log.h"
#include "frontend/simd.h"

namespace orvel::gigaam {

namespace {

// Four vectors of eight partial sums: enough independent chains to keep the
// multiply-add units busy rather than waiting on one accumulator.
ORVEL_ALWAYS_INLINE float dot_body(const float* a, const float* b, size_t n, float init) {
    // Three loops share the work: for n = 45 the first takes 32 elements, the second 8 and the
    // scalar tail the last 5.
    constexpr size_t kLanes = 32;
    float acc[kLanes] = {};
    // Only one lane starts from init, so the final sum counts it once.
    acc[0] = init;
    size_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        for (size_t l = 0; l < kLanes; ++l) acc[l] = std::fma(a[j + l], b[j + l], acc[l]);
    // Folds the 32 sums into the first eight lanes, which the 8-wide loop then goes on adding to.
    for (size_t l = 0; l < 8; ++l) acc[l] = (acc[l] + acc[l + 8]) + (acc[l + 16] + acc[l + 24]);
    for (; j + 8 <= n; j += 8)
        for (size_t l = 0; l < 8; ++l) acc[l] = std::fma(a[j + l], b[j + l], acc[l]);
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; j < n; ++j) s = std::fma(a[j], b[j], s);
    return s;
}

float dot_plain(const float* a, const float* b, size_t n, float init) { return dot_body(a, b, n, init); }

#if ORVEL_FMA_CLONES
// Same body as dot_plain, inlined here so that it is compiled for the FMA target. std::fma rounds
// once either way, and the order of additions is shared.
ORVEL_TARGET_FMA float dot_fma(const float* a, const float* b, size_t n, float init) { return dot_body(a, b, n, init); }
#endif

// The first index of the largest value.
int argmax_first(const float* x, size_t n) {
    // The strict comparison below keeps the lower index on a tie. An empty input would give 0, so
    // callers make sure n is at least 1.
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return static_cast<int>(best);
}

bool sized(const std::vector<float>& v, size_t n) { return v.size() == n; }

} // namespace

float dot_f32(const float* a, const float* b, size_t n, float init) {
#if ORVEL_FMA_CLONES
    if (simd::cpu_has_fma()) return dot_fma(a, b, n, init);
#endif
    return dot_plain(a, b, n, init);
}

orvel_status decode_ctc_greedy(const HostDecoderWeights& host, const GigaamHParams& hp, const float* enc, int T,
                               std::vector<int>& ids, std::vector<int>& frames) {
    ids.clear();
    frames.clear();
    if (enc == nullptr || T <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    const int d = hp.d_model, Q = hp.head_num_classes;
    if (d <= 0 || Q <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    const size_t nd = static_cast<size_t>(d), nq = static_cast<size_t>(Q), nt = static_cast<size_t>(T);
    // The products below index the head by raw pointer, so its sizes must be exact before they
    // start.
    if (host.ctc_w.size() != nd * nq || host.ctc_b.size() != nq) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                host.ctc_w.size(), d * Q, host.ctc_b.size(), Q);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> logits(nt * nq);
    // The head holds one row of nd weights per class; the class bias goes in as the dot product's
    // starting value.
    for (size_t t = 0; t < nt; ++t)
        for (size_t c = 0; c < nq; ++c)
            logits[t * nq + c] = dot_f32(host.ctc_w.data() + c * nd, enc + t * nd, nd, host.ctc_b[c]);
    const bool dump = debug::enabled();
    const int64_t shape[2] = {T, Q};
    if (dump) debug::dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                                   "decoder.ctc.logits_raw");
    // Log-softmax in place. Taking out the maximum first keeps every exponent at or below zero, so
    // exp cannot overflow. Two logits of 2 give m = 2, s = 2 and lse = 2.693, and both become
    // -0.693.
    for (size_t t = 0; t < nt; ++t) {
        float* x = logits.data() + t * nq;
        float m = x[0];
        for (size_t c = 1; c < nq; ++c) m = std::fmax(m, x[c]);
        double s = 0.0;
        for (size_t c = 0; c < nq; ++c) s += std::exp(static_cast<double>(x[c] - m));
        const float lse = m + static_cast<float>(std::log(s));
        for (size_t c = 0; c < nq; ++c) x[c] -= lse;
    }
    if (dump) debug::dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                                   "decoder.ctc.log_probs");
    const int blank = Q - 1;
    int prev = -1;
    for (size_t t = 0; t < nt; ++t) {
        const int y = argmax_first(logits.data() + t * nq, nq);
        if (y != prev && y != blank) {
            ids.push_back(y);
            frames.push_back(static_cast<int>(t));
        }
        // Updated on blanks too, so a blank separates repeats: with blank 4, the frame winners 2 2
        // 4 2 give ids 2 2 at frames 0 and 3.
        prev = y;
    }
    return ORVEL_STATUS_OK;
}

orvel_status decode_rnnt_greedy(const HostDecoderWeights& host, const GigaamHParams& hp, const float* enc, int T,
                                int max_symbols, std::vector<int>& ids, std::vector<int>& frames, int32_t n_threads,
                                const RnntWeights* weights, RnntSteps* kept) {
    ids.clear();
    frames.clear();
    // Unlike the CTC path, no input here is a success with no tokens, returned before the head is
    // checked.
    if (enc == nullptr || T <= 0) return ORVEL_STATUS_OK;
    // Negative sizes become 0 before the cast, where they would wrap to huge values; the check
    // below then refuses them.
    const size_t d = static_cast<size_t>(hp.d_model > 0 ? hp.d_model : 0);
    const size_t H = static_cast<size_t>(hp.pred_hidden > 0 ? hp.pred_hidden : 0);
    const size_t J = static_cast<size_t>(hp.joint_hidden > 0 ? hp.joint_hidden : 0);
    const size_t C = static_cast<size_t>(hp.joint_num_classes > 0 ? hp.joint_num_classes : 0);
    const size_t V = static_cast<size_t>(hp.pred_vocab > 0 ? hp.pred_vocab : 0);
    // Loading guarantees these; a record built any other way is refused
    // rather than read past its ends.
    if (d == 0 || H == 0 || J == 0 || C == 0 || V != C || host.lstm_Wx.empty() || host.lstm_Wh.empty() ||
        host.lstm_bias.empty() || !sized(host.lstm_Wx[0], 4 * H * H) || !sized(host.lstm_Wh[0], 4 * H * H) ||
        !sized(host.lstm_bias[0], 4 * H) || !sized(host.pred_embed, V * H) || !sized(host.joint_enc_w, J * d) ||
        !sized(host.joint_enc_b, J) || !sized(host.joint_pred_w, J * H) || !sized(host.joint_pred_b, J) ||
        !sized(host.joint_out_w, C * J) || !sized(host.joint_out_b, C)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam decoder (rnnt): host head does not match the hyper-parameters");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const size_t nt = static_cast<size_t>(T);

    // The model's copy when it is of this head; a hand-made head gets one
    // for the call, with graphs of the call's own (kept ones would point at
    // it after it is gone).
    RnntWeights own;
    const RnntWeights* w = weights;
    if (w == nullptr || !w->ready || w->d != static_cast<int32_t>(d) || w->H != static_cast<int32_t>(H) ||
        w->J != static_cast<int32_t>(J) || w->C != static_cast<int32_t>(C)) {
        w = build_rnnt_weights(own, host, static_cast<int32_t>(d), static_cast<int32_t>(H), static_cast<int32_t>(J),
                               static_cast<int32_t>(C))
                ? &own
                : nullptr;
    }
    // Declared after own, so it is destroyed first, while the weights its graphs use still exist.
    RnntSteps local;
    RnntSteps& s = kept != nullptr && w == weights ? *kept : local;
    // Kept workers sleep between runs instead of polling beside the encoder.
    struct PauseOnExit {
        // The destructor covers every return below, errors included; the call's own graphs leave
        // it null and are not paused.
        RnntSteps* s;
        ~PauseOnExit() {
            if (s != nullptr) pause_rnnt_steps(*s);
        }
    } pause_on_exit{&s == kept ? kept : nullptr};
    std::vector<float> enc_proj;
    // Order matters: the graphs need weights, and the projection needs the graphs. All frames are
    // projected once, giving J floats per frame.
    if (w == nullptr || !ensure_rnnt_steps(s, *w, n_threads) || !project_encoder(s, enc, T, enc_proj)) {
        s.release();
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam decoder (rnnt): step graphs could not be made — out of memory");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }

    // Kept steps outlive a call, so the state is set again before the first frame.
    set_rnnt_state(s, nullptr, nullptr);
    const int blank = static_cast<int>(C) - 1;
    bool emitted = false;
    // True while the last emitted token has not yet gone through the prediction network. After a
    // blank it stays false, and the next frame runs the joint alone.
    bool due = true;
    for (size_t t = 0; t < nt; ++t) {
        int k = 0;
        for (;;) {
            const float* row = enc_proj.data() + t * J;
            if (due) {
                // Nothing emitted yet: the zero input.
                const int token = emitted ? ids.back() : -1;
                // Row `token` of the embedding table; V == C, checked above, keeps every emitted
                // id inside it.
                if (!rnnt_set_input(s, token, emitted ? host.pred_embed.data() + static_cast<size_t>(token) * H : nullptr))
                    return ORVEL_STATUS_BACKEND_ERROR;
            }
            const float* logits = due ? rnnt_predict_joint(s, row) : rnnt_joint(s, row);
            due = false;
            // Tokens emitted before a failure stay in ids and frames.
            if (logits == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
            const int y = argmax_first(logits, C);
            if (y == blank) break; // the prediction stays valid for the next frame
            ids.push_back(y);
            frames.push_back(static_cast<int>(t));
            // Reached only for a non-blank token, so a blank never accepts a step.
            rnnt_accept(s);
            emitted = true;
            due = true;
            ++k;
            // Stops a frame that never yields a blank from looping forever. With a limit of 10,
            // the tenth token ends the frame and due stays true, so the next frame starts by
            // predicting from that token.
            if (max_symbols > 0 && k >= max_symbols) break;
        }
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::gigaam
