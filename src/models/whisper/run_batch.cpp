// Whisper batches. On GPU-class backends short utterances decode in lock-
// step: one batched cache, one cross K/V computation for all, and one step
// graph computation per position serving every row, the temperature ladder
// applied tier by tier to the rows still undecided. Everything else goes
// through the single-utterance run.
#include <algorithm>
#include <cmath>
#include <cstring>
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
#include "layers/threads.h"
#include "models/whisper/graphs.h"
#include "models/whisper/model.h"
#include "models/whisper/run.h"
#include "models/whisper/run_ext.h"
#include "models/whisper/sampling.h"
#include "models/whisper/timestamps.h"
#include "models/whisper/window.h"

namespace orvel::whisper {

namespace {

using ResultSet = orvel_session::ResultSet;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// This counts step-graph runs after the prefix. The first token is sampled from the prefix's own
// logits, so an attempt yields at most 256 sampled tokens, end token included.
constexpr int kMaxBatchedSteps = 255;
// Used when the options give seed 0. Row k adds k to it, so the rows draw from differently seeded
// generators while repeated calls stay reproducible.
constexpr uint32_t kDefaultBatchSeed = 1463005566u;

int64_t now_us() { return ggml_time_us(); }

std::string trim_ws(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Records the stop on the session as well as returning it. Callers return ORVEL_STATUS_ABORTED at
// once when this is true.
bool poll_abort(orvel_session* s) {
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return true;
    }
    return false;
}

ResultSet empty_with(orvel_status st) {
    ResultSet r;
    r.status = st;
    return r;
}

// One utterance through the single run, its result kept.
ResultSet single(WhisperSession* s, const float* samples, int n, const orvel_run_params* params) {
    // Checked here so that a bad utterance gets its own INVALID_ARGUMENT result and the rest of
    // the batch still runs.
    if (samples == nullptr || n < 1) return empty_with(ORVEL_STATUS_INVALID_ARGUMENT);
    const orvel_status st = whisper_run(s, samples, n, params);
    // After a failed run nothing is captured from the session, and the result carries the status
    // alone.
    return st == ORVEL_STATUS_OK ? s->capture_result(st) : empty_with(st);
}

// Written as exclusions, so a backend kind added to the enum later counts as GPU-class unless it
// is listed here.
bool gpu_class(BackendKind k) {
    return k != BackendKind::Unknown && k != BackendKind::Cpu && k != BackendKind::Accel;
}

// One row of the batch, which keeps its index even when it does not decode. batched marks a row
// that takes part in lock-step decoding, fallback one left to the single run, done one whose
// result is ready, and finalised one whose decode has been accepted, so later tiers skip it.
struct Utt {
    bool batched = false, fallback = false, done = false, finalised = false;
    // Stored frame by frame, all bins of frame 0 first, which is the transpose of what the feature
    // extractor returns.
    std::vector<float> mel;
    std::vector<float> enc;
    int T_enc = 0;
    std::string language;
    int32_t lang_token = -1;
    // Has the same length in every batched row. Lock-step decoding relies on this, since a single
    // position index serves the whole batch.
    std::vector<int32_t> prefix;
    // Decode state of the current tier.
    std::vector<int32_t> generated, text;
    int32_t token = 0;
    // Log-probabilities of the sampled tokens of this attempt. The end token is included both here
    // and in count.
    double sum = 0.0;
    int32_t count = 0;
    // ended means the end token was sampled. step_done also covers rows that sit out the tier, so
    // it alone does not show that a transcript is complete.
    bool ended = false, step_done = false;
    // The last attempt.
    std::vector<int32_t> kept_generated, kept_text;
    bool kept_ended = false;
    float no_speech = 0.0f;
    std::mt19937 gen;
    ResultSet result;
};

// Softmax probability of token k over the finite logits. Subtracting the maximum first keeps exp
// from overflowing: for logits 2 and 0 with k on the second, it is exp(-2) / (1 + exp(-2)), about
// 0.12. An index out of range or a non-finite logit at k gives 0, which reads as speech.
float no_speech_of(const float* x, int64_t vocab, int64_t k) {
    if (k < 0 || k >= vocab) return 0.0f;
    float mx = kNegInf;
    bool any = false;
    for (int64_t i = 0; i < vocab; ++i)
        if (std::isfinite(x[i]) && (!any || x[i] > mx)) {
            mx = x[i];
            any = true;
        }
    if (!any || !std::isfinite(x[k])) return 0.0f;
    double sum = 0.0;
    for (int64_t i = 0; i < vocab; ++i)
        if (std::isfinite(x[i])) sum += std::exp(static_cast<double>(x[i] - mx));
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(x[k] - mx)) / sum);
}

// State of one batched call, made fresh each time: options() appends to conditioning_ and run()
// only ever raises max_T_, so an object must not be run twice.
class Batch {
public:
    Batch(WhisperSession* s, WhisperModel* m, const orvel_run_params* params) : s_(s), m_(m), params_(params) {}
    // Returns the call's status; result sets are appended unless noted.
    orvel_status run(const float* const* samples, const int* n_samples, int n);
    // Set when the options do not suit batching. run() then returns OK without having appended a
    // result, so the caller has to test this flag before trusting the status.
    bool take_serial = false;

private:
    WhisperSession* s_;
    WhisperModel* m_;
    const orvel_run_params* params_;
    orvel_whisper_run_ext opt_{};
    bool want_ts_ = false;
    int32_t n_ctx_ = 0, eot_ = kDefaultEot, no_ts_ = -1, ts_begin_ = -1, n_mels_ = 0, win_frames_ = 0,
            win_samples_ = 0;
    int64_t vocab_ = 0;
    int32_t task_token_ = -1, given_lang_ = -1;
    std::vector<int32_t> conditioning_;
    std::vector<float> ladder_;
    int32_t max_init_ = -1;
    std::vector<Utt> u_;
    // n_kv_ is the number of positions the self-attention cache holds, and window_ the leading
    // part of them that the current step graph and mask cover. window_ starts small and grows up
    // to n_kv_.
    int n_ = 0, max_T_ = 0, n_kv_ = 0, window_ = 0, prefix_len_ = 0;
    // n_ rows of window_ columns, 0 where a cache position may be attended to and minus infinity
    // where it may not. mask16_ is its half-precision copy for upload.
    std::vector<float> mask_;
    std::vector<ggml_fp16_t> mask16_, cross16_;
    std::vector<float> logits_;
    WhisperStepGraph g_;

    bool options(const float* const* samples);
    orvel_status build_step();
    orvel_status grow(int p);
    orvel_status step(int p, const std::vector<int32_t>& tokens);
    void sample(Utt& x, const float* row, float T, bool first);
    orvel_status tier(float T, bool first_tier);
    void finalise(Utt& x, const std::vector<int32_t>& gen, const std::vector<int32_t>& text, int n_batched,
                  int64_t mel_total, int64_t enc_total);
};

// Steps 2 and 4 to 7: false sends the batch to the serial path.
bool Batch::options(const float* const* samples) {
    (void)samples;
    const void* ext = params_ != nullptr ? params_->ext : nullptr;
    // The copy relies on whisper_run_batch having already passed the extension header through
    // orvel_ext_check.
    if (ext != nullptr) std::memcpy(&opt_, ext, sizeof opt_);
    else orvel_whisper_run_ext_init(&opt_);
    const WhisperHParams& hp = m_->hparams;
    n_ctx_ = hp.max_target_positions;
    vocab_ = hp.vocab_size;
    eot_ = eot_id(*m_);
    no_ts_ = hp.no_timestamps_token_id;
    // Timestamp ids start right after the no-timestamps id, so 50363 there gives 50364 here.
    ts_begin_ = no_ts_ + 1;
    n_mels_ = hp.num_mel_bins;
    win_frames_ = window_frames(hp);
    win_samples_ = window_samples(hp);
    const int32_t granularity = params_ != nullptr ? params_->timestamp_kind : 0;
    want_ts_ = granularity == ORVEL_TIMESTAMPS_DEFAULT || granularity == ORVEL_TIMESTAMPS_SEGMENT;
    const bool multilingual = m_->caps.lang_detect;
    const int32_t task = params_ != nullptr ? params_->task : ORVEL_TASK_TRANSCRIPTION;
    // A model without language detection gets neither a language nor a task token in its prefix,
    // so it can only take transcription, and only English if a language is named.
    if (multilingual) {
        task_token_ = task == ORVEL_TASK_TRANSLATION ? hp.translate_token_id : hp.asr_task_token_id;
        if (task_token_ < 0) return false;
    } else if (task == ORVEL_TASK_TRANSLATION) {
        return false;
    }
    const char* lang = params_ != nullptr ? params_->language : nullptr;
    if (lang != nullptr && lang[0] != '\0') {
        if (multilingual) {
            // Codes and token ids are parallel lists, and the double bound stops at the shorter
            // one. A code that is not found leaves given_lang_ at -1 and sends the batch to the
            // serial path.
            for (size_t i = 0; i < m_->language_codes.size() && i < m_->language_token_ids.size(); ++i)
                if (m_->language_codes[i] == lang) {
                    given_lang_ = m_->language_token_ids[i];
                    break;
                }
            if (given_lang_ < 0) return false;
        } else if (std::strcmp(lang, "en") != 0) {
            return false;
        }
    }
    // Each utterance is one window: conditioning on earlier windows does not
    // arise, only the caller's prompt.
    orvel_whisper_run_ext probe = opt_;
    probe.condition_on_prev_tokens = false;
    PromptSetup ps;
    // Asked quietly: a refusal only routes the batch to the serial path, without a message from
    // here.
    if (resolve_prompt(*m_, probe, n_ctx_, true, ps) != ORVEL_STATUS_OK) return false;
    // With no prompt conditioning_ stays empty and the start token is at position 0. tier() uses
    // its size to find that token.
    if (!ps.prompt.empty()) {
        conditioning_.push_back(ps.prev_sot);
        conditioning_.insert(conditioning_.end(), ps.prompt.begin(), ps.prompt.end());
    }
    // Each entry is one full decoding attempt. A first temperature of 0 with increment 0.2 gives
    // six tiers, 0 to 1.0, and the 1.0001 bound absorbs the float rounding on the last.
    ladder_ = temperature_ladder(opt_.temperature, opt_.temperature_increment);
    max_init_ = max_initial_timestamp_index(opt_.max_initial_timestamp, vocab_);
    return true;
}

// Builds and allocates the step graph for the present window_. It must run again whenever window_
// changes, since the graph's shape depends on it, and cross16_ must be filled beforehand.
orvel_status Batch::build_step() {
    if (s_->compute_ctx != nullptr) ggml_free(s_->compute_ctx);
    // Pointer and size are cleared together, so ensure_compute_ctx does not find a context that
    // has just been freed.
    s_->compute_ctx = nullptr;
    s_->compute_ctx_size = 0;
    if (!ensure_compute_ctx(s_, kStepBatchedCtxBytes)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    g_ = build_step_graph_batched(s_->compute_ctx, m_->weights, m_->hparams, s_->kv, window_, max_T_, n_,
                                  s_->dec_flash);
    if (g_.graph == nullptr || g_.output == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sc = s_->sched_backends.sched(kSchedGraphNodes);
    if (sc == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status ast = alloc_compute_graph(sc, g_.graph, "whisper run_batch", -1.0, "batched step");
        ast != ORVEL_STATUS_OK)
        return ast;
    // Which encoder frames each row may see does not change during decoding, so this mask is
    // uploaded once per graph and not in step().
    if (g_.cross_mask != nullptr) {
        if (ggml_nbytes(g_.cross_mask) != cross16_.size() * sizeof(ggml_fp16_t)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_tensor_set(g_.cross_mask, cross16_.data(), 0, cross16_.size() * sizeof(ggml_fp16_t));
    }
    return ORVEL_STATUS_OK;
}

// Makes position p fit the window by doubling it, up to the cache size: with a window of 64,
// position 64 gives 128. Short transcripts thus run on a small graph. The window does not shrink
// again, so later tiers start at the size already reached.
orvel_status Batch::grow(int p) {
    if (p < window_) return ORVEL_STATUS_OK;
    int w = window_;
    while (w <= p && w < n_kv_) w *= 2;
    w = std::min(w, n_kv_);
    if (w == window_) return ORVEL_STATUS_OK;
    window_ = w;
    // The row stride is the window width, so the old cells are in the wrong places and the mask is
    // laid out anew. Positions before p are already in the cache and are reopened; step() opens p
    // itself.
    mask_.assign(static_cast<size_t>(n_) * static_cast<size_t>(window_), kNegInf);
    for (int r = 0; r < n_; ++r)
        for (int c = 0; c < p; ++c) mask_[static_cast<size_t>(r) * static_cast<size_t>(window_) + static_cast<size_t>(c)] = 0.0f;
    return build_step();
}

// Runs one token per row, all at position p, and leaves the logits of row k at k * vocab_ in
// logits_. Positions must be visited in order from 0, and grow(p) must come first, because the
// mask write below needs p < window_.
orvel_status Batch::step(int p, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> pos(static_cast<size_t>(n_), p);
    std::vector<int64_t> idx(static_cast<size_t>(n_), p);
    for (int r = 0; r < n_; ++r) mask_[static_cast<size_t>(r) * static_cast<size_t>(window_) + static_cast<size_t>(p)] = 0.0f;
    mask16_.resize(mask_.size());
    for (size_t i = 0; i < mask_.size(); ++i) mask16_[i] = ggml_fp32_to_fp16(mask_[i]);
    ggml_backend_tensor_set(g_.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g_.pos_id, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g_.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g_.mask, mask16_.data(), 0, mask16_.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s_->sched_backends.sched(kSchedGraphNodes), g_.graph) != GGML_STATUS_SUCCESS)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    logits_.resize(static_cast<size_t>(n_) * static_cast<size_t>(vocab_));
    ggml_backend_tensor_get(g_.output, logits_.data(), 0, logits_.size() * sizeof(float));
    return ORVEL_STATUS_OK;
}

// Picks the row's next token and updates its score. It works on a copy of the logits, and the
// suppressions and timestamp rules are applied before the choice, so a token set to minus infinity
// there cannot win over a finite one.
void Batch::sample(Utt& x, const float* row, float T, bool first) {
    std::vector<float> lg(row, row + vocab_);
    for (int32_t id : m_->hparams.suppress_tokens)
        if (id >= 0 && id < vocab_) lg[static_cast<size_t>(id)] = kNegInf;
    // These tokens are barred only as the first one after the prefix, for instance to prevent a
    // transcript that ends before it starts.
    if (first)
        for (int32_t id : m_->hparams.begin_suppress_tokens)
            if (id >= 0 && id < vocab_) lg[static_cast<size_t>(id)] = kNegInf;
    apply_whisper_timestamp_rules(lg, x.generated, want_ts_, no_ts_, ts_begin_, vocab_, eot_, max_init_);
    int32_t id;
    float lp = kNegInf;
    if (T <= 0.0f) {
        id = sample_argmax_and_logprob(lg, &lp);
    } else {
        id = sample_from_logits(lg, T, x.gen, &s_->sample_scratch);
        // The score is taken from the same masked logits and temperature as the draw.
        lp = logprob_of_token_hf(lg, id, T);
    }
    // Added before the end-token test, so three text tokens and the end token average over 4.
    x.sum += static_cast<double>(lp);
    x.count += 1;
    x.token = id;
    if (id == eot_) {
        x.step_done = true;
        x.ended = true;
        return;
    }
    x.generated.push_back(id);
    // generated keeps timestamps, which segmentation and the timestamp rules need. text leaves
    // them out, as it is decoded straight into the transcript.
    if (id <= kLastTextToken && !(id >= ts_begin_ && id < vocab_)) x.text.push_back(id);
}

// One decoding attempt at temperature T for the rows still undecided. The prefix is fed again from
// position 0, then one token per row is sampled and fed back until every row is done, the step
// limit is reached or the cache is full.
orvel_status Batch::tier(float T, bool first_tier) {
    // Closing the whole mask hides what the previous tier left in the cache. Each position is
    // overwritten by its step as it is opened again, so the cache itself need not be cleared
    // between tiers.
    std::fill(mask_.begin(), mask_.end(), kNegInf);
    for (Utt& x : u_) {
        x.generated.clear();
        x.text.clear();
        x.token = 0;
        x.sum = 0.0;
        x.count = 0;
        x.ended = false;
        // Finished and non-batched rows still occupy their place in the graph. They are fed the
        // end token, and their logits are ignored.
        x.step_done = !x.batched || x.finalised;
    }
    std::vector<int32_t> tokens(static_cast<size_t>(n_));
    // Index of the start token in the prefix: five conditioning tokens occupy 0 to 4, so it sits
    // at 5.
    const int sot_at = static_cast<int>(conditioning_.size());
    for (int j = 0; j < prefix_len_; ++j) {
        if (poll_abort(s_)) return ORVEL_STATUS_ABORTED;
        orvel_status st = grow(j);
        if (st != ORVEL_STATUS_OK) return st;
        for (int k = 0; k < n_; ++k) {
            const Utt& x = u_[static_cast<size_t>(k)];
            tokens[static_cast<size_t>(k)] = x.step_done ? eot_ : x.prefix[static_cast<size_t>(j)];
        }
        st = step(j, tokens);
        if (st != ORVEL_STATUS_OK) return st;
        // The no-speech probability comes from the logits right after the start token. These do
        // not depend on the temperature, so the first tier's value serves the whole ladder. The
        // token read is the one just below the no-timestamps id.
        if (first_tier && j == sot_at)
            for (int k = 0; k < n_; ++k) {
                Utt& x = u_[static_cast<size_t>(k)];
                if (!x.step_done)
                    x.no_speech = no_speech_of(logits_.data() + static_cast<size_t>(k) * static_cast<size_t>(vocab_),
                                               vocab_, static_cast<int64_t>(no_ts_) - 1);
            }
    }
    // The last prefix step has already produced the logits for the first new token, so no further
    // graph run is needed here.
    for (int k = 0; k < n_; ++k) {
        Utt& x = u_[static_cast<size_t>(k)];
        if (!x.step_done) sample(x, logits_.data() + static_cast<size_t>(k) * static_cast<size_t>(vocab_), T, true);
    }
    for (int i = 0, p = prefix_len_; i < kMaxBatchedSteps; ++i, ++p) {
        if (poll_abort(s_)) return ORVEL_STATUS_ABORTED;
        if (std::all_of(u_.begin(), u_.end(), [](const Utt& x) { return x.step_done; })) break;
        // The cache is full. Rows still open keep what they have generated, with ended left false.
        if (p >= n_kv_) break;
        orvel_status st = grow(p);
        if (st != ORVEL_STATUS_OK) return st;
        for (int k = 0; k < n_; ++k) {
            const Utt& x = u_[static_cast<size_t>(k)];
            tokens[static_cast<size_t>(k)] = x.step_done ? eot_ : x.token;
        }
        st = step(p, tokens);
        if (st != ORVEL_STATUS_OK) return st;
        for (int k = 0; k < n_; ++k) {
            Utt& x = u_[static_cast<size_t>(k)];
            if (!x.step_done) sample(x, logits_.data() + static_cast<size_t>(k) * static_cast<size_t>(vocab_), T, false);
        }
    }
    return ORVEL_STATUS_OK;
}

// Turns token ids into the row's result. Empty vectors are valid input and give empty text, which
// is how silence is reported. decode_us is not set here, because the total is known only after the
// last tier.
void Batch::finalise(Utt& x, const std::vector<int32_t>& gen, const std::vector<int32_t>& text, int n_batched,
                     int64_t mel_total, int64_t enc_total) {
    ResultSet& r = x.result;
    r = ResultSet{};
    r.text = text.empty() ? std::string() : trim_ws(m_->tok.decode(text.data(), static_cast<int32_t>(text.size())));
    if (want_ts_) {
        WhisperSegmentResult seg = whisper_retrieve_segment(gen, m_->tok, 0, win_frames_, true, ts_begin_, vocab_);
        r.segments = std::move(seg.segments);
        r.timestamp_kind = ORVEL_TIMESTAMPS_SEGMENT;
    } else {
        // Without timestamps the whole text still goes out as a single segment, so readers of
        // segments find it there too.
        orvel_session::SegmentEntry e;
        e.text = r.text;
        r.segments.push_back(std::move(e));
        r.timestamp_kind = 0;
    }
    r.language = x.language;
    r.has_result = true;
    r.status = ORVEL_STATUS_OK;
    // Shared stage times are split evenly: 8000 us of features over 4 batched rows is reported as
    // 2000 each.
    const int d = std::max(1, n_batched);
    r.mel_us = mel_total / d;
    r.encode_us = enc_total / d;
    x.finalised = true;
    x.done = true;
}

// Sorts the utterances into batched, fallback and invalid, computes features and encoder output,
// then decodes the batched rows tier by tier and runs the fallbacks last. Once lock-step decoding
// begins, results are appended only at the very end, so an early return from there adds none.
orvel_status Batch::run(const float* const* samples, const int* n_samples, int n) {
    if (!options(samples)) {
        take_serial = true;
        return ORVEL_STATUS_OK;
    }
    debug::init();
    n_ = n;
    u_.assign(static_cast<size_t>(n), Utt{});
    for (int k = 0; k < n; ++k) {
        Utt& x = u_[static_cast<size_t>(k)];
        if (samples[k] == nullptr || n_samples[k] < 1) {
            x.result = empty_with(ORVEL_STATUS_INVALID_ARGUMENT);
            x.done = true;
        } else if (n_samples[k] > win_samples_) {
            x.fallback = true;
        } else {
            x.batched = true;
        }
    }
    // Features in parallel, one utterance per task.
    const int64_t t_mel = now_us();
    const int threads = s_->n_threads >= 1 ? s_->n_threads : default_n_threads(8);
    // Each task writes only to its own Utt. A failure merely clears batched, and the loop after
    // the join turns such rows into fallbacks.
    parallel_for_all(n, threads, [&](int32_t k) {
        Utt& x = u_[static_cast<size_t>(k)];
        if (!x.batched) return true;
        // Zero padding brings each utterance to exactly one window. Longer ones were set aside
        // above, so the copy fits.
        std::vector<float> pcm(static_cast<size_t>(win_samples_), 0.0f);
        std::copy(samples[k], samples[k] + n_samples[k], pcm.begin());
        std::vector<float> mel;
        int32_t nm = 0, nf = 0;
        // A window of other than the encoder's frames would be read past.
        if (m_->mel->compute(pcm.data(), pcm.size(), mel, nm, nf, 1) != 0 || nm != n_mels_ || nf != win_frames_) {
            x.batched = false;
            return true;
        }
        x.mel.resize(mel.size());
        // Transposes from bin-major to frame-major: with 80 bins, bin 2 of frame 3 lands at 3 * 80
        // + 2 = 242.
        for (int32_t b = 0; b < nm; ++b)
            for (int32_t f = 0; f < nf; ++f)
                x.mel[static_cast<size_t>(f) * static_cast<size_t>(nm) + static_cast<size_t>(b)] =
                    mel[static_cast<size_t>(b) * static_cast<size_t>(nf) + static_cast<size_t>(f)];
        return true;
    });
    const int64_t mel_total = now_us() - t_mel;
    for (Utt& x : u_)
        if (!x.batched && !x.fallback && !x.done) x.fallback = true;

    const orvel_status bst = s_->sched_backends.ensure(m_->backends, "whisper run_batch");
    if (bst != ORVEL_STATUS_OK) return bst;
    configure_sched_n_threads(s_->sched_backends.sched(kSchedGraphNodes), s_->n_threads);
    const bool multilingual = m_->caps.lang_detect;
    int64_t enc_total = 0;
    for (int k = 0; k < n; ++k) {
        Utt& x = u_[static_cast<size_t>(k)];
        if (!x.batched) continue;
        if (poll_abort(s_)) return ORVEL_STATUS_ABORTED;
        const int64_t t0 = now_us();
        int T = 0;
        // An encoder failure costs only this row its place in the batch; the single run tries it
        // again.
        if (run_whisper_encoder_on_window(s_, m_, x.mel.data(), n_mels_, win_frames_, false, T) != ORVEL_STATUS_OK ||
            T < 1) {
            x.batched = false;
            x.fallback = true;
            continue;
        }
        // The session has one encoder output for all rows, so each is copied to the host before
        // the next window is encoded.
        const size_t ne = static_cast<size_t>(s_->enc_out.n_state) * static_cast<size_t>(T);
        x.enc.resize(ne);
        ggml_backend_tensor_get(s_->enc_out.tensor, x.enc.data(), 0, ne * sizeof(float));
        x.T_enc = T;
        max_T_ = std::max(max_T_, T);
        enc_total += now_us() - t0;
        x.lang_token = given_lang_;
        if (multilingual && given_lang_ < 0 && !m_->language_token_ids.empty()) {
            // detect_language_token reads the host copy, so it has to hold this row's output
            // first. Unlike an encoder failure, an error here ends the whole batch.
            s_->enc_out_host = x.enc;
            if (detect_language_token(s_, m_, T, x.lang_token, x.language) != ORVEL_STATUS_OK)
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (multilingual && x.lang_token < 0) {
            x.batched = false;
            x.fallback = true;
            continue;
        }
        x.prefix = conditioning_;
        x.prefix.push_back(m_->hparams.decoder_start_token_id);
        if (multilingual) {
            x.prefix.push_back(x.lang_token);
            x.prefix.push_back(task_token_);
        }
        if (!want_ts_) x.prefix.push_back(no_ts_);
    }
    int n_batched = 0;
    for (const Utt& x : u_) n_batched += x.batched ? 1 : 0;
    int n_fallback = 0;
    for (const Utt& x : u_) n_fallback += x.fallback ? 1 : 0;

    const int64_t t_dec = now_us();
    if (n_batched > 0 && max_T_ > 0) {
        // Any batched row will do: the optional parts of the prefix depend on the model and the
        // options, which all rows share, so only the language token's value can differ.
        for (const Utt& x : u_)
            if (x.batched) {
                prefix_len_ = static_cast<int>(x.prefix.size());
                break;
            }
    }
    // A prefix that fills the decoder context leaves no room to decode: the
    // single run refuses it with its own message.
    if (prefix_len_ >= n_ctx_) {
        for (Utt& x : u_)
            if (x.batched) {
                x.batched = false;
                x.fallback = true;
            }
        n_fallback += n_batched;
        n_batched = 0;
    }
    // Nothing is left to batch, so each utterance goes through the single run in input order.
    // Invalid ones already have their result, and an aborted one is still appended before the call
    // stops.
    if (n_batched == 0 || max_T_ <= 0) {
        for (int k = 0; k < n; ++k) {
            Utt& x = u_[static_cast<size_t>(k)];
            if (!x.done) x.result = single(s_, samples[k], n_samples[k], params_);
            const bool aborted = x.result.status == ORVEL_STATUS_ABORTED;
            s_->batch_results.push_back(std::move(x.result));
            if (aborted) return ORVEL_STATUS_ABORTED;
        }
        return ORVEL_STATUS_OK;
    }

    // Smallest power of two, from 256 up, with room for 256 positions after the prefix, then
    // limited to the decoder context. A prefix of 4 needs 260, giving 512, which a context of 448
    // cuts to 448.
    int cap = 256;
    while (cap < prefix_len_ + 256) cap *= 2;
    n_kv_ = std::min(cap, n_ctx_);
    if (n_kv_ >= 64) {
        window_ = 64;
    } else {
        // For a cache under 64 positions, the largest power of two that fits: 48 gives 32.
        window_ = 1;
        while (window_ * 2 <= n_kv_) window_ *= 2;
    }

    WhisperKvCache& kv = s_->kv;
    const ggml_type type = kv_cache_type(s_->precision, *m_);
    // The cache of an earlier call is reused when its batch size, lengths and type all match. Its
    // cross part belongs to the earlier audio, so it is marked invalid until recomputed below.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.n_cross == max_T_ && kv.n_ctx == n_kv_ && kv.k_self != nullptr &&
        kv.k_self->type == type) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_used = kv.head = 0;
        kv.cross_valid = false;
    } else {
        kv.free();
        if (!kv_cache_init_batched(kv, s_->sched_backends.primary(), n_kv_, max_T_, m_->hparams.dec_d_model,
                                   m_->hparams.dec_n_layers, n, type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return ORVEL_STATUS_BACKEND_ERROR;
        }
    }
    // Cross K/V once for every row and every tier.
    {
        if (s_->compute_ctx != nullptr) ggml_free(s_->compute_ctx);
        s_->compute_ctx = nullptr;
        s_->compute_ctx_size = 0;
        if (!ensure_compute_ctx(s_, kCrossKvBatchedCtxBytes)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        WhisperDecoderGraph g = build_cross_kv_graph_batched(s_->compute_ctx, m_->weights, m_->hparams, kv, max_T_, n);
        ggml_backend_sched_t sc = s_->sched_backends.sched(kSchedGraphNodes);
        if (g.graph == nullptr || g.encoder_out == nullptr || sc == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        if (const orvel_status ast = alloc_compute_graph(sc, g.graph, "whisper run_batch", -1.0, "batched cross_kv");
            ast != ORVEL_STATUS_OK)
            return ast;
        const size_t d = static_cast<size_t>(m_->hparams.dec_d_model);
        const size_t per = static_cast<size_t>(max_T_) * d;
        // Shorter encoder outputs and non-batched rows are padded with zeros to the common length.
        // The cross mask later hides the padding of batched rows.
        std::vector<float> all(per * static_cast<size_t>(n), 0.0f);
        for (int k = 0; k < n; ++k) {
            const Utt& x = u_[static_cast<size_t>(k)];
            if (x.batched) std::copy(x.enc.begin(), x.enc.end(), all.begin() + static_cast<std::ptrdiff_t>(per * static_cast<size_t>(k)));
        }
        if (ggml_nbytes(g.encoder_out) != all.size() * sizeof(float)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_tensor_set(g.encoder_out, all.data(), 0, all.size() * sizeof(float));
        if (ggml_backend_sched_graph_compute(sc, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        kv.cross_valid = true;
    }
    cross16_.assign(static_cast<size_t>(n) * static_cast<size_t>(max_T_), ggml_fp32_to_fp16(kNegInf));
    for (int k = 0; k < n; ++k) {
        const Utt& x = u_[static_cast<size_t>(k)];
        // A row that does not decode still goes through attention, and a softmax over nothing but
        // minus infinity yields NaN. One open frame keeps it finite.
        const int open = x.batched ? std::min(max_T_, x.T_enc) : 1;
        for (int c = 0; c < open; ++c)
            cross16_[static_cast<size_t>(k) * static_cast<size_t>(max_T_) + static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
    }
    mask_.assign(static_cast<size_t>(n) * static_cast<size_t>(window_), kNegInf);
    orvel_status st = build_step();
    if (st != ORVEL_STATUS_OK) return st;
    // Seeded once, before the ladder, so each tier continues the row's random sequence and does
    // not repeat the previous draws. Seed 7 gives rows 7, 8, 9 and so on.
    for (int k = 0; k < n; ++k)
        u_[static_cast<size_t>(k)].gen.seed(opt_.seed != 0 ? opt_.seed + static_cast<uint32_t>(k)
                                                           : kDefaultBatchSeed + static_cast<uint32_t>(k));

    for (size_t ti = 0; ti < ladder_.size(); ++ti) {
        if (std::none_of(u_.begin(), u_.end(), [](const Utt& x) { return x.batched && !x.finalised; })) break;
        st = tier(ladder_[ti], ti == 0);
        if (st != ORVEL_STATUS_OK) return st;
        for (Utt& x : u_) {
            if (!x.batched || x.finalised) continue;
            // The end token counts towards the compression ratio when it was sampled, though
            // generated does not hold it.
            std::vector<int32_t> cr(x.generated);
            if (x.ended) cr.push_back(eot_);
            const float ratio = compute_compression_ratio_hf(cr, vocab_);
            const float avg = x.count > 0 ? static_cast<float>(x.sum / x.count) : kNegInf;
            x.kept_generated = x.generated;
            x.kept_text = x.text;
            x.kept_ended = x.ended;
            // Silence is tested first and needs both signs. With thresholds 0.6 and -1.0, a
            // no-speech value of 0.8 and an average of -1.3 give an empty result, while 0.8 with
            // -0.5 goes on to the quality test. A row that passes neither test is decoded again at
            // the next temperature.
            if (x.no_speech > opt_.no_speech_threshold && avg < opt_.logprob_threshold) {
                finalise(x, {}, {}, n_batched, mel_total, enc_total);
            } else if (ratio <= opt_.compression_ratio_threshold && avg >= opt_.logprob_threshold) {
                finalise(x, x.kept_generated, x.kept_text, n_batched, mel_total, enc_total);
            }
        }
    }
    // The ladder ran out for these rows, so the attempt at the last temperature is accepted
    // whatever its scores.
    for (Utt& x : u_)
        if (x.batched && !x.finalised) finalise(x, x.kept_generated, x.kept_text, n_batched, mel_total, enc_total);
    // The clock started before the cache was set up, so this share includes the cross K/V
    // computation and the graph builds.
    const int64_t dec = (now_us() - t_dec) / std::max(1, n_batched);
    for (Utt& x : u_)
        if (x.batched) x.result.decode_us = dec;
    // Fallbacks wait until lock-step decoding is over, because whisper_run works on the same
    // session.
    for (int k = 0; k < n; ++k) {
        Utt& x = u_[static_cast<size_t>(k)];
        if (!x.fallback || x.done) continue;
        if (poll_abort(s_)) return ORVEL_STATUS_ABORTED;
        x.result = single(s_, samples[k], n_samples[k], params_);
        x.done = true;
        // As an abort seen here: the callback need not say it twice.
        if (x.result.status == ORVEL_STATUS_ABORTED) return ORVEL_STATUS_ABORTED;
    }
    if (env::flag("ORVEL_PERF_DEBUG"))
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, n_batched, n_fallback, static_cast<int>(ladder_.size()), want_ts_ ? 1 : 0, max_T_, window_, n_kv_, prefix_len_,
                static_cast<double>(mel_total) / 1000.0, static_cast<double>(enc_total) / 1000.0, n_batched,
                static_cast<double>(now_us() - t_dec) / 1000.0);
    // Appended in input order whichever path produced each result, so result k belongs to
    // samples[k].
    for (Utt& x : u_) s_->batch_results.push_back(std::move(x.result));
    return ORVEL_STATUS_OK;
}

} // namespace

// A failed utterance leaves a result with its status and the loop goes on; only an abort stops it.
// An abort seen before a run adds no result, one during a run does.
orvel_status whisper_run_batch_serial(WhisperSession* s, const float* const* samples, const int* n_samples, int n,
                                      const orvel_run_params* params) {
    for (int k = 0; k < n; ++k) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        s->batch_results.push_back(single(s, samples[k], n_samples[k], params));
        // The callback need not say stop twice: nothing after an aborted run
        // is run.
        if (s->batch_results.back().status == ORVEL_STATUS_ABORTED) return ORVEL_STATUS_ABORTED;
    }
    return ORVEL_STATUS_OK;
}

orvel_status whisper_run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                               const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<WhisperSession*>(session);
    auto* m = s != nullptr ? dynamic_cast<WhisperModel*>(s->model) : nullptr;
    // A null session cast or model cast also ends up here, since m is then null.
    if (m == nullptr || m->backends.backends.empty() || !m->mel.has_value()) return ORVEL_STATUS_INVALID_ARGUMENT;
    const void* ext = params != nullptr ? params->ext : nullptr;
    const orvel_status est = orvel_ext_check(static_cast<const orvel_ext_header*>(ext), kRunExtKind, 80);
    if (est != ORVEL_STATUS_OK) return est;
    orvel_whisper_run_ext opt;
    if (ext != nullptr) std::memcpy(&opt, ext, sizeof opt);
    else orvel_whisper_run_ext_init(&opt);
    const int32_t ts = params != nullptr ? params->timestamp_kind : 0;
    debug::init();
    // Lock-step decoding needs several utterances, flash attention in the decoder and a GPU-class
    // backend. Debug mode, word timestamps and a prompt meant for all segments without
    // conditioning also take the serial path.
    const bool serial = n == 1 || !s->dec_flash || !gpu_class(family_backend_kind(m->backends)) ||
                        debug::enabled() || ts == ORVEL_TIMESTAMPS_WORD ||
                        (opt.prompt_condition == ORVEL_WHISPER_PROMPT_ALL_SEGMENTS && !opt.condition_on_prev_tokens);
    if (serial) return whisper_run_batch_serial(s, samples, n_samples, n, params);
    Batch b(s, m, params);
    // Remembered so that the results can be cut back to this point before the serial path appends
    // its own; otherwise an utterance could appear twice.
    const size_t before = s->batch_results.size();
    const orvel_status st = b.run(samples, n_samples, n);
    if (b.take_serial) {
        s->batch_results.resize(before);
        return whisper_run_batch_serial(s, samples, n_samples, n, params);
    }
    return st;
}

} // namespace orvel::whisper
