/*
 * Turns encoder frames into tokens by greedy search, for transducer heads (TDT and RNN-T) and for
 * CTC. The transducer search alternates a prediction step, a joint step and Cursor::advance, which
 * picks the token and moves along the frames within the limits in SearchRules. One utterance runs
 * through transducer_greedy, while a batch keeps a Cursor per utterance and steps them together,
 * so both follow the same rules. Streaming carries the LSTM state and last token from call to call
 * and may keep its graphs. CTC needs no prediction: it projects, normalizes and collapses repeats.
 */
#include "models/parakeet/decoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "core/debug.h"
#include "core/log.h"
#include "frontend/spectral.h"
#include "layers/threads.h"
#include "models/parakeet/hparams.h"
#include "models/parakeet/pred_joint.h"

namespace orvel::parakeet {

namespace {

// Lowest index among equal maxima; a NaN never replaces the best.
int32_t argmax(const float* v, int32_t n) { return first_argmax(v, n); }

double ms_since(int64_t t0) { return static_cast<double>(ggml_time_us() - t0) / 1000.0; }

// Selects the log tag, whether duration logits are read, and whether the head must be RNN-T before
// anything is built.
enum class Mode { tdt, rnnt, rnnt_stream };

const char* tag(Mode m) {
    switch (m) {
    case Mode::tdt: return "parakeet decoder";
    case Mode::rnnt: return "parakeet decoder (rnnt)";
    case Mode::rnnt_stream: return "parakeet decoder (rnnt-stream)";
    }
    return "parakeet decoder";
}

// Compares bit patterns, not values: 0.0 and -0.0 differ, and equal NaN patterns match. A
// remembered prediction may stand in for a new one only if its input was the very same bits.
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

// Guards every state that comes from outside the current search: the layer count is checked before
// the per-layer sizes, so h and c can be indexed by the same l.
bool state_has_shape(const LstmState& s, int32_t n_layers, int32_t hidden) {
    if (s.h.size() != static_cast<size_t>(n_layers) || s.c.size() != static_cast<size_t>(n_layers)) return false;
    for (size_t l = 0; l < s.h.size(); ++l)
        if (s.h[l].size() != static_cast<size_t>(hidden) || s.c[l].size() != static_cast<size_t>(hidden)) return false;
    return true;
}

// Writes the first prediction and joint result under fixed names ending in 0. The state passed in
// must be the one after the prediction, and it must be dumped before advance(), which swaps it
// away when a token is emitted.
void dump_first_step(int32_t hidden, int32_t n_layers, const std::vector<float>& embed, const LstmState& out,
                     const std::vector<float>& logits, int32_t joint_n) {
    const int64_t H = hidden;
    orvel::debug::dump_host_f32("dec.embed.0", embed.data(), H, &H, 1, "decoder.embed");
    char name[64];
    for (int32_t l = 0; l < n_layers; ++l) {
        std::snprintf(name, sizeof name, "dec.lstm.%d.h.0", l);
        orvel::debug::dump_host_f32(name, out.h[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%d.c.0", l);
        orvel::debug::dump_host_f32(name, out.c[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
    }
    const int64_t N = joint_n;
    orvel::debug::dump_host_f32("dec.joint.0", logits.data(), N, &N, 1, "decoder.joint");
}

// What bounds one greedy transducer search: the token and duration logits
// it reads, the per-frame symbol budget and the iteration cap.
struct SearchRules {
    bool tdt = false;
    int32_t vocab = 0;
    int32_t blank = 0;
    int64_t n_dur = 0;
    int64_t M = 0; // max symbols per frame
    int64_t T = 0;
    int64_t cap = 0;
    int64_t frame_offset = 0;
    const std::vector<int32_t>* durations = nullptr;
};

// The result points into w.durations, so w must outlive it. The cap grows with the input, 16
// iterations a frame plus 1024: 100 frames give 2624. It is what ends a search that stays on a
// frame when max_symbols is below 1 and sets no budget.
SearchRules search_rules(const HostDecoderWeights& w, bool tdt, int32_t T, int64_t frame_offset) {
    SearchRules r;
    r.tdt = tdt;
    r.vocab = w.predictor.vocab;
    r.blank = w.blank_id;
    r.n_dur = tdt ? static_cast<int64_t>(w.durations.size()) : 0;
    // 64-bit throughout: durations and max_symbols come from the model file.
    r.M = w.max_symbols;
    r.T = T;
    r.cap = 16 * static_cast<int64_t>(T) + 1024;
    r.frame_offset = frame_offset;
    r.durations = &w.durations;
    return r;
}

// One utterance's place in a greedy transducer search: the frame, the
// symbols emitted on it, the LSTM state before the last emitted token (in)
// and after the latest prediction (cur).
struct Cursor {
    // n counts the steps spent on frame t without leaving it, zero-duration blanks included, and
    // goes back to 0 when t moves. iters counts steps over the whole search, plus those charged
    // without being run.
    int64_t t = 0, iters = 0, n = 0;
    // True when the next joint step needs a new prediction. It starts true because no prediction
    // exists yet; after a blank it is false, since the token and state fed to the predictor have
    // not changed.
    bool predict = true;
    // -1 means no token has been emitted yet.
    int32_t last = -1;
    LstmState in, cur;

    // Both bounds matter: t < T keeps the frame offset into the projected encoder output in range,
    // and the cap ends a search that does not reach the last frame.
    bool active(const SearchRules& r) const { return t < r.T && iters < r.cap; }

    // Reads the joint's logits: emits a non-blank token (taking the state
    // it was predicted from) and moves on along the frames.
    // `conf`, when given and a number, is the emitted token's confidence
    // already computed (by token_confidence over the same logits).
    void advance(const SearchRules& r, const float* logits, std::vector<float>& scratch, std::vector<TdtToken>& out,
                 const float* conf = nullptr) {
        const int32_t token = argmax(logits, r.vocab);
        int64_t dur = 1;
        if (r.tdt) {
            // With a single duration there is nothing to choose, so entry 0 is taken without
            // reading the logits. The duration logits start right after the vocab token logits.
            const int32_t di = r.n_dur >= 2 ? argmax(logits + r.vocab, static_cast<int32_t>(r.n_dur)) : 0;
            dur = (*r.durations)[static_cast<size_t>(di)];
        }
        predict = token != r.blank;
        if (token != r.blank) {
            TdtToken tok;
            tok.id = token;
            tok.confidence = conf != nullptr && !std::isnan(*conf) ? *conf : token_confidence(logits, r.vocab, scratch);
            // Frames are numbered from the start of the stream: with an offset of 50, a token
            // found at t = 3 gets frame 53. The sum is made in 64 bits and clamped before it is
            // narrowed.
            tok.frame = static_cast<int32_t>(std::min<int64_t>(r.frame_offset + t, INT32_MAX));
            tok.duration = r.tdt ? static_cast<int32_t>(dur) : 1;
            out.push_back(tok);
            // The state after the latest prediction becomes the input of the next one. What lands
            // in cur is the older state, which the next prediction overwrites; a blank skips the
            // swap, so in still belongs to the last emitted token.
            in.swap(cur);
            last = token;
        }
        const int64_t M = r.M;
        if (r.tdt) {
            // A positive duration is a jump and may pass the end of the input, which simply ends
            // the search. For example t = 7 with duration 4 goes to 11, and the frames between are
            // not looked at.
            if (dur > 0) {
                t += dur;
                n = 0;
                iters += 1;
            } else if (M >= 1 && n + 1 >= M) {
                t += 1;
                n = 0;
                iters += 1;
            } else if (token == r.blank && M >= 1) {
                // Charge the frame's remaining symbol budget at once.
                const int64_t rest = M - (n + 1);
                if (iters + 1 + rest < r.cap) {
                    t += 1;
                    n = 0;
                    iters += 1 + rest;
                } else {
                    // Charging the rest would reach the cap, so the steps are taken singly and the
                    // search stops on the cap just as an uncharged one would.
                    n += 1;
                    iters += 1;
                }
            } else {
                n += 1;
                iters += 1;
            }
        } else {
            // RNN-T has no durations: a blank moves on by one frame, and so does the token that
            // fills the budget. Any other token stays on the frame to look for more.
            if (token == r.blank || (M >= 1 && n + 1 >= M)) {
                t += 1;
                n = 0;
            } else {
                n += 1;
            }
            iters += 1;
        }
    }
};

// What a transducer decode carries in and out: the LSTM state before the
// last emitted token and that token.
struct Carry {
    LstmState in;
    int32_t last_token = -1;
};

// The shared greedy loop of the three transducer decoders. `carry` holds
// the starting state on entry and the final one on a successful return.
// The search reads vocab token logits and, for TDT, the duration logits
// after them out of the joint's outputs.
bool search_shapes_ok(const HostDecoderWeights& w, bool tdt) {
    const int32_t vocab = w.predictor.vocab;
    const int64_t n_dur = tdt ? static_cast<int64_t>(w.durations.size()) : 0;
    // These checks keep later reads in range: the blank must be a token the search can pick, the
    // joint must supply all token and duration logits, and TDT needs at least one duration because
    // entry 0 is read even when there is no choice.
    return vocab >= 1 && w.blank_id >= 0 && w.blank_id < vocab && w.predictor.hidden == w.joint.pred_hidden &&
           static_cast<int64_t>(w.joint.joint_n) >= vocab + n_dur && (!tdt || n_dur >= 1);
}

// Decodes T frames of width d and appends to out, which is not cleared. carry may be null for a
// search that starts from zero state and returns none; kept may be null for graphs that last only
// for this call. On failure carry is left unwritten, though tokens already found stay in out.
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

    TransducerGraphs local;
    // Kept graphs are reused on their ready flags and thread count alone, so one TransducerGraphs
    // must serve a single set of weights.
    TransducerGraphs& graphs = kept != nullptr ? *kept : local;
    PredGraph& pg = graphs.pred;
    // Kept workers sleep between decodes instead of polling beside the encoder.
    struct PauseOnExit {
        PredGraph* g;
        // A destructor covers the early error returns as well as the normal one. The pointer is
        // null for graphs local to this call, which have no later decode to wait for.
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
        build_pred_graph(pg, pred, threads, &joint);
        if (pg.ready) build_joint_graph(jg, joint, pg.backend);
        graphs.n_threads = pg.ready && jg.ready ? threads : 0;
        // The remembered prediction came from the graphs just replaced, so it is dropped with
        // them.
        graphs.step_valid = false;
    }
    if (!pg.ready || !jg.ready || !search_shapes_ok(w, tdt)) {
        // Nothing half-built is kept for the next call.
        graphs.enc_proj.release();
        jg.release();
        pg.release();
        graphs.n_threads = 0;
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
        return ORVEL_STATUS_BACKEND_ERROR;
    }

    Cursor c;
    // cur is only given its shape here; the first prediction fills it before the joint or a dump
    // reads it.
    c.cur.reset(pg.n_layers, pg.hidden);
    if (carry != nullptr && state_has_shape(carry->in, pg.n_layers, pg.hidden) && carry->last_token >= -1 &&
        carry->last_token < vocab) {
        c.in = carry->in;
        c.last = carry->last_token;
    } else {
        // A carried state of another shape (or a token outside the
        // vocabulary) starts the stream afresh.
        c.in.reset(pg.n_layers, pg.hidden);
    }

    std::vector<float> enc_proj;
    int64_t t0 = ggml_time_us();
    // The encoder half of the joint depends on the frame alone, so it is computed once for all T
    // frames. The loop then just picks row t, J floats wide, however many symbols a frame yields.
    if (!precompute_enc_proj_ggml(joint, pg.backend, graphs.enc_proj, enc, T, d, enc_proj)) {
        graphs.enc_proj.release();
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: enc_proj graph failed",
                mode == Mode::rnnt_stream ? "parakeet decoder (rnnt-stream)" : "parakeet decoder");
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    const double ms_enc_proj = ms_since(t0);

    const SearchRules rules = search_rules(w, tdt, T, frame_offset);
    const size_t J = static_cast<size_t>(joint.joint_h);
    bool first = true;
    bool have_pred = false;
    // The joint's prediction half of the latest prediction.
    std::vector<float> pred_proj(J);
    std::vector<float> embed, logits, scratch;
    int64_t us_pred = 0, us_joint = 0, us_conf = 0;
    const size_t tokens_before = out.size();

    // Each pass predicts if needed, runs the joint on frame t and lets advance() decide. After a
    // blank the prediction is skipped and pred_proj is used again with the next frame.
    while (c.active(rules)) {
        if (c.predict || !have_pred) {
            t0 = ggml_time_us();
            // Dumps want the step's own embedding: no memo then.
            const bool memo = kept != nullptr && !orvel::debug::enabled();
            // When a streaming chunk ends in a blank, the next chunk starts from the same token
            // and state, so its first prediction is the one last computed. The memo holds that
            // single step, and its output shapes are checked before it is used.
            if (memo && kept->step_valid && kept->step_token == c.last && same_bits(kept->step_in, c.in) &&
                state_has_shape(kept->step_out, pg.n_layers, pg.hidden) && kept->step_proj.size() == J) {
                // Copied rather than moved, because the memo must survive for a later call while
                // the search goes on to change cur.
                c.cur = kept->step_out;
                pred_proj = kept->step_proj;
            } else {
                // Fills three results at once: the new state in c.cur, the embedding for the dump,
                // and the joint's prediction half in pred_proj. c.in is kept as it is, so that the
                // memo can record it as the key below.
                predictor_step_ggml(pred, pg, c.last, c.in, c.cur, embed, &graphs.input_memo, pred_proj.data());
                if (memo) {
                    kept->step_in = c.in;
                    kept->step_out = c.cur;
                    kept->step_proj = pred_proj;
                    kept->step_token = c.last;
                    kept->step_valid = true;
                }
            }
            have_pred = true;
            us_pred += ggml_time_us() - t0;
        }
        t0 = ggml_time_us();
        joint_step_projected(joint, jg, enc_proj.data() + static_cast<size_t>(c.t) * J, pred_proj.data(), logits);
        us_joint += ggml_time_us() - t0;
        if (first) {
            first = false;
            if (orvel::debug::enabled()) dump_first_step(pg.hidden, pg.n_layers, embed, c.cur, logits, joint.joint_n);
        }
        t0 = ggml_time_us();
        c.advance(rules, logits.data(), scratch, out);
        us_conf += ggml_time_us() - t0;
    }
    const int64_t iters = c.iters;
    const int64_t cap = rules.cap;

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
    // Reaching the cap counts as failure even if that same step also passed the last frame. The
    // return comes before the carry is written, so a stream does not continue from such a search.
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
        carry->in = std::move(c.in);
        carry->last_token = c.last;
    }
    return ORVEL_STATUS_OK;
}

// Column counts the batched step graphs are built for: every count up to 8,
// then multiples of 8 (a step pays for at most 7 idle columns).
int32_t column_bucket(size_t k) {
    // For example 8 stays 8, 9 becomes 16, and 17 becomes 24.
    return k <= 8 ? static_cast<int32_t>(k) : static_cast<int32_t>((k + 7) / 8 * 8);
}

} // namespace

// Decodes n utterances together; utterance i has frames[i] rows of d floats starting at enc + i *
// stride. A problem with one utterance goes into its status entry and the others carry on, while a
// failed graph build or run ends the whole call through the return value, so callers must look at
// both.
orvel_status decode_transducer_batch(const HostDecoderWeights& w, const float* enc, int64_t stride,
                                     const std::vector<int32_t>& frames, int32_t d, int32_t n_threads,
                                     std::vector<std::vector<TdtToken>>& out, std::vector<orvel_status>& status) {
    const int64_t t_start = ggml_time_us();
    const size_t n = frames.size();
    // Both vectors get their size before any check, so they have an entry for each utterance even
    // when the call returns an error.
    out.assign(n, {});
    status.assign(n, ORVEL_STATUS_OK);
    if (n == 0) return ORVEL_STATUS_OK;
    if (enc == nullptr || d <= 0 || stride < 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Wider steps gain little once the products are compute-bound, and the
    // step graphs of every width up to n would grow with n squared.
    constexpr size_t kMaxColumns = 64;
    // 150 utterances run as parts of 64, 64 and 22. The recursion is one level deep, since no part
    // exceeds the limit.
    if (n > kMaxColumns) {
        for (size_t b = 0; b < n; b += kMaxColumns) {
            const size_t e = std::min(n, b + kMaxColumns);
            const std::vector<int32_t> part(frames.begin() + static_cast<std::ptrdiff_t>(b),
                                            frames.begin() + static_cast<std::ptrdiff_t>(e));
            std::vector<std::vector<TdtToken>> part_out;
            std::vector<orvel_status> part_status;
            const orvel_status st = decode_transducer_batch(w, enc + static_cast<int64_t>(b) * stride, stride, part, d,
                                                            n_threads, part_out, part_status);
            if (st != ORVEL_STATUS_OK) return st;
            for (size_t i = b; i < e; ++i) {
                out[i] = std::move(part_out[i - b]);
                status[i] = part_status[i - b];
            }
        }
        return ORVEL_STATUS_OK;
    }
    if (w.head_kind != static_cast<uint32_t>(HEAD_TDT) && w.head_kind != static_cast<uint32_t>(HEAD_RNNT))
        return ORVEL_STATUS_INVALID_ARGUMENT;
    const bool tdt = w.head_kind == static_cast<uint32_t>(HEAD_TDT);
    const HostPredictor& pred = w.predictor;
    const HostJoint& joint = w.joint;
    if (d != joint.d_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: enc d_model mismatch (got %d, expected %d)",
                tag(tdt ? Mode::tdt : Mode::rnnt), d, joint.d_enc);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    PredGraph pg; // its backend and thread pool serve the batched graphs
    build_pred_graph(pg, pred, n_threads < 1 ? default_n_threads(8) : n_threads);
    if (!pg.ready || !search_shapes_ok(w, tdt)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    const size_t H = static_cast<size_t>(pg.hidden), L = static_cast<size_t>(pg.n_layers);
    const size_t J = static_cast<size_t>(joint.joint_h), N = static_cast<size_t>(joint.joint_n);

    std::vector<std::vector<float>> enc_proj(n);
    // Each utterance's joint prediction half of its latest prediction.
    std::vector<std::vector<float>> pred_proj(n);
    // Cursors are indexed by utterance and stay put. The active list holds indices into them, so
    // finished utterances drop out without moving any LSTM state.
    std::vector<Cursor> cur(n);
    std::vector<SearchRules> rules(n);
    std::vector<char> has_pred(n, 0);
    std::vector<size_t> active;
    for (size_t i = 0; i < n; ++i) {
        // A rejected utterance does not enter the active list, so its empty projection and default
        // rules are not used by the loop.
        if (frames[i] <= 0) {
            status[i] = ORVEL_STATUS_INVALID_ARGUMENT;
            continue;
        }
        if (!precompute_enc_proj_ggml(joint, pg.backend, enc + static_cast<int64_t>(i) * stride, frames[i], d,
                                      enc_proj[i])) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: enc_proj graph failed");
            status[i] = ORVEL_STATUS_BACKEND_ERROR;
            continue;
        }
        rules[i] = search_rules(w, tdt, frames[i], 0);
        cur[i].in.reset(pg.n_layers, pg.hidden);
        cur[i].cur.reset(pg.n_layers, pg.hidden);
        pred_proj[i].assign(J, 0.0f);
        active.push_back(i);
    }

    std::vector<std::unique_ptr<StepColumns>> graphs;
    // Slots are indexed by the rounded width, and a graph is built when its width first occurs and
    // then kept for the rest of the call. The graphs sit behind pointers because a later request
    // may resize the vector while an earlier graph is still in use.
    auto graph_for = [&](size_t k) -> StepColumns* {
        const int32_t cols = column_bucket(k);
        if (graphs.size() < static_cast<size_t>(cols) + 1) graphs.resize(static_cast<size_t>(cols) + 1);
        std::unique_ptr<StepColumns>& g = graphs[static_cast<size_t>(cols)];
        if (g == nullptr) {
            g = std::make_unique<StepColumns>();
            if (!build_step_columns(*g, pred, joint, pg.backend, cols, w.blank_id)) return nullptr;
        }
        return g.get();
    };
    // Host images of the graphs' inputs, column-major with the graphs' strides.
    std::vector<float> embed_buf, c_buf, pred_buf, proj_buf, logits_buf, scratch, input_buf, missing_buf, conf_buf;
    // missing lists each unknown token once; col_missing gives each predicting column its index in
    // that list, or -1 if the memo already supplied the product.
    std::vector<int32_t> missing, col_missing;
    // Layer 0's input products of the tokens seen; a step computes only
    // those of the tokens not found here.
    TokenInputMemo memo;
    memo.reset(pred.layers[0].t_Wx, pred.vocab, 4 * pg.hidden);
    std::vector<std::vector<float>> h_buf(L);
    std::vector<size_t> predicting;
    bool first = true;
    int64_t steps = 0;
    while (!active.empty()) {
        // Only utterances that have just emitted a token, or have no prediction yet, need the
        // predictor. If 2 of 5 active ones emitted, the prediction runs for 2 columns and the
        // joint for 5.
        predicting.clear();
        for (size_t i : active)
            if (cur[i].predict || has_pred[i] == 0) predicting.push_back(i);
        if (!predicting.empty()) {
            StepColumns* g = graph_for(predicting.size());
            if (g == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
                return ORVEL_STATUS_BACKEND_ERROR;
            }
            const size_t cols = static_cast<size_t>(g->cols);
            const size_t W = 4 * H;
            // Layer l of column j starts at (l * cols + j) * H here, while h_buf has one buffer
            // per layer. Filling with zeros gives the idle columns of a rounded-up width a defined
            // input.
            c_buf.assign(H * cols * L, 0.0f);
            for (size_t l = 0; l < L; ++l) h_buf[l].assign(H * cols, 0.0f);
            // Layer 0's input products: kept ones from the memo, the others
            // (each token once) by the input graph of their own count. A
            // column's product does not depend on its neighbours, so either
            // way it is what the lone step computes.
            input_buf.assign(W * cols, 0.0f);
            missing.clear();
            col_missing.assign(predicting.size(), -1);
            for (size_t j = 0; j < predicting.size(); ++j) {
                const Cursor& c = cur[predicting[j]];
                for (size_t l = 0; l < L; ++l) {
                    // The step starts from in, the state before the last emitted token, and not
                    // from cur, which holds an older state after the swap in advance().
                    std::copy_n(c.in.h[l].data(), H, h_buf[l].data() + j * H);
                    std::copy_n(c.in.c[l].data(), H, c_buf.data() + (l * cols + j) * H);
                }
                if (const float* row = memo.find(c.last)) {
                    std::copy_n(row, W, input_buf.data() + j * W);
                    continue;
                }
                const auto at = std::find(missing.begin(), missing.end(), c.last);
                // The index is taken before the push, which may invalidate the iterator. For a new
                // token it equals the list's length, the place the push will fill: unknown tokens
                // 7, 7, 3 give missing {7, 3} and columns 0, 0, 1.
                col_missing[j] = static_cast<int32_t>(at - missing.begin());
                if (at == missing.end()) missing.push_back(c.last);
            }
            if (!missing.empty()) {
                // This may be the same graph as g when both counts round to one width. That works
                // because the products are read back to the host before input_proj_in is written
                // again for the prediction.
                StepColumns* gi = graph_for(missing.size());
                if (gi == nullptr) {
                    log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
                    return ORVEL_STATUS_BACKEND_ERROR;
                }
                const size_t mc = static_cast<size_t>(gi->cols);
                embed_buf.assign(H * mc, 0.0f);
                for (size_t k = 0; k < missing.size(); ++k) {
                    const int32_t tok = missing[k];
                    // As in the one-utterance step: a token outside the table feeds zeros.
                    if (tok >= 0 && tok < pred.vocab && (static_cast<size_t>(tok) + 1) * H <= pred.embedding.size())
                        std::copy_n(pred.embedding.data() + static_cast<size_t>(tok) * H, H, embed_buf.data() + k * H);
                }
                ggml_backend_tensor_set(gi->embed_in, embed_buf.data(), 0, embed_buf.size() * sizeof(float));
                if (!step_columns_compute(pg.backend, gi->input)) return ORVEL_STATUS_BACKEND_ERROR;
                missing_buf.resize(W * mc);
                ggml_backend_tensor_get(gi->input_proj_in, missing_buf.data(), 0, W * mc * sizeof(float));
                // The memo may decline a token by returning null. The columns are therefore filled
                // from missing_buf directly, not by looking the token up again.
                for (size_t k = 0; k < missing.size(); ++k)
                    if (float* row = memo.add(missing[k])) std::copy_n(missing_buf.data() + k * W, W, row);
                for (size_t j = 0; j < predicting.size(); ++j)
                    if (col_missing[j] >= 0)
                        std::copy_n(missing_buf.data() + static_cast<size_t>(col_missing[j]) * W, W,
                                    input_buf.data() + j * W);
            }
            ggml_backend_tensor_set(g->input_proj_in, input_buf.data(), 0, W * cols * sizeof(float));
            for (size_t l = 0; l < L; ++l) {
                ggml_backend_tensor_set(g->h_in[l], h_buf[l].data(), 0, h_buf[l].size() * sizeof(float));
                ggml_backend_tensor_set(g->c_in[l], c_buf.data() + l * cols * H, 0, cols * H * sizeof(float));
            }
            if (!step_columns_compute(pg.backend, g->pred)) return ORVEL_STATUS_BACKEND_ERROR;
            for (size_t l = 0; l < L; ++l) {
                // The input buffers are reused for the outputs, which have the same layout; the
                // inputs were already handed to the graph and remain in each cursor's in.
                ggml_backend_tensor_get(g->h_out[l], h_buf[l].data(), 0, cols * H * sizeof(float));
                ggml_backend_tensor_get(g->c_out[l], c_buf.data() + l * cols * H, 0, cols * H * sizeof(float));
            }
            pred_buf.resize(J * cols);
            ggml_backend_tensor_get(g->joint_proj, pred_buf.data(), 0, J * cols * sizeof(float));
            for (size_t j = 0; j < predicting.size(); ++j) {
                // Results go back by column to the utterance that owned it, into cur and not in,
                // so that in stays the start state until a token is actually emitted.
                Cursor& c = cur[predicting[j]];
                for (size_t l = 0; l < L; ++l) {
                    std::copy_n(h_buf[l].data() + j * H, H, c.cur.h[l].data());
                    std::copy_n(c_buf.data() + (l * cols + j) * H, H, c.cur.c[l].data());
                }
                std::copy_n(pred_buf.data() + j * J, J, pred_proj[predicting[j]].data());
                has_pred[predicting[j]] = 1;
            }
        }

        // The joint covers every active utterance and may use another width than the prediction
        // did. This is why the prediction halves are kept on the host for each utterance and
        // gathered into columns again here.
        StepColumns* g = graph_for(active.size());
        if (g == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        const size_t cols = static_cast<size_t>(g->cols);
        pred_buf.assign(J * cols, 0.0f);
        proj_buf.assign(J * cols, 0.0f);
        for (size_t j = 0; j < active.size(); ++j) {
            const Cursor& c = cur[active[j]];
            std::copy_n(pred_proj[active[j]].data(), J, pred_buf.data() + j * J);
            // Utterances stand on different frames, so each column takes its own row t. The index
            // is in range because the active list holds only cursors with t < T.
            std::copy_n(enc_proj[active[j]].data() + static_cast<size_t>(c.t) * J, J, proj_buf.data() + j * J);
        }
        ggml_backend_tensor_set(g->pred_proj_in, pred_buf.data(), 0, pred_buf.size() * sizeof(float));
        ggml_backend_tensor_set(g->enc_proj_in, proj_buf.data(), 0, proj_buf.size() * sizeof(float));
        if (!step_columns_compute(pg.backend, g->joint)) return ORVEL_STATUS_BACKEND_ERROR;
        logits_buf.resize(N * cols);
        ggml_backend_tensor_get(g->out, logits_buf.data(), 0, N * cols * sizeof(float));
        // Dumps turn the logits into log-probabilities first, as the lone
        // decode does: the confidence is then computed from those.
        const bool dumps = orvel::debug::enabled();
        conf_buf.resize(cols);
        if (!dumps) ggml_backend_tensor_get(g->conf, conf_buf.data(), 0, cols * sizeof(float));
        ++steps;

        // Packs the list in place while walking it: kept is never ahead of j, so no unread entry
        // is overwritten. If 1 finishes in {0, 1, 2}, the list becomes {0, 2}.
        size_t kept = 0;
        for (size_t j = 0; j < active.size(); ++j) {
            const size_t i = active[j];
            float* logits = logits_buf.data() + j * N;
            if (orvel::debug::enabled()) to_log_probs(logits, N);
            if (first && j == 0 && orvel::debug::enabled()) {
                std::vector<float> embed(H, 0.0f), lg(logits, logits + N);
                dump_first_step(pg.hidden, pg.n_layers, embed, cur[i].cur, lg, joint.joint_n);
            }
            cur[i].advance(rules[i], logits, scratch, out[i], dumps ? nullptr : conf_buf.data() + j);
            if (cur[i].active(rules[i])) {
                active[kept++] = i;
            } else if (cur[i].iters >= rules[i].cap) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: hit iteration cap (%lld) \xE2\x80\x94 pathological logits or loop bug",
                        tag(tdt ? Mode::tdt : Mode::rnnt), static_cast<long long>(rules[i].cap));
                status[i] = ORVEL_STATUS_BACKEND_ERROR;
            }
        }
        active.resize(kept);
        first = false;
    }
    log_msg(ORVEL_LOG_LEVEL_DEBUG, "%s: %zu utterances in %lld lock-step steps, total=%.1f ms",
            tag(tdt ? Mode::tdt : Mode::rnnt), n, static_cast<long long>(steps), ms_since(t_start));
    return ORVEL_STATUS_OK;
}

// One minus the entropy of the softmax divided by its maximum, ln(n): close to 1 when one token
// holds all the probability, and near 0 when all are equal. For two equal logits each p is 0.5,
// the entropy is ln 2, and the result is about 0. scratch only grows, so callers can reuse it
// between tokens.
float token_confidence(const float* logits, int32_t n, std::vector<float>& scratch) {
    if (logits == nullptr || n <= 0) return 1.0f;
    const float m = logits[argmax(logits, n)];
    if (scratch.size() < static_cast<size_t>(n)) scratch.resize(static_cast<size_t>(n));
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Subtracting the maximum keeps each exponential at or below 1, so large logits do not
        // overflow, and the sum is at least 1.
        scratch[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        s += scratch[static_cast<size_t>(i)];
    }
    const float q = static_cast<float>(1.0 / s);
    double H = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(scratch[static_cast<size_t>(i)] * q);
        // The small constant keeps the logarithm finite when p has underflowed to 0.
        H += -p * std::log(p + 1e-10);
    }
    const double L = std::log(static_cast<double>(n));
    // A single class has ln(1) = 0 as its maximum entropy, which would divide by zero; its choice
    // is certain, so the confidence is 1.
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
    // The search works on copies. The caller's state and token are replaced together and only on
    // success, so after a failure they still describe the point before this chunk.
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

// Decodes one whole utterance: the repeat check starts afresh on each call, so a token running
// across two calls would be emitted twice. Tokens are appended to out.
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
    // The sizes are compared before the raw pointers are used. The blank must be the last class,
    // since the search below takes C - 1 for it.
    if (C < 1 || w.ctc_weight.size() != Cz * static_cast<size_t>(d) || w.ctc_bias.size() != Cz ||
        w.ctc_blank_id != C - 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder (ctc): head weights do not match %d classes of width %d", C,
                d);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    std::vector<float> logp(static_cast<size_t>(T) * Cz);
    // Each output row holds one frame's product with every class's weight row, giving T rows of C
    // scores; the bias is added afterwards.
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
        // Log-softmax with the maximum taken out first, so the exponentials cannot overflow; the
        // sum is kept in double. Scores {0, 0} give m = 0, s = 2 and a shift of about 0.693, so
        // each class ends at probability 0.5.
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
        // A run of one class yields one token, placed on the run's first frame with that frame's
        // probability as its confidence.
        if (k != prev && k != blank) {
            TdtToken tok;
            tok.id = k;
            tok.confidence = std::exp(row[k]);
            tok.frame = j;
            tok.duration = 1;
            out.push_back(tok);
            ++emitted;
        }
        // Updated on blanks too, so a blank separates repeats: the classes 5, 5, blank, 5 emit
        // token 5 at frames 0 and 3.
        prev = k;
    }
    log_msg(ORVEL_LOG_LEVEL_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, ms_proj, emitted);
    return ORVEL_STATUS_OK;
}

} // namespace orvel::parakeet
