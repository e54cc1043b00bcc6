#include "models/parakeet/decoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/debug.h"
#include "core/log.h"
#include "frontend/spectral.h"
#include "layers/threads.h"
#include "models/parakeet/pred_joint.h"

namespace orvel::parakeet {

namespace {

// Lowest index among equal maxima; a NaN never replaces the best.
int32_t argmax(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t k = 1; k < n; ++k)
        if (v[k] > v[best]) best = k;
    return best;
}

double ms_since(int64_t t0) { return static_cast<double>(ggml_time_us() - t0) / 1000.0; }

enum class Mode { tdt, rnnt, rnnt_stream };

const char* tag(Mode m) {
    switch (m) {
    case Mode::tdt: return "parakeet decoder";
    case Mode::rnnt: return "parakeet decoder (rnnt)";
    case Mode::rnnt_stream: return "parakeet decoder (rnnt-stream)";
    }
    return "parakeet decoder";
}

bool same_bits(const LstmState& a, const LstmState& b) {
    if (a.h.size() != b.h.size() || a.c.size() != b.c.size()) return false;
    auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    };
    for (size_t l = 0; l < a.h.size(); ++l)
        if (!same(a.h[l], b.h[l])) return false;
    for (size_t l = 0; l < a.c.size(); ++l)
        if (!same(a.c[l], b.c[l])) return false;
    return true;
}

bool state_has_shape(const LstmState& s, int32_t n_layers, int32_t hidden) {
    if (s.h.size() != static_cast<size_t>(n_layers) || s.c.size() != static_cast<size_t>(n_layers)) return false;
    for (size_t l = 0; l < s.h.size(); ++l)
        if (s.h[l].size() != static_cast<size_t>(hidden) || s.c[l].size() != static_cast<size_t>(hidden)) return false;
    return true;
}

void dump_first_step(const PredGraph& pg, const std::vector<float>& embed, const LstmState& out,
                     const std::vector<float>& logits, int32_t joint_n) {
    const int64_t H = pg.hidden;
    orvel::debug::dump_host_f32("dec.embed.0", embed.data(), H, &H, 1, "decoder.embed");
    char name[64];
    for (int32_t l = 0; l < pg.n_layers; ++l) {
        std::snprintf(name, sizeof name, "dec.lstm.%d.h.0", l);
        orvel::debug::dump_host_f32(name, out.h[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%d.c.0", l);
        orvel::debug::dump_host_f32(name, out.c[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
    }
    const int64_t N = joint_n;
    orvel::debug::dump_host_f32("dec.joint.0", logits.data(), N, &N, 1, "decoder.joint");
}

// What a transducer decode carries in and out: the LSTM state before the
// last emitted token and that token.
struct Carry {
    LstmState in;
    int32_t last_token = -1;
};

// The shared greedy loop of the three transducer decoders. `carry` holds
// the starting state on entry and the final one on a successful return.
orvel_status transducer_greedy(Mode mode, const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d,
                               int32_t n_threads, int64_t frame_offset, Carry* carry, std::vector<TdtToken>& out,
                               TransducerGraphs* kept) {
    const int64_t t_start = ggml_time_us();
    if (enc == nullptr || T <= 0 || d <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (mode == Mode::rnnt_stream && w.head_kind != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; "
                                       "this model's head is not RNN-T");
        return ORVEL_STATUS_NOT_IMPLEMENTED;
    }
    const HostPredictor& pred = w.predictor;
    const HostJoint& joint = w.joint;
    if (d != joint.d_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: enc d_model mismatch (got %d, expected %d)", tag(mode), d, joint.d_enc);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const bool tdt = mode == Mode::tdt;
    const int32_t vocab = pred.vocab;
    const int32_t blank = w.blank_id;
    const int64_t n_dur = tdt ? static_cast<int64_t>(w.durations.size()) : 0;

    TransducerGraphs local;
    TransducerGraphs& graphs = kept != nullptr ? *kept : local;
    PredGraph& pg = graphs.pred;
    // Kept workers sleep between decodes instead of polling beside the encoder.
    struct PauseOnExit {
        PredGraph* g;
        ~PauseOnExit() {
            if (g != nullptr) pause_pred_threads(*g);
        }
    } pause_on_exit{kept != nullptr ? &pg : nullptr};
    JointGraph& jg = graphs.joint;
    const int32_t threads = n_threads < 1 ? default_n_threads(8) : n_threads;
    if (!pg.ready || !jg.ready || graphs.n_threads != threads) {
        // The joint and projection borrow the predictor's backend: they go first.
        graphs.enc_proj.release();
        jg.release();
        build_pred_graph(pg, pred, threads);
        if (pg.ready) build_joint_graph(jg, joint, pg.backend);
        graphs.n_threads = pg.ready && jg.ready ? threads : 0;
    }
    // The loop reads vocab token logits and, for TDT, the duration logits
    // after them out of the joint's outputs.
    const bool shapes_ok = vocab >= 1 && blank >= 0 && blank < vocab && pred.hidden == joint.pred_hidden &&
                           static_cast<int64_t>(joint.joint_n) >= vocab + n_dur && (!tdt || n_dur >= 1);
    if (!pg.ready || !jg.ready || !shapes_ok) {
        // Nothing half-built is kept for the next call.
        graphs.enc_proj.release();
        jg.release();
        pg.release();
        graphs.n_threads = 0;
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
        return ORVEL_STATUS_BACKEND_ERROR;
    }

    LstmState in, cur;
    cur.reset(pg.n_layers, pg.hidden);
    int32_t last = -1;
    if (carry != nullptr && state_has_shape(carry->in, pg.n_layers, pg.hidden) && carry->last_token >= -1 &&
        carry->last_token < vocab) {
        in = carry->in;
        last = carry->last_token;
    } else {
        // A carried state of another shape (or a token outside the
        // vocabulary) starts the stream afresh.
        in.reset(pg.n_layers, pg.hidden);
    }

    std::vector<float> enc_proj;
    int64_t t0 = ggml_time_us();
    if (!precompute_enc_proj_ggml(joint, pg.backend, graphs.enc_proj, enc, T, d, enc_proj)) {
        graphs.enc_proj.release();
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: enc_proj graph failed",
                mode == Mode::rnnt_stream ? "parakeet decoder (rnnt-stream)" : "parakeet decoder");
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    const double ms_enc_proj = ms_since(t0);

    // 64-bit throughout: durations and max_symbols come from the model file.
    const int64_t cap = 16 * static_cast<int64_t>(T) + 1024;
    const int64_t M = w.max_symbols;
    const size_t J = static_cast<size_t>(joint.joint_h);
    int64_t t = 0, iters = 0, n = 0;
    bool predict = true, first = true;
    const float* pred_h = nullptr;
    std::vector<float> embed, logits, scratch;
    int64_t us_pred = 0, us_joint = 0, us_conf = 0;
    const size_t tokens_before = out.size();

    while (t < T && iters < cap) {
        if (predict || pred_h == nullptr) {
            t0 = ggml_time_us();
            // Dumps want the step's own embedding: no memo then.
            const bool memo = kept != nullptr && !orvel::debug::enabled();
            if (memo && kept->step_valid && kept->step_token == last && same_bits(kept->step_in, in) &&
                state_has_shape(kept->step_out, pg.n_layers, pg.hidden)) {
                cur = kept->step_out;
                pred_h = cur.h.back().data();
            } else {
                pred_h = predictor_step_ggml(pred, pg, last, in, cur, embed);
                if (memo) {
                    kept->step_in = in;
                    kept->step_out = cur;
                    kept->step_token = last;
                    kept->step_valid = true;
                }
            }
            us_pred += ggml_time_us() - t0;
        } else {
            pred_h = cur.h.back().data();
        }
        t0 = ggml_time_us();
        joint_step(joint, jg, enc_proj.data() + static_cast<size_t>(t) * J, pred_h, logits);
        us_joint += ggml_time_us() - t0;
        const int32_t token = argmax(logits.data(), vocab);
        int64_t dur = 1;
        if (tdt) {
            const int32_t di = n_dur >= 2 ? argmax(logits.data() + vocab, static_cast<int32_t>(n_dur)) : 0;
            dur = w.durations[static_cast<size_t>(di)];
        }
        if (first) {
            first = false;
            if (orvel::debug::enabled()) dump_first_step(pg, embed, cur, logits, joint.joint_n);
        }
        predict = token != blank;
        if (token != blank) {
            t0 = ggml_time_us();
            TdtToken tok;
            tok.id = token;
            tok.confidence = token_confidence(logits.data(), vocab, scratch);
            tok.frame = static_cast<int32_t>(std::min<int64_t>(frame_offset + t, INT32_MAX));
            tok.duration = tdt ? static_cast<int32_t>(dur) : 1;
            out.push_back(tok);
            us_conf += ggml_time_us() - t0;
            in.swap(cur);
            last = token;
        }
        if (tdt) {
            if (dur > 0) {
                t += dur;
                n = 0;
                iters += 1;
            } else if (M >= 1 && n + 1 >= M) {
                t += 1;
                n = 0;
                iters += 1;
            } else if (token == blank && M >= 1) {
                // Charge the frame's remaining symbol budget at once.
                const int64_t r = M - (n + 1);
                if (iters + 1 + r < cap) {
                    t += 1;
                    n = 0;
                    iters += 1 + r;
                } else {
                    n += 1;
                    iters += 1;
                }
            } else {
                n += 1;
                iters += 1;
            }
        } else {
            if (token == blank || (M >= 1 && n + 1 >= M)) {
                t += 1;
                n = 0;
            } else {
                n += 1;
            }
            iters += 1;
        }
    }

    const int n_tokens = static_cast<int>(out.size() - tokens_before);
    const double ms_pred = us_pred / 1000.0, ms_joint = us_joint / 1000.0, ms_conf = us_conf / 1000.0;
    if (mode == Mode::tdt) {
        const double per_iter = static_cast<double>(us_pred + us_joint) / static_cast<double>(std::max<int64_t>(iters, 1));
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "decoder: %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
                "ms  total=%.1f ms  per_iter=%.0f us",
                static_cast<long long>(iters), n_tokens, T, ms_enc_proj, ms_pred, ms_joint, ms_conf,
                ms_since(t_start), per_iter);
    } else {
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "decoder (rnnt): %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                "conf=%.1f ms  total=%.1f ms",
                static_cast<long long>(iters), n_tokens, T, ms_enc_proj, ms_pred, ms_joint, ms_conf,
                ms_since(t_start));
    }
    if (iters >= cap) {
        if (mode == Mode::rnnt_stream)
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%lld)",
                    static_cast<long long>(cap));
        else
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: hit iteration cap (%lld) \xE2\x80\x94 pathological logits or loop bug",
                    tag(mode), static_cast<long long>(cap));
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    if (carry != nullptr) {
        carry->in = std::move(in);
        carry->last_token = last;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

float token_confidence(const float* logits, int32_t n, std::vector<float>& scratch) {
    if (logits == nullptr || n <= 0) return 1.0f;
    const float m = logits[argmax(logits, n)];
    if (scratch.size() < static_cast<size_t>(n)) scratch.resize(static_cast<size_t>(n));
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        scratch[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        s += scratch[static_cast<size_t>(i)];
    }
    const float q = static_cast<float>(1.0 / s);
    double H = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(scratch[static_cast<size_t>(i)] * q);
        H += -p * std::log(p + 1e-10);
    }
    const double L = std::log(static_cast<double>(n));
    if (!(L > 0.0)) return 1.0f;
    return static_cast<float>(1.0 - H / L);
}

orvel_status decode_tdt_greedy(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d, int32_t n_threads,
                               std::vector<TdtToken>& out) {
    return transducer_greedy(Mode::tdt, w, enc, T, d, n_threads, 0, nullptr, out, nullptr);
}

orvel_status decode_rnnt_greedy(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d, int32_t n_threads,
                                std::vector<TdtToken>& out) {
    return transducer_greedy(Mode::rnnt, w, enc, T, d, n_threads, 0, nullptr, out, nullptr);
}

orvel_status decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d,
                                          LstmState& state, int32_t& last_token, int32_t frame_offset,
                                          int32_t n_threads, std::vector<TdtToken>& out, TransducerGraphs* graphs) {
    Carry carry;
    carry.in = state;
    carry.last_token = last_token;
    const orvel_status st =
        transducer_greedy(Mode::rnnt_stream, w, enc, T, d, n_threads, frame_offset, &carry, out, graphs);
    if (st == ORVEL_STATUS_OK) {
        state = std::move(carry.in);
        last_token = carry.last_token;
    }
    return st;
}

orvel_status decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int32_t T, int32_t d, int32_t n_threads,
                               std::vector<TdtToken>& out) {
    (void)n_threads;
    if (enc == nullptr || T <= 0 || d <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (d != w.ctc_d_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d,
                w.ctc_d_enc);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const int32_t C = w.ctc_n_classes;
    const size_t Cz = static_cast<size_t>(C);
    if (C < 1 || w.ctc_weight.size() != Cz * static_cast<size_t>(d) || w.ctc_bias.size() != Cz ||
        w.ctc_blank_id != C - 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder (ctc): head weights do not match %d classes of width %d", C,
                d);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    std::vector<float> logp(static_cast<size_t>(T) * Cz);
    orvel::spectral::matmul_nt(T, C, d, enc, d, w.ctc_weight.data(), d, logp.data(), C);
    for (int32_t j = 0; j < T; ++j) {
        float* row = logp.data() + static_cast<size_t>(j) * Cz;
        for (size_t k = 0; k < Cz; ++k) row[k] += w.ctc_bias[k];
    }
    const double ms_proj = ms_since(t0);
    for (int32_t j = 0; j < T; ++j) {
        float* row = logp.data() + static_cast<size_t>(j) * Cz;
        const float m = row[argmax(row, C)];
        double s = 0.0;
        for (size_t k = 0; k < Cz; ++k) s += std::exp(static_cast<double>(row[k]) - static_cast<double>(m));
        const float shift = static_cast<float>(static_cast<double>(m) + std::log(s));
        for (size_t k = 0; k < Cz; ++k) row[k] -= shift;
    }
    if (orvel::debug::enabled()) {
        const int64_t row_shape = C;
        orvel::debug::dump_host_f32("dec.ctc.logprobs.0", logp.data(), C, &row_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {T, C};
        orvel::debug::dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(T) * C, shape, 2,
                                    "decoder.ctc.logprobs");
    }
    const int32_t blank = C - 1;
    int32_t prev = -1;
    int emitted = 0;
    for (int32_t j = 0; j < T; ++j) {
        const float* row = logp.data() + static_cast<size_t>(j) * Cz;
        const int32_t k = argmax(row, C);
        if (k != prev && k != blank) {
            TdtToken tok;
            tok.id = k;
            tok.confidence = std::exp(row[k]);
            tok.frame = j;
            tok.duration = 1;
            out.push_back(tok);
            ++emitted;
        }
        prev = k;
    }
    log_msg(ORVEL_LOG_LEVEL_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, ms_proj, emitted);
    return ORVEL_STATUS_OK;
}

} // namespace orvel::parakeet
