// One Whisper run: features, then 30-second windows chosen by a seek that
// advances by what each window's timestamps say was consumed. Each window is
// encoded once, then decoded with a temperature ladder whose first acceptable
// attempt (or last attempt) is kept.
#include "models/whisper/run.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/backends.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/step_attention.h"
#include "layers/threads.h"
#include "models/whisper/graphs.h"
#include "models/whisper/model.h"
#include "models/whisper/run_ext.h"
#include "models/whisper/sampling.h"
#include "models/whisper/timestamps.h"
#include "models/whisper/window.h"

namespace orvel::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// A finite value added to an attention score to switch a position off: after the softmax its
// weight is zero.
constexpr float kMaskOff = -1e9f;
// Bound on the steps after the prompt pass, and so on the tokens one attempt can record.
constexpr int kMaxSteps = 256;

int64_t now_us() { return ggml_time_us(); }

// Returns an empty string when there is nothing but blanks. Both positions are inclusive, hence
// the + 1.
std::string trim_ws(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

using debug::dump_if;

// One rung of the temperature ladder. `generated` holds the recorded tokens including timestamps
// but not end-of-text, and `text` the plain text among them. n_sampled counts draws, end-of-text
// included, so it can exceed the recorded length by one; it is the divisor for `avg`.
struct Attempt {
    float temperature = 0.0f;
    std::vector<int32_t> generated;
    std::vector<int32_t> text;
    int32_t n_sampled = 0;
    double sum_logprob = 0.0;
    bool ended_on_eot = false;
    float ratio = 0.0f;
    float avg = kNegInf;
};

// Done also covers running out of steps or of cache rows. Failed leaves its status in Run::fail.
enum class Outcome { Done, Aborted, Failed };

// The state of one whisper_run call. The session and the model are borrowed. Sizes and special
// tokens are set once before the windows start, while history, run_text and possibly lang_token
// are filled as windows are decoded. A token field of -1 means that no such token is known.
struct Run {
    WhisperSession* s = nullptr;
    WhisperModel* m = nullptr;
    orvel_whisper_run_ext opt{};
    std::mt19937 gen;
    bool multilingual = false;
    bool want_ts = false;
    bool short_form = true;
    bool dumping = false;
    int32_t n_mels = 0, win_frames = 0, n_text_ctx = 0, frames = 0;
    int64_t vocab = 0;
    int32_t eot = kDefaultEot, sot = -1, no_ts = -1, ts_begin = -1, prev_sot = -1;
    int32_t task_token = -1, lang_token = -1;
    int32_t max_prompt = 0;
    std::vector<int32_t> prompt;
    // One token list per segment kept so far, oldest first; build_prefix turns them into the
    // conditioning of later windows.
    std::vector<std::vector<int32_t>> history;
    std::vector<int32_t> run_text;
    int64_t decode_start = -1;
    orvel_status fail = ORVEL_STATUS_OK;
    // Host-work breakdown of the prompt pass and the steps.
    PhaseTime cpu_parts[2][4];

    // Timestamp tokens fill the range from ts_begin to the end of the vocabulary.
    bool is_ts(int32_t t) const { return t >= ts_begin && t < vocab; }
    // Polls the caller's callback and records a hit on the session, so the flag outlives this
    // object.
    bool aborted() {
        if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
            s->aborted = true;
            return true;
        }
        return false;
    }
    ggml_backend_sched_t sched() { return s->sched_backends.sched(kSchedGraphNodes); }

    std::vector<int32_t> build_prefix(bool conditioned, bool first_window, size_t& sot_index) const;
    orvel_status detect_language(int T_enc);
    orvel_status prepare_cache(int T_enc);
    orvel_status prompt_pass(const std::vector<int32_t>& prefix, size_t sot_index, int T_enc, bool first_attempt,
                             bool first_window, int32_t max_init, float& no_speech, Attempt& a, int32_t& first_token);
    Outcome decode_steps(size_t n_prefix, int T_enc, bool dump_step, int32_t max_init, int32_t token, Attempt& a);
    int32_t pick(std::vector<float>& logits, const Attempt& a, int32_t max_init, int phase, double& lp);
    void finish();
    void perf_report() const;
};

} // namespace

// Decodes the start token alone, without the cache, and picks the language whose token scores
// highest. The encoder output is read from s->enc_out_host, which must already hold T_enc frames.
// If no language id lies in the vocabulary, `token` and `code` stay unchanged and the call still
// returns OK, so the caller has to check the token.
orvel_status detect_language_token(WhisperSession* s, WhisperModel* m, int T_enc, int32_t& token, std::string& code) {
    const size_t n = s->enc_out_host.size();
    const int32_t sot_token = m->hparams.decoder_start_token_id;
    const int64_t vocab = m->hparams.vocab_size;
    if (!ensure_compute_ctx(s, kPrefillCtxBytes)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    WhisperDecoderGraph g = build_decoder_prefill_graph(s->compute_ctx, m->weights, m->hparams, 1, T_enc, s->dec_flash);
    if (g.graph == nullptr || g.logits_raw == nullptr || g.token_ids == nullptr || g.encoder_out == nullptr)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Must be set before allocation: without the output flag the allocator may hand this tensor's
    // memory to a later node, and the read below would get other data.
    ggml_set_output(g.logits_raw);
    ggml_backend_sched_t sc = s->sched_backends.sched(kSchedGraphNodes);
    if (sc == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status ast = alloc_compute_graph(sc, g.graph, "whisper run", -1.0, "language detection");
        ast != ORVEL_STATUS_OK)
        return ast;
    ggml_backend_tensor_set(g.token_ids, &sot_token, 0, sizeof sot_token);
    // Demands an exact match, so that the copy fills the whole input and cannot run past it when
    // the host copy was made for another encoder length.
    if (ggml_nbytes(g.encoder_out) != n * sizeof(float)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_set(g.encoder_out, s->enc_out_host.data(), 0, n * sizeof(float));
    if (g.pos_ids != nullptr) {
        const int32_t zero = 0;
        ggml_backend_tensor_set(g.pos_ids, &zero, 0, sizeof zero);
    }
    if (g.causal_mask != nullptr) {
        // With a single token there is no later position to hide, so the mask is all zeros.
        const std::vector<float> open(static_cast<size_t>(ggml_nelements(g.causal_mask)), 0.0f);
        ggml_backend_tensor_set(g.causal_mask, open.data(), 0, open.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(sc, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    std::vector<float> logits(static_cast<size_t>(vocab));
    // The read below takes a full vocabulary row, so a smaller tensor is refused first.
    if (ggml_nbytes(g.logits_raw) < logits.size() * sizeof(float)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
    // `best` is an index into the language lists and not a token id. The comparison is strict, so
    // on equal scores the earlier language stays.
    int best = -1;
    for (size_t i = 0; i < m->language_token_ids.size(); ++i) {
        const int32_t id = m->language_token_ids[i];
        if (id < 0 || id >= vocab) continue;
        if (best < 0 || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(m->language_token_ids[static_cast<size_t>(best)])])
            best = static_cast<int>(i);
    }
    if (best >= 0) {
        token = m->language_token_ids[static_cast<size_t>(best)];
        if (static_cast<size_t>(best) < m->language_codes.size()) code = m->language_codes[static_cast<size_t>(best)];
    }
    return ORVEL_STATUS_OK;
}


namespace {

// Every later window's conditioning: entries whose second-to-last token is a
// timestamp end on a repeated timestamp that the next window does not need.
std::vector<int32_t> flatten(const std::vector<std::vector<int32_t>>& history, const Run& r) {
    std::vector<int32_t> flat;
    for (const auto& e : history) {
        size_t n = e.size();
        // The entry [t1, word, t2, t2] has a timestamp second to last, so 4 tokens become 3 and
        // one t2 remains. Entries shorter than 3 are kept whole.
        if (n >= 3 && r.is_ts(e[n - 2])) --n;
        flat.insert(flat.end(), e.begin(), e.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return flat;
}

// Builds what the decoder reads before its first draw: optional earlier context led by the
// previous-text token, then the start token, language and task for a multilingual model, and the
// no-timestamps token when timestamps are off. sot_index reports where the start token landed,
// since prompt_pass reads that row. A multilingual run without context or timestamps gives 4
// tokens and sot_index 0.
std::vector<int32_t> Run::build_prefix(bool conditioned, bool first_window, size_t& sot_index) const {
    std::vector<int32_t> tail{sot};
    if (multilingual) {
        tail.push_back(lang_token);
        tail.push_back(task_token);
    }
    if (!want_ts) tail.push_back(no_ts);
    const bool all_segments = opt.prompt_condition == ORVEL_WHISPER_PROMPT_ALL_SEGMENTS;
    std::vector<int32_t> p;
    // History is used only with conditioning on, something kept and a previous-text token in the
    // model. Otherwise the caller's prompt may lead on its own: on the first window, or on each
    // window in all-segments mode.
    if (conditioned && !history.empty() && prev_sot >= 0) {
        const std::vector<int32_t> flat = flatten(history, *this);
        size_t n = std::min(static_cast<size_t>(max_prompt), flat.size());
        // The part that is not trimmed: the previous-text token, the caller's prompt when it is
        // repeated in every window, and the tail.
        const size_t fixed = 1 + (all_segments ? prompt.size() : 0) + tail.size();
        // A long history must not refuse a later window: its oldest tokens go
        // until half the context is free for decoding again.
        const size_t ctx = static_cast<size_t>(n_text_ctx);
        if (fixed + n >= ctx) {
            // With a context of 448, fixed = 5 and n = 446, the sum 451 does not fit; the budget
            // is 448 - 224 = 224, so n drops to 219. The comparison before the subtraction matters
            // because size_t would wrap when the fixed part alone is over the budget.
            const size_t budget = ctx - ctx / 2;
            n = std::min(n, budget > fixed ? budget - fixed : 0);
        }
        p.push_back(prev_sot);
        if (all_segments) p.insert(p.end(), prompt.begin(), prompt.end());
        // Taken from the end of the flat history, so the newest tokens are the ones that stay next
        // to the start token.
        p.insert(p.end(), flat.end() - static_cast<std::ptrdiff_t>(n), flat.end());
    } else if (!prompt.empty() && prev_sot >= 0 && (first_window || all_segments)) {
        p.push_back(prev_sot);
        p.insert(p.end(), prompt.begin(), prompt.end());
    }
    sot_index = p.size();
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Copies this window's encoder output to the host, where detect_language_token expects it. The
// token and the session's language then hold for all later windows, as run_windows detects on the
// first window alone.
orvel_status Run::detect_language(int T_enc) {
    const WhisperEncOut& eo = s->enc_out;
    const size_t n = static_cast<size_t>(eo.n_state) * static_cast<size_t>(T_enc);
    s->enc_out_host.resize(n);
    ggml_backend_tensor_get(eo.tensor, s->enc_out_host.data(), 0, n * sizeof(float));
    return detect_language_token(s, m, T_enc, lang_token, s->language);
}

// Makes the cache fit this window's encoder length and fills its cross part. It runs once per
// window, after the encoder and before the ladder: the cross keys and values depend on the audio,
// not on the temperature, so every attempt shares them.
orvel_status Run::prepare_cache(int T_enc) {
    WhisperKvCache& kv = s->kv;
    // A cache left by an earlier window or run is reused when its shape still fits, which saves an
    // allocation per window.
    if (!(kv.ctx != nullptr && kv.n_batch == 1 && kv.n_ctx == n_text_ctx && kv.n_cross == T_enc)) {
        kv.free();
        if (!kv_cache_init(kv, s->sched_backends.primary(), n_text_ctx, T_enc, m->hparams.dec_d_model,
                           m->hparams.dec_n_layers, kv_cache_type(s->precision, *m))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: KV cache init failed");
            return ORVEL_STATUS_BACKEND_ERROR;
        }
    }
    int64_t t0 = now_us();
    if (!ensure_compute_ctx(s, kCrossKvCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: ggml_init for cross_kv failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The graph writes into the cache's own tensors, so the cache has to exist before this call.
    WhisperDecoderGraph g = build_cross_kv_graph(s->compute_ctx, m->weights, m->hparams, kv, s->enc_out.tensor, T_enc);
    if (g.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    s->timings.cross_build.add(now_us() - t0);
    ggml_backend_sched_t sc = sched();
    if (sc == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    t0 = now_us();
    if (const orvel_status ast = alloc_compute_graph(sc, g.graph, "whisper run", -1.0, "cross_kv");
        ast != ORVEL_STATUS_OK)
        return ast;
    s->timings.cross_alloc.add(now_us() - t0);
    t0 = now_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sc, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->timings.cross_compute.add(now_us() - t0);
    kv.cross_valid = true;
    return ORVEL_STATUS_OK;
}

// Suppression, the timestamp rules, then the draw; phase 0 is the prompt
// pass, 1 a step.
int32_t Run::pick(std::vector<float>& logits, const Attempt& a, int32_t max_init, int phase, double& lp) {
    int64_t t0 = now_us();
    // The list is not assumed to fit the vocabulary, so ids outside it are skipped. Minus infinity
    // gives a token zero probability in either sampling mode.
    for (int32_t id : m->hparams.suppress_tokens)
        if (id >= 0 && id < vocab) logits[static_cast<size_t>(id)] = kNegInf;
    // These ids are barred for the first token of an attempt only; steps may draw them again.
    if (phase == 0)
        for (int32_t id : m->hparams.begin_suppress_tokens)
            if (id >= 0 && id < vocab) logits[static_cast<size_t>(id)] = kNegInf;
    int64_t t1 = now_us();
    cpu_parts[phase][0].add(t1 - t0);
    // Runs on the already suppressed logits and judges by the tokens recorded so far, a list that
    // is empty in the prompt pass.
    apply_whisper_timestamp_rules(logits, a.generated, want_ts, no_ts, ts_begin, vocab, eot, max_init);
    t0 = now_us();
    cpu_parts[phase][1].add(t0 - t1);
    int32_t id;
    float l = kNegInf;
    // Temperature zero or below is greedy. The generator is not touched, so a greedy attempt does
    // not shift the random sequence of the draws that follow it.
    if (a.temperature <= 0.0f) {
        id = sample_argmax_and_logprob(logits, &l);
        t1 = now_us();
        cpu_parts[phase][2].add(t1 - t0);
        // The log-probability came with the argmax, so an event of zero time is booked to keep the
        // counts of the four parts equal.
        cpu_parts[phase][3].add(0);
    } else {
        id = sample_from_logits(logits, a.temperature, gen, &s->sample_scratch);
        t1 = now_us();
        cpu_parts[phase][2].add(t1 - t0);
        // Takes the temperature of the draw, so the average that run_windows tests belongs to the
        // distribution actually sampled.
        l = logprob_of_token_hf(logits, id, a.temperature);
        cpu_parts[phase][3].add(now_us() - t1);
    }
    lp = static_cast<double>(l);
    return id;
}

// Softmax value of entry k over the finite entries. Shifting by the maximum keeps every exponent
// at or below zero, so nothing overflows. For {1, 3} and k = 0: mx = 3, exp(-2) = 0.135, the sum
// is 1.135 and the result 0.119.
float no_speech_probability(const std::vector<float>& x, size_t k) {
    float mx = kNegInf;
    bool any = false;
    for (float v : x)
        if (std::isfinite(v) && (!any || v > mx)) {
            mx = v;
            any = true;
        }
    // With nothing finite, k out of range or entry k suppressed the answer is 0, which run_windows
    // reads as no sign of silence.
    if (!any || k >= x.size() || !std::isfinite(x[k])) return 0.0f;
    double sum = 0.0;
    for (float v : x)
        if (std::isfinite(v)) sum += std::exp(static_cast<double>(v - mx));
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(x[k] - mx)) / sum);
}

// Starts one attempt: rewinds the self cache, feeds the whole prefix in one pass and draws the
// first token from the last row. The cross part of the cache must already be filled by
// prepare_cache. `no_speech` is written on the first attempt only and otherwise left alone.
orvel_status Run::prompt_pass(const std::vector<int32_t>& prefix, size_t sot_index, int T_enc, bool first_attempt,
                              bool first_window, int32_t max_init, float& no_speech, Attempt& a,
                              int32_t& first_token) {
    WhisperKvCache& kv = s->kv;
    // Resetting the counters is enough to drop the previous attempt: the prefix is written from
    // row 0 again and rows past the current token are masked.
    kv.n_used = kv.head = 0;
    a.generated.clear();
    a.text.clear();
    const int n = static_cast<int>(prefix.size());
    int64_t t0 = now_us();
    if (!ensure_compute_ctx(s, kPromptCtxBytes)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int pad = kv_pad_self_attn(family_backend_kind(m->backends), s->dec_flash);
    WhisperDecoderGraph g =
        build_decoder_graph_kv(s->compute_ctx, m->weights, m->hparams, kv, n, 0, T_enc, pad, false, s->dec_flash);
    if (g.graph == nullptr || g.output == nullptr || g.logits_raw == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Each row is read back after the compute, so the tensor has to be marked before the graph is
    // allocated.
    ggml_set_output(g.logits_raw);
    s->timings.prompt_build.add(now_us() - t0);
    ggml_backend_sched_t sc = sched();
    if (sc == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    t0 = now_us();
    if (const orvel_status ast = alloc_compute_graph(sc, g.graph, "whisper run", -1.0, "prompt");
        ast != ORVEL_STATUS_OK)
        return ast;
    ggml_backend_tensor_set(g.token_ids, prefix.data(), 0, prefix.size() * sizeof(int32_t));
    std::vector<int32_t> pos(prefix.size());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (g.causal_mask != nullptr) {
        // The mask may be wider than n because the cache length is padded. Row r opens columns 0
        // to r, so row 2 sees tokens 0, 1 and 2; later and padded columns stay off.
        const int64_t w = g.causal_mask->ne[0];
        std::vector<float> mk(static_cast<size_t>(w * n), kMaskOff);
        for (int64_t r = 0; r < n; ++r)
            for (int64_t c = 0; c <= r && c < w; ++c) mk[static_cast<size_t>(r * w + c)] = 0.0f;
        ggml_backend_tensor_set(g.causal_mask, mk.data(), 0, mk.size() * sizeof(float));
    }
    if (g.cross_mask != nullptr) {
        // Only the first T_enc columns are real encoder frames; any further ones are padding and
        // stay off for each token.
        const int64_t w = g.cross_mask->ne[0];
        std::vector<float> mk(static_cast<size_t>(w * n), kMaskOff);
        for (int64_t r = 0; r < n; ++r)
            for (int64_t c = 0; c < T_enc && c < w; ++c) mk[static_cast<size_t>(r * w + c)] = 0.0f;
        ggml_backend_tensor_set(g.cross_mask, mk.data(), 0, mk.size() * sizeof(float));
    }
    s->timings.prompt_alloc.add(now_us() - t0);
    t0 = now_us();
    if (ggml_backend_sched_graph_compute(sc, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    s->timings.prompt_compute.add(now_us() - t0);
    // Rows 0 to n - 1 now hold the prefix, so the first step writes its token to row n.
    kv.n_used = kv.head = n;
    // Limited to the first attempt of the first window, so a dump is not overwritten by later
    // passes.
    if (first_attempt && first_window) {
        dump_if("dec.token_emb", g.token_emb, "decoder.embedding");
        dump_if("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        dump_if("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
        char name[64], stage[64];
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
            dump_if(name, g.block_outs[i], stage);
        }
        dump_if("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        dump_if("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump_if("dec.logits", g.logits, "decoder.logits");
    }
    t0 = now_us();
    const size_t row = static_cast<size_t>(vocab) * sizeof(float);
    // Rows are fetched by byte offset below, which requires a contiguous tensor with one full
    // vocabulary row for each prefix token.
    if (!ggml_is_contiguous(g.logits_raw) || ggml_nbytes(g.logits_raw) < row * prefix.size())
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    std::vector<float> logits(static_cast<size_t>(vocab));
    if (first_attempt) {
        no_speech = 0.0f;
        // The no-speech score is the probability of the id just before the no-timestamps token,
        // taken from the start token's row. The range test keeps that index within 0 to vocab - 1.
        // Later attempts feed the same prefix, so the first value serves the whole ladder.
        if (no_ts >= 1 && no_ts <= vocab) {
            ggml_backend_tensor_get(g.logits_raw, logits.data(), sot_index * row, row);
            no_speech = no_speech_probability(logits, static_cast<size_t>(no_ts - 1));
        }
    }
    // The last prefix position predicts the first new token. This reuses the buffer, so the
    // no-speech score has to be computed before it.
    ggml_backend_tensor_get(g.logits_raw, logits.data(), (prefix.size() - 1) * row, row);
    s->timings.prompt_tget.add(now_us() - t0);
    t0 = now_us();
    double lp = 0.0;
    first_token = pick(logits, a, max_init, 0, lp);
    s->timings.prompt_cpu.add(now_us() - t0);
    // The first draw opens the running sum; decode_steps adds one term per further draw.
    a.sum_logprob = lp;
    a.n_sampled = 1;
    return ORVEL_STATUS_OK;
}

// Feeds `token`, draws the next one and repeats until end-of-text, an abort, a full cache or the
// step limit. It must follow prompt_pass, which filled the cache rows and drew the first token.
// The static way builds one graph of fixed width and changes only its inputs; the other way
// rebuilds a graph for the growing cache at each step.
Outcome Run::decode_steps(size_t n_prefix, int T_enc, bool dump_step, int32_t max_init, int32_t token, Attempt& a) {
    WhisperKvCache& kv = s->kv;
    const BackendKind kind = family_backend_kind(m->backends);
    // On the CPU the graph built once serves every step where the step
    // attention runs it: masked chunks of the cache past the rows written
    // are skipped and add nothing, so its results are the rebuilt graph's,
    // without a build and an allocation per step.
    const bool cpu_static = kind == BackendKind::Cpu && s->dec_flash && step_attention::available();
    // Kinds other than CPU, Accel and Unknown take the static graph; the CPU takes it only with
    // step attention. Dumping forces the rebuilt graph, the path that contains the step dump.
    const bool use_static =
        (cpu_static || !(kind == BackendKind::Unknown || kind == BackendKind::Cpu || kind == BackendKind::Accel)) &&
        !dumping;
    ggml_backend_sched_t sc = sched();
    if (sc == nullptr) {
        fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
        return Outcome::Failed;
    }
    const size_t row = static_cast<size_t>(vocab) * sizeof(float);
    std::vector<float> logits(static_cast<size_t>(vocab));
    WhisperStepGraph sg;
    std::vector<float> mask;
    int n_kv = 0;
    const int pad = kv_pad_self_attn(kind, s->dec_flash);
    if (use_static) {
        // The width doubles from 256 until it leaves 256 rows after the prefix: 4 tokens need 260,
        // which gives 512, and a context of 448 then cuts it to 448.
        int max_n_kv = 256;
        while (static_cast<size_t>(max_n_kv) < n_prefix + 256) max_n_kv *= 2;
        n_kv = std::min(max_n_kv, n_text_ctx);
        const int64_t t0 = now_us();
        if (ensure_compute_ctx(s, kStepCtxBytes))
            sg = build_step_graph(s->compute_ctx, m->weights, m->hparams, kv, n_kv, T_enc, s->dec_flash);
        // Also catches a failed compute context: the build was then skipped and `sg` still has its
        // null pointers.
        if (sg.graph == nullptr || sg.output == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: build_step_graph failed");
            fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
            return Outcome::Failed;
        }
        s->timings.step_build.add(now_us() - t0);
        if (const orvel_status ast = alloc_compute_graph(sc, sg.graph, "whisper run", -1.0, "step");
            ast != ORVEL_STATUS_OK) {
            fail = ast;
            return Outcome::Failed;
        }
        // The mask lives across steps. It starts with the prefix rows open, and each step opens
        // the one row it writes.
        mask.assign(static_cast<size_t>(n_kv), kNegInf);
        for (size_t i = 0; i < n_prefix && i < mask.size(); ++i) mask[i] = 0.0f;
        // The encoder length is the same for the whole attempt, so this mask is uploaded once and
        // not per step.
        if (sg.cross_mask != nullptr) {
            std::vector<float> cm(static_cast<size_t>(sg.cross_mask->ne[0]), kMaskOff);
            for (int64_t c = 0; c < T_enc && c < sg.cross_mask->ne[0]; ++c) cm[static_cast<size_t>(c)] = 0.0f;
            ggml_backend_tensor_set(sg.cross_mask, cm.data(), 0, cm.size() * sizeof(float));
        }
    }
    std::vector<ggml_fp16_t> mask16;
    for (int step = 0; step < kMaxSteps; ++step) {
        // Tested before the token is recorded, so end-of-text does not enter `generated`. Its
        // log-probability is already in the sum.
        if (token == eot) {
            a.ended_on_eot = true;
            return Outcome::Done;
        }
        if (aborted()) return Outcome::Aborted;
        a.generated.push_back(token);
        // Special tokens and timestamps are left out of the text but stay in `generated`, where
        // the timestamp rules and the segment split need them.
        if (token <= kLastTextToken && !is_ts(token)) a.text.push_back(token);
        const int past = kv.n_used;
        // The token has been recorded although there is no room left to feed it, so the text keeps
        // the last word drawn.
        if (past >= n_text_ctx) return Outcome::Done;
        if (use_static) {
            // The fixed width can be smaller than the text context, so it is a limit of its own.
            // It ends the attempt normally and is not an error.
            if (past >= n_kv) {
                log_msg(ORVEL_LOG_LEVEL_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", n_kv, past);
                return Outcome::Done;
            }
            int64_t t0 = now_us();
            const int32_t pos = past;
            const int64_t idx = past;
            // The row written by this step is opened before the upload, because a token also
            // attends to itself.
            mask[static_cast<size_t>(past)] = 0.0f;
            mask16.resize(mask.size());
            // The graph takes its mask in half precision, so the values are converted and the
            // whole mask is sent again.
            for (size_t i = 0; i < mask.size(); ++i) mask16[i] = ggml_fp32_to_fp16(mask[i]);
            ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(sg.pos_id, &pos, 0, sizeof pos);
            // Tells the graph which cache row receives this token's keys and values; this input is
            // what lets one graph serve every position.
            ggml_backend_tensor_set(sg.kv_idx, &idx, 0, sizeof idx);
            ggml_backend_tensor_set(sg.mask, mask16.data(), 0, mask16.size() * sizeof(ggml_fp16_t));
            s->timings.step_alloc.add(now_us() - t0);
            t0 = now_us();
            if (ggml_backend_sched_graph_compute(sc, sg.graph) != GGML_STATUS_SUCCESS) {
                fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
                return Outcome::Failed;
            }
            s->timings.step_compute.add(now_us() - t0);
            // Advanced only after a successful compute, so the counters do not claim a row that
            // was not written.
            kv.n_used = kv.head = past + 1;
            t0 = now_us();
            ggml_backend_tensor_get(sg.output, logits.data(), 0, row);
            s->timings.step_tget.add(now_us() - t0);
        } else {
            int64_t t0 = now_us();
            if (!ensure_compute_ctx(s, kStepRebuildCtxBytes)) {
                fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
                return Outcome::Failed;
            }
            // One new token on top of `past` cached rows. The graph's shape depends on `past`,
            // which is why it is built and allocated anew for each step.
            WhisperDecoderGraph g = build_decoder_graph_kv(s->compute_ctx, m->weights, m->hparams, kv, 1, past, T_enc,
                                                           pad, true, s->dec_flash);
            if (g.graph == nullptr || g.output == nullptr || ggml_nbytes(g.output) < row) {
                fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
                return Outcome::Failed;
            }
            s->timings.step_build.add(now_us() - t0);
            t0 = now_us();
            if (const orvel_status ast = alloc_compute_graph(sc, g.graph, "whisper run", -1.0, "step");
                ast != ORVEL_STATUS_OK) {
                fail = ast;
                return Outcome::Failed;
            }
            const int32_t pos = past;
            ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
            if (g.causal_mask != nullptr) {
                std::vector<float> mk(static_cast<size_t>(g.causal_mask->ne[0]), kMaskOff);
                // A single row: the cached tokens 0 to past - 1 and the current one at `past` are
                // open, hence the inclusive bound.
                for (int64_t c = 0; c <= past && c < g.causal_mask->ne[0]; ++c) mk[static_cast<size_t>(c)] = 0.0f;
                ggml_backend_tensor_set(g.causal_mask, mk.data(), 0, mk.size() * sizeof(float));
            }
            if (g.cross_mask != nullptr) {
                std::vector<float> mk(static_cast<size_t>(g.cross_mask->ne[0]), kMaskOff);
                for (int64_t c = 0; c < T_enc && c < g.cross_mask->ne[0]; ++c) mk[static_cast<size_t>(c)] = 0.0f;
                ggml_backend_tensor_set(g.cross_mask, mk.data(), 0, mk.size() * sizeof(float));
            }
            s->timings.step_alloc.add(now_us() - t0);
            t0 = now_us();
            if (ggml_backend_sched_graph_compute(sc, g.graph) != GGML_STATUS_SUCCESS) {
                fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
                return Outcome::Failed;
            }
            s->timings.step_compute.add(now_us() - t0);
            kv.n_used = kv.head = past + 1;
            // Steps count from 0, so this is the twentieth step of the loop.
            if (dump_step && step + 1 == 20) dump_if("dec.logits_raw.gen20", g.output, "decoder.logits_raw.gen20");
            t0 = now_us();
            ggml_backend_tensor_get(g.output, logits.data(), 0, row);
            s->timings.step_tget.add(now_us() - t0);
        }
        const int64_t t0 = now_us();
        double lp = 0.0;
        // The token just fed is already in a.generated, so the timestamp rules see it when the
        // next one is chosen.
        token = pick(logits, a, max_init, 1, lp);
        s->timings.step_cpu.add(now_us() - t0);
        a.n_sampled += 1;
        a.sum_logprob += lp;
    }
    // The step limit was reached. The last draw is in the sum and in n_sampled but was not
    // recorded, and ended_on_eot stays false.
    return Outcome::Done;
}

double ms(const PhaseTime& p) { return static_cast<double>(p.us) / 1000.0; }
// A phase that did not run reports 0 instead of dividing by zero.
double avg_us(const PhaseTime& p) { return p.n > 0 ? static_cast<double>(p.us) / p.n : 0.0; }

// Writes the session's timings at debug level, each total being the sum of the parts shown beside
// it. The per-part host breakdown comes from this run's cpu_parts.
void Run::perf_report() const {
    const WhisperTimings& t = s->timings;
    const auto L = [](const char* fmt, auto... v) { log_msg(ORVEL_LOG_LEVEL_DEBUG, fmt, v...); };
    L("[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", t.n_windows, t.enc_compute.n,
      t.cross_compute.n, t.prompt_compute.n, t.step_compute.n);
    L("[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
      ms(t.enc_build) + ms(t.enc_alloc) + ms(t.enc_compute) + ms(t.enc_tget), ms(t.enc_build), ms(t.enc_alloc),
      ms(t.enc_compute), ms(t.enc_tget));
    L("[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
      ms(t.cross_build) + ms(t.cross_alloc) + ms(t.cross_compute), ms(t.cross_build), ms(t.cross_alloc),
      ms(t.cross_compute));
    L("[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(t.prompt_build) + ms(t.prompt_alloc) + ms(t.prompt_compute) + ms(t.prompt_tget) + ms(t.prompt_cpu),
      ms(t.prompt_build), ms(t.prompt_alloc), ms(t.prompt_compute), ms(t.prompt_tget), ms(t.prompt_cpu));
    L("[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(t.step_build) + ms(t.step_alloc) + ms(t.step_compute) + ms(t.step_tget) + ms(t.step_cpu), ms(t.step_build),
      ms(t.step_alloc), ms(t.step_compute), ms(t.step_tget), ms(t.step_cpu));
    L("[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
      avg_us(t.step_build), avg_us(t.step_alloc), avg_us(t.step_compute), avg_us(t.step_tget), avg_us(t.step_cpu));
    const char* v = env::str("ORVEL_PERF_DEBUG");
    // A substring test, so "cpu" or "all" may stand anywhere in the variable; other values stop
    // after the phase table.
    if (v == nullptr || (std::strstr(v, "cpu") == nullptr && std::strstr(v, "all") == nullptr)) return;
    const auto& p = cpu_parts[0];
    const auto& q = cpu_parts[1];
    L("[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)", ms(p[0]), ms(p[1]),
      ms(p[2]), ms(p[3]));
    L("[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)", ms(q[0]), ms(q[1]),
      ms(q[2]), ms(q[3]));
    L("[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f", avg_us(q[0]), avg_us(q[1]),
      avg_us(q[2]), avg_us(q[3]));
}

// Publishes whatever has been gathered so far. run_windows calls it at the end of the audio and on
// an abort, so an aborted run still leaves the text of its finished windows. Error returns bypass
// it.
void Run::finish() {
    // decode_start is still -1 when the run was aborted before its first window was encoded; the
    // time is then 0.
    s->decode_us = decode_start >= 0 ? now_us() - decode_start : 0;
    std::string text = run_text.empty() ? std::string()
                                        : m->tok.decode(run_text.data(), static_cast<int32_t>(run_text.size()));
    text = trim_ws(text);
    // Without timestamps the whole trimmed text is added as one segment with default times.
    if (!want_ts) {
        orvel_session::SegmentEntry seg;
        seg.text = text;
        s->segments.push_back(std::move(seg));
    }
    s->text = std::move(text);
    s->timestamp_kind = want_ts ? ORVEL_TIMESTAMPS_SEGMENT : 0;
    s->has_result = true;
    if (env::flag("ORVEL_PERF_DEBUG")) perf_report();
}

// An error message unless the caller only probes.
void say(bool quiet, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void say(bool quiet, const char* fmt, ...) {
    if (quiet) return;
    // Longer messages are cut to 1023 characters; vsnprintf still ends them with a null.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_dispatch(ORVEL_LOG_LEVEL_ERROR, buf);
}

} // namespace

// Checks the caller's prompt options and fills `out` with the previous-text token, the length
// limit and the prompt ids. Token ids win over text when both are given. On an error `out` may be
// partly filled, so it must not be used then.
orvel_status resolve_prompt(const WhisperModel& m, const orvel_whisper_run_ext& o, int32_t n_text_ctx, bool quiet,
                            PromptSetup& out) {
    const int64_t vocab = m.hparams.vocab_size;
    const int32_t eot = eot_id(m);
    out.prev_sot = prev_sot_id(m);
    const bool has_ids = o.prompt_tokens != nullptr && o.n_prompt_tokens != 0;
    const bool has_text = o.initial_prompt != nullptr && o.initial_prompt[0] != '\0';
    // Each of these options puts the previous-text token at the front of the prefix. A model
    // without it is refused only when one of them is requested.
    if (out.prev_sot < 0 && (has_ids || has_text || o.condition_on_prev_tokens)) {
        say(quiet,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The default leaves more than half the context for decoding: 448 / 2 - 1 = 223. A context of
    // 1 would give -1, so the limit is raised to 0.
    out.max_prompt = o.max_prompt_tokens > 0 ? o.max_prompt_tokens : n_text_ctx / 2 - 1;
    if (out.max_prompt < 0) out.max_prompt = 0;
    if (has_ids) {
        if (o.prompt_tokens[0] == out.prev_sot) {
            say(quiet,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See orvel_whisper_run_ext docs.",
                    out.prev_sot);
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        // Only the kept tail reaches the decoder, but every id is the
        // caller's claim about the vocabulary: one outside it would index
        // past the token table.
        for (uint64_t i = 0; i < o.n_prompt_tokens; ++i) {
            const int32_t id = o.prompt_tokens[i];
            if (id < 0 || id >= vocab) {
                say(quiet, "whisper run: prompt_tokens[%" PRIu64 "] = %d is outside the vocabulary [0, %lld)",
                        i, id, static_cast<long long>(vocab));
                return ORVEL_STATUS_INVALID_ARGUMENT;
            }
        }
        // The newest ids are kept: with 300 ids and a limit of 223 the first 77 are skipped.
        const uint64_t keep = std::min<uint64_t>(o.n_prompt_tokens, static_cast<uint64_t>(out.max_prompt));
        out.prompt.assign(o.prompt_tokens + (o.n_prompt_tokens - keep), o.prompt_tokens + o.n_prompt_tokens);
    } else if (has_text) {
        const std::string trimmed = trim_ws(o.initial_prompt);
        if (!trimmed.empty()) {
            // In GPT-2 vocabularies a word with a leading space is a different token from the bare
            // word, so the prompt is encoded as running text.
            const std::string text = " " + trimmed;
            // Looks for spelled-out special tokens before encoding. An unknown spelling gives a
            // negative id and passes as ordinary text, while an id at or above end-of-text is
            // refused. The search resumes 2 characters on, so a marker nested in an unclosed one
            // is also examined.
            for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at + 2)) {
                const size_t close = text.find("|>", at + 2);
                if (close == std::string::npos) break;
                const std::string piece = text.substr(at, close + 2 - at);
                const int32_t id = m.tok.find(piece);
                if (id >= eot) {
                    say(quiet, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                            piece.c_str(), id);
                    return ORVEL_STATUS_INVALID_ARGUMENT;
                }
            }
            std::vector<int32_t> ids;
            orvel_status st;
            // An exception from the tokenizer is turned into a status here, so that it does not
            // leave this function.
            try {
                st = m.tok.encode(text, ids);
            } catch (const std::exception&) {
                st = ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            if (st != ORVEL_STATUS_OK) {
                say(quiet, "whisper run: tokenizer.encode failed on initial_prompt");
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            for (int32_t id : ids)
                if (id >= eot) {
                    say(quiet, "whisper run: initial_prompt contains disallowed special token id %d", id);
                    return ORVEL_STATUS_INVALID_ARGUMENT;
                }
            // Trimmed after the check, so a special token is refused even in the part that would
            // be dropped. As with ids, the oldest go first.
            if (ids.size() > static_cast<size_t>(out.max_prompt))
                ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(out.max_prompt));
            out.prompt = std::move(ids);
        }
    }
    return ORVEL_STATUS_OK;
}

namespace {

// Step 5 of the run: the options, the generator and the caller's prompt.
orvel_status resolve_options(Run& r, const orvel_run_params* params) {
    const void* ext = params != nullptr ? params->ext : nullptr;
    // The header is checked before the copy, because memcpy reads the full size of the extension
    // from the caller's pointer.
    const orvel_status est = orvel_ext_check(static_cast<const orvel_ext_header*>(ext), kRunExtKind, 80);
    if (est != ORVEL_STATUS_OK) return est;
    // The struct is copied but the pointers inside it are not followed, so the prompt data must
    // stay valid until resolve_prompt has taken its ids.
    if (ext != nullptr) std::memcpy(&r.opt, ext, sizeof r.opt);
    else orvel_whisper_run_ext_init(&r.opt);
    const orvel_whisper_run_ext& o = r.opt;
    uint32_t seed = o.seed;
    // Seed 0 asks for a random one. A nonzero seed gives the generator the same sequence in each
    // run.
    if (seed == 0) seed = std::random_device{}();
    r.gen.seed(seed);
    if (o.prompt_condition == ORVEL_WHISPER_PROMPT_ALL_SEGMENTS && !o.condition_on_prev_tokens) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    PromptSetup ps;
    const orvel_status pst = resolve_prompt(*r.m, o, r.n_text_ctx, false, ps);
    if (pst != ORVEL_STATUS_OK) return pst;
    r.prev_sot = ps.prev_sot;
    r.max_prompt = ps.max_prompt;
    r.prompt = std::move(ps.prompt);
    // In first-segment mode the prompt becomes the oldest history entry, so newer text gradually
    // pushes it out. In all-segments mode it stays outside the history and build_prefix repeats it
    // for each window.
    if (o.prompt_condition == ORVEL_WHISPER_PROMPT_FIRST_SEGMENT && !r.prompt.empty()) r.history.push_back(r.prompt);
    return ORVEL_STATUS_OK;
}

// The main loop. Each pass cuts one window out of the features, encodes it, builds the prefix,
// fills the cross cache and climbs the temperature ladder, then stores a trace and segments and
// moves `seek`. `seek` counts feature frames of 10 ms, so 30 seconds are 3000 frames.
orvel_status run_windows(Run& r) {
    WhisperSession* s = r.s;
    WhisperModel* m = r.m;
    const orvel_whisper_run_ext& o = r.opt;
    bool conditioned = o.condition_on_prev_tokens;
    int32_t seek = 0;
    std::vector<float> window(static_cast<size_t>(r.n_mels) * static_cast<size_t>(r.win_frames));
    while (true) {
        if (seek >= r.frames) {
            r.finish();
            return ORVEL_STATUS_OK;
        }
        if (r.aborted()) {
            r.finish();
            return ORVEL_STATUS_ABORTED;
        }
        s->timings.n_windows += 1;
        // `seek` grows in every pass, so it is 0 for the first window alone.
        const bool first_window = seek == 0;
        const int32_t wf = std::min(r.win_frames, r.frames - seek);
        // A last window shorter than the buffer ends in zeros and does not keep frames of the
        // window before it.
        std::fill(window.begin(), window.end(), 0.0f);
        // The features are stored frame by frame, so a window is one contiguous range starting at
        // seek * n_mels.
        std::copy(s->mel_features.begin() + static_cast<std::ptrdiff_t>(seek) * r.n_mels,
                  s->mel_features.begin() + (static_cast<std::ptrdiff_t>(seek) + wf) * r.n_mels, window.begin());
        const int64_t t_enc = now_us();
        int T_enc = 0;
        orvel_status st = run_whisper_encoder_on_window(s, m, window.data(), r.n_mels, r.win_frames, first_window, T_enc);
        if (st != ORVEL_STATUS_OK) return st;
        if (first_window) {
            // Only the first window's encoder time counts here. The decode clock starts right
            // after it and runs to the end, so decode_us includes encoding the later windows.
            s->encode_us = now_us() - t_enc;
            r.decode_start = now_us();
            if (r.multilingual && r.lang_token < 0 && !m->language_token_ids.empty()) {
                st = r.detect_language(T_enc);
                if (st != ORVEL_STATUS_OK) return st;
            }
        }
        // Detection can succeed without finding a token, and the model may have no language ids at
        // all. Either way the prefix could not be built.
        if (r.multilingual && r.lang_token < 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: could not resolve a decoder language token");
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        size_t sot_index = 0;
        const std::vector<int32_t> prefix = r.build_prefix(conditioned, first_window, sot_index);
        // A prefix as long as the context would leave no position for a generated token.
        if (static_cast<int64_t>(prefix.size()) >= r.n_text_ctx) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int>(prefix.size()), static_cast<long long>(r.n_text_ctx));
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        const int32_t max_init = max_initial_timestamp_index(o.max_initial_timestamp, r.vocab);
        const std::vector<float> ladder = temperature_ladder(o.temperature, o.temperature_increment);
        // Must follow the encoder and precede the attempts, which read the cross part it fills.
        st = r.prepare_cache(T_enc);
        if (st != ORVEL_STATUS_OK) return st;

        // Declared outside the ladder because the first attempt sets it and later attempts are
        // judged by the same value.
        float no_speech = 0.0f;
        Attempt kept;
        size_t kept_index = 0;
        bool silence = false;
        for (size_t ai = 0; ai < ladder.size(); ++ai) {
            Attempt a;
            a.temperature = ladder[ai];
            int32_t token = 0;
            st = r.prompt_pass(prefix, sot_index, T_enc, ai == 0, first_window, max_init, no_speech, a, token);
            if (st != ORVEL_STATUS_OK) return st;
            const Outcome out = r.decode_steps(prefix.size(), T_enc, ai == 0 && first_window, max_init, token, a);
            if (out == Outcome::Failed) return r.fail;
            if (out == Outcome::Aborted) {
                r.finish();
                return ORVEL_STATUS_ABORTED;
            }
            // The compression ratio is taken over the recorded tokens, plus end-of-text when the
            // attempt stopped on it.
            std::vector<int32_t> cr(a.generated);
            if (a.ended_on_eot) cr.push_back(r.eot);
            a.ratio = compute_compression_ratio_hf(cr, r.vocab);
            a.avg = a.n_sampled > 0 ? static_cast<float>(a.sum_logprob / a.n_sampled) : kNegInf;
            // Silence needs both signs: with thresholds -1 and 0.6, an average of -1.2 and a
            // no-speech score of 0.8 qualify. It ends the ladder at once, since the window's text
            // is dropped anyway.
            silence = a.avg < o.logprob_threshold && no_speech > o.no_speech_threshold;
            const bool accepted = silence || (a.avg >= o.logprob_threshold && a.ratio <= o.compression_ratio_threshold);
            // Stored before the test, so when no attempt is accepted the last one stands. The
            // ladder has at least one entry, so `kept` is always filled.
            kept = std::move(a);
            kept_index = ai;
            if (accepted) break;
        }
        if (silence) {
            // The text goes but the scores stay, so the trace still shows why the window was
            // skipped.
            kept.generated.clear();
            kept.text.clear();
        }
        orvel_whisper_chunk_trace tr;
        orvel_whisper_chunk_trace_init(&tr);
        // Frames to milliseconds: seek = 3000 gives a start of 30000.
        tr.start_ms = 10 * static_cast<int64_t>(seek);
        tr.end_ms = 10 * (static_cast<int64_t>(seek) + wf);
        tr.temperature = kept.temperature;
        tr.compression_ratio = kept.ratio;
        tr.avg_logprob = kept.avg;
        tr.no_speech_prob = no_speech;
        tr.skipped_as_silence = silence;
        tr.fallback_index = static_cast<int32_t>(kept_index);
        s->chunk_traces.push_back(tr);
        // Text drawn at 0.5 or hotter does not condition the next window. Conditioning returns
        // after a cooler window if the caller asked for it.
        conditioned = kept.temperature < 0.5f && o.condition_on_prev_tokens;

        WhisperSegmentResult seg =
            whisper_retrieve_segment(kept.generated, m->tok, 10 * static_cast<int64_t>(seek), wf, r.want_ts, r.ts_begin,
                                     r.vocab);
        for (auto& e : seg.segments) s->segments.push_back(std::move(e));
        if (!silence)
            for (const auto& l : seg.token_lists) r.history.push_back(l);
        // Timestamps steer the seek only in long audio, in a window with speech and with at least
        // one frame of progress. Otherwise the whole window counts as consumed, which also
        // guarantees that the loop ends.
        const bool by_delta = !r.short_form && !silence && seg.seek_delta >= 1;
        if (by_delta) {
            // Only tokens of the returned segments are added. Speech after the consumed part is
            // decoded again in the next window, and taking kept.text would repeat it.
            for (const auto& l : seg.token_lists)
                for (int32_t id : l)
                    if (id <= kLastTextToken && !r.is_ts(id)) r.run_text.push_back(id);
            seek += seg.seek_delta;
        } else {
            r.run_text.insert(r.run_text.end(), kept.text.begin(), kept.text.end());
            seek += wf;
        }
    }
}

} // namespace

// From 0 with an increment of 0.2 this gives six rungs: 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The first
// temperature is returned even when it lies above 1.
std::vector<float> temperature_ladder(float first, float increment) {
    std::vector<float> l{first};
    // Written as a negation so that NaN, like zero or a negative increment, gives a ladder of one.
    if (!(increment > 0.0f)) return l;
    float t = first;
    while (l.size() < kMaxLadder) {
        const float next = t + increment;
        // Repeated addition may end slightly above 1, hence the small margin. The second test
        // stops when the increment is too small to change the float.
        if (!(next <= 1.0001f) || !(next > t)) break;
        l.push_back(next);
        t = next;
    }
    return l;
}

// Timestamps lie 0.02 s apart, so 1.0 s is index 50. A negative or non-finite limit gives -1. The
// result is capped at the vocabulary size before the cast, which a huge value would overflow.
int32_t max_initial_timestamp_index(float seconds, int64_t vocab) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    const double q = std::floor(static_cast<double>(seconds) / 0.02);
    return static_cast<int32_t>(std::min(q, static_cast<double>(std::max<int64_t>(vocab, 0))));
}

// Checks the objects, computes features for the whole input, reads the parameters and options,
// then hands over to run_windows. Parameters are examined after the features, so a refused
// language still costs the feature pass.
orvel_status whisper_run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The checked casts turn a session or a model of another family into an argument error.
    auto* s = dynamic_cast<WhisperSession*>(session);
    auto* m = s != nullptr ? dynamic_cast<WhisperModel*>(s->model) : nullptr;
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    // An abort requested before any work returns at once and leaves the previous result in place.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    debug::init();
    s->timings = WhisperTimings{};
    if (!m->mel.has_value()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const WhisperHParams& hp = m->hparams;
    Run r;
    r.s = s;
    r.m = m;
    r.n_mels = hp.num_mel_bins;
    r.win_frames = window_frames(hp);
    r.n_text_ctx = hp.max_target_positions;
    r.vocab = hp.vocab_size;
    r.eot = eot_id(*m);
    r.sot = hp.decoder_start_token_id;
    r.no_ts = hp.no_timestamps_token_id;
    r.ts_begin = r.no_ts + 1;
    r.multilingual = m->caps.lang_detect;
    r.dumping = debug::enabled();

    // Features.
    const int64_t t_mel = now_us();
    const int32_t win_samples = window_samples(hp);
    // Input that fits one window is padded with zeros to the full window: 10 s at 16 kHz is 160000
    // samples, and a 30 s window adds 320000. The frame count must then match a window exactly,
    // which is tested below.
    r.short_form = n_samples <= win_samples;
    std::vector<float> padded;
    const float* pcm = samples;
    uint64_t n_pcm = static_cast<uint64_t>(n_samples);
    if (r.short_form) {
        padded.assign(static_cast<size_t>(win_samples), 0.0f);
        std::copy(samples, samples + n_samples, padded.begin());
        pcm = padded.data();
        n_pcm = padded.size();
    }
    std::vector<float> mel;
    int32_t got_mels = 0, got_frames = 0;
    const int32_t fst = m->mel->compute(pcm, n_pcm, mel, got_mels, got_frames, 0);
    if (fst != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: MelFrontend::compute failed (%d)", fst);
        return static_cast<orvel_status>(fst);
    }
    if (got_mels != r.n_mels) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: mel n_mels %d != expected %d", got_mels, r.n_mels);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (r.short_form && got_frames != r.win_frames) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: short-form mel has %d frames, expected %d", got_frames,
                r.win_frames);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (got_frames < 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    r.frames = got_frames;
    s->mel_features.resize(static_cast<size_t>(got_frames) * static_cast<size_t>(got_mels));
    // Turns the front-end's order, all frames of a bin together, into all bins of a frame
    // together, which run_windows needs to cut windows by one copy. With 80 bins, bin 3 of frame 2
    // lands at 2 * 80 + 3 = 163.
    for (int32_t b = 0; b < got_mels; ++b)
        for (int32_t f = 0; f < got_frames; ++f)
            s->mel_features[static_cast<size_t>(f) * static_cast<size_t>(got_mels) + static_cast<size_t>(b)] =
                mel[static_cast<size_t>(b) * static_cast<size_t>(got_frames) + static_cast<size_t>(f)];
    s->mel_us = now_us() - t_mel;

    // Run parameters.
    if (params != nullptr) {
        if (params->timestamp_kind == ORVEL_TIMESTAMPS_WORD) return ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
        // The default kind means segment timestamps. Without a parameter struct want_ts keeps its
        // initial false.
        r.want_ts = params->timestamp_kind == ORVEL_TIMESTAMPS_DEFAULT || params->timestamp_kind == ORVEL_TIMESTAMPS_SEGMENT;
        const bool translate = params->task == ORVEL_TASK_TRANSLATION;
        if (!r.multilingual && translate) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        if (r.multilingual) {
            r.task_token = translate ? hp.translate_token_id : hp.asr_task_token_id;
            if (r.task_token < 0) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (params->language != nullptr && params->language[0] != '\0') {
            const std::string lang = params->language;
            if (r.multilingual) {
                // The two lists match by index, but the id list is empty when the model does not
                // detect languages, so both lengths bound the loop.
                for (size_t i = 0; i < m->language_codes.size() && i < m->language_token_ids.size(); ++i)
                    if (m->language_codes[i] == lang) {
                        r.lang_token = m->language_token_ids[i];
                        break;
                    }
                if (r.lang_token < 0) {
                    log_msg(ORVEL_LOG_LEVEL_ERROR,
                            "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                            lang.c_str());
                    return ORVEL_STATUS_INVALID_ARGUMENT;
                }
            } else if (lang != "en") {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                        lang.c_str());
                return ORVEL_STATUS_INVALID_ARGUMENT;
            }
        }
    } else if (r.multilingual) {
        // Without parameters the task is transcription, and the language is left to detection on
        // the first window.
        r.task_token = hp.asr_task_token_id;
        if (r.task_token < 0) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    // The old result is dropped only here, so a refusal above keeps it readable, although the
    // timings and features already belong to this call.
    s->clear_result();
    s->chunk_traces.clear();

    const orvel_status ost = resolve_options(r, params);
    if (ost != ORVEL_STATUS_OK) return ost;
    const orvel_status bst = s->sched_backends.ensure(m->backends, "whisper run");
    if (bst != ORVEL_STATUS_OK) return bst;
    ggml_backend_sched_t sc = r.sched();
    // Applied on each run, so a changed thread count takes effect. A missing scheduler is left to
    // the later steps, which test for it themselves.
    if (sc != nullptr) configure_sched_n_threads(sc, s->n_threads);
    return run_windows(r);
}

} // namespace orvel::whisper
