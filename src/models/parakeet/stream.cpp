// Parakeet's stream entry points: the mode the model's attention style
// chooses, the geometry of its windows or chunks, the clocks, and the result
// rebuilt from every token streamed so far after each call that decoded one.
#include "models/parakeet/stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/stream.h"
#include "models/parakeet/model.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

namespace {

// Checks and starts a stream, takes audio as it arrives and turns newly decoded tokens into the
// session's result. stream_begin resolves the geometry through check_stream, stores it and zeroes
// the counters, so it has to run before stream_feed. stream_feed appends samples to stream_pcm,
// then lets emit_buffered_chunk or cache_aware_stream_feed decode what is complete;
// stream_finalize decodes the rest and stream_reset drops the audio. rebuild_streaming_result_text
// derives the visible tokens and text from stream_tokens. Sample positions count from the start of
// the stream: trimmed_samples plus the size of stream_pcm is the total held so far.
constexpr uint32_t kKindBuffered = ORVEL_EXT_KIND('P', 'K', 'B', 'S');
constexpr uint32_t kKindCacheAware = ORVEL_EXT_KIND('P', 'K', 'S', 'T');

// Samples per encoder frame.
int64_t samples_per_frame(const ParakeetHParams& hp) {
    // Widened before the multiplication, so the product is formed in 64 bits. A factor of 8 and a
    // hop of 160 give 1280 samples.
    return static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
}

// Encoder frame in whole milliseconds, at least 1.
int32_t frame_ms_int(const ParakeetHParams& hp) {
    const int64_t sr = hp.sample_rate > 0 ? hp.sample_rate : 1;
    // With 1280 samples per frame at 16000 Hz this is 1280000 / 16000 = 80 ms. A fraction is cut
    // off, and the clamp below keeps the result usable as a divisor.
    const int64_t v = samples_per_frame(hp) * 1000 / sr;
    return static_cast<int32_t>(std::clamp<int64_t>(v, 1, INT32_MAX));
}

int32_t menu_max(const std::vector<int32_t>& menu) {
    // An empty menu yields 0. The later in_menu check then refuses it, because an empty menu does
    // not hold 0 either.
    int32_t best = 0;
    for (int32_t v : menu) best = std::max(best, v);
    return best;
}

bool in_menu(const std::vector<int32_t>& menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

int64_t round_half_away(double v) {
    // NaN is the one value unequal to itself; it becomes 0. The two limits below sit just inside
    // the 64-bit range, so llround gets a value it can represent. Halves go away from zero: 2.5
    // gives 3 and -2.5 gives -3.
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(std::llround(v));
}

bool poll_abort(orvel_session* s) {
    // A true answer from the callback is also recorded in the session, so the abort stays visible
    // after the call has returned its status.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return true;
    }
    return false;
}

const ParakeetModel* parakeet_model(const orvel_session* s) {
    // Null comes back for a null session, a session without a model and a model of another family,
    // so callers need just one test.
    return s != nullptr ? dynamic_cast<const ParakeetModel*>(s->model) : nullptr;
}

// What check_stream resolved for a stream. The buffered flag tells which group of fields was
// filled; the other group keeps its zeros.
struct Geometry {
    bool buffered = false;
    int L = 0, C = 0, R = 0;      // buffered, encoder frames
    int left = 0, right = 0;      // cache-aware attention context
};

// Every check stream_begin makes before it touches the session.
orvel_status check_stream(const ParakeetModel* m, const orvel_stream_params* sp, Geometry& g) {
    if (m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    if (hp.att_context_style != ATT_CHUNKED_LIMITED && hp.att_context_style != ATT_CHUNKED_LIMITED_WITH_RC)
        return ORVEL_STATUS_NOT_IMPLEMENTED;
    // Only the RNN-T head has a decoder whose state runs on across chunks; a
    // TDT or CTC model would fail at its first decode, after audio was taken.
    if (m->host.head_kind != HEAD_RNNT) return ORVEL_STATUS_NOT_IMPLEMENTED;
    // The model's attention style alone picks the mode. The caller's extension record can change
    // the sizes but not the mode.
    g.buffered = hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC;
    if (g.buffered) {
        const orvel_status st = resolve_buffered_stream_geom(m, sp, &g.L, &g.C, &g.R);
        if (st != ORVEL_STATUS_OK) return st;
        // The window's sample counts are kept as 32-bit values.
        const int64_t o = samples_per_frame(hp);
        // Added and multiplied in 64 bits before the comparison. At 1280 samples per frame the
        // longest accepted window is 1677721 frames (2147482880 samples). stream_begin relies on
        // this bound when it narrows the three parts to 32 bits.
        if ((static_cast<int64_t>(g.L) + g.C + g.R) * o > INT32_MAX) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: window of (%d, %d, %d) frames of %lld samples is too long",
                    g.L, g.C, g.R, static_cast<long long>(o));
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        return ORVEL_STATUS_OK;
    }
    return resolve_cache_aware_stream_geom(m, sp, &g.left, &g.right);
}

void append_menu(std::string& out, const char* label, const std::vector<int32_t>& menu) {
    out += label;
    for (int32_t v : menu) out += std::to_string(v) + ",";
}

} // namespace

bool accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind) {
    const auto* m = dynamic_cast<const ParakeetModel*>(model);
    // Extension records are taken in the stream slot alone, and a kind is accepted just when it
    // fits the mode check_stream would choose for this model.
    if (m == nullptr || slot != ORVEL_EXT_SLOT_STREAM) return false;
    const int32_t style = m->hparams.att_context_style;
    return (kind == kKindBuffered && style == ATT_CHUNKED_LIMITED_WITH_RC) ||
           (kind == kKindCacheAware && style == ATT_CHUNKED_LIMITED);
}

orvel_status resolve_buffered_stream_geom(const ParakeetModel* m, const orvel_stream_params* sp, int* L, int* C,
                                          int* R) {
    if (m == nullptr || L == nullptr || C == nullptr || R == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    // The defaults are the largest entry of each menu, taken separately. They serve as starting
    // values that the record below may replace one by one.
    int l = menu_max(hp.att_chunk_left_choices);
    int c = menu_max(hp.att_chunk_chunk_choices);
    int r = menu_max(hp.att_chunk_right_choices);
    const auto* ext = sp != nullptr ? static_cast<const orvel_ext_header*>(sp->ext) : nullptr;
    // The record's kind and size are checked before the cast below reads any field beyond the
    // header.
    const orvel_status st = orvel_ext_check(ext, kKindBuffered, sizeof(orvel_parakeet_buffered_stream_ext));
    if (st != ORVEL_STATUS_OK) return st;
    if (ext != nullptr) {
        const auto* e = reinterpret_cast<const orvel_parakeet_buffered_stream_ext*>(ext);
        const int32_t f_ms = frame_ms_int(hp);
        const int32_t req[3] = {e->left_ms, e->chunk_ms, e->right_ms};
        // Same order as req, so one index pairs a request with the value it replaces.
        int* dst[3] = {&l, &c, &r};
        for (int i = 0; i < 3; ++i) {
            if (req[i] == -1) continue;
            // With an 80 ms frame, 5600 ms becomes 70 frames, while 100 ms is refused because 20
            // ms would be left over. Zero passes here and is judged by the menu.
            if (req[i] < 0 || req[i] % f_ms != 0) {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                        "%d ms encoder frame.",
                        req[0], req[1], req[2], f_ms);
                return ORVEL_STATUS_INVALID_ARGUMENT;
            }
            *dst[i] = req[i] / f_ms;
        }
    }
    // Defaults pass through this check too, so a model with an empty menu is refused here. The
    // three values are looked up independently; their combination is not compared with a list.
    if (!in_menu(hp.att_chunk_left_choices, l) || !in_menu(hp.att_chunk_chunk_choices, c) ||
        !in_menu(hp.att_chunk_right_choices, r)) {
        std::string allowed;
        append_menu(allowed, "L=", hp.att_chunk_left_choices);
        append_menu(allowed, " C=", hp.att_chunk_chunk_choices);
        append_menu(allowed, " R=", hp.att_chunk_right_choices);
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", l,
                c, r, allowed.c_str());
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    // A chunk of zero frames would leave stream_feed waiting for zero more samples, and its loop
    // would not end. The outputs are written after this last check, so a refusal leaves them
    // untouched.
    if (c < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    *L = l;
    *C = c;
    *R = r;
    return ORVEL_STATUS_OK;
}

orvel_status resolve_cache_aware_stream_geom(const ParakeetModel* m, const orvel_stream_params* sp, int* left,
                                             int* right) {
    if (m == nullptr || left == nullptr || right == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    const auto* ext = sp != nullptr ? static_cast<const orvel_ext_header*>(sp->ext) : nullptr;
    const orvel_status st = orvel_ext_check(ext, kKindCacheAware, sizeof(orvel_parakeet_stream_ext));
    if (st != ORVEL_STATUS_OK) return st;
    // A missing record and an explicit -1 mean the same: the model's default pair, which is used
    // without a menu lookup.
    const int32_t want = ext != nullptr ? reinterpret_cast<const orvel_parakeet_stream_ext*>(ext)->att_context_right : -1;
    if (want == -1) {
        *left = hp.att_context_left;
        *right = hp.att_context_right;
        return ORVEL_STATUS_OK;
    }
    if (want < -1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
                "the model's training menu",
                want);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    // The caller names just the right context; the left one comes from the same pair. With a pair
    // (70, 13), asking for 13 gives left 70 and right 13. If several pairs share a right context,
    // the first in the list wins.
    for (const auto& pair : hp.att_context_size_choices) {
        if (pair.second == want) {
            *left = pair.first;
            *right = pair.second;
            return ORVEL_STATUS_OK;
        }
    }
    std::string available;
    for (const auto& pair : hp.att_context_size_choices) available += std::to_string(pair.second) + " ";
    log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            want, available.c_str());
    return ORVEL_STATUS_INVALID_ARGUMENT;
}

void reset_streaming_decoder_state(ParakeetSession* s, const ParakeetModel* m) {
    // Sized from the predictor's layer count and width. The last token and the frame count have to
    // restart with the state: the streaming decoder takes all three, and stale ones would tie a
    // new stream to the previous one.
    s->dec_state.reset(static_cast<int32_t>(m->host.predictor.layers.size()), m->host.predictor.hidden);
    s->last_token = -1;
    s->decoded_frames = 0;
}

void rebuild_streaming_result_text(ParakeetSession* s, const ParakeetModel* m) {
    // Only the family's own result fields: the committed text, revision and
    // mode the core keeps in the session are not touched mid-stream.
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->text.clear();
    // Without streamed tokens there is no result, which differs from a result whose tokens were
    // all filtered out below: that one is present with an empty text.
    if (s->stream_tokens.empty()) {
        s->has_result = false;
        s->timestamp_kind = 0;
        return;
    }
    const double x = encoder_frame_ms(m->hparams);
    const bool keep = s->stream_run_params.keep_special_tokens;
    std::vector<int32_t> ids;
    ids.reserve(s->stream_tokens.size());
    s->tokens.reserve(s->stream_tokens.size());
    for (const TdtToken& t : s->stream_tokens) {
        // Special tokens are hidden from the result but stay in stream_tokens, so the raw list
        // still holds everything decoded.
        if (!keep && is_strippable_special(m->tok, t.id)) continue;
        orvel_session::TokenEntry e;
        e.id = t.id;
        e.text = m->tok.decode(&t.id, 1);
        e.confidence = t.confidence;
        // Times are computed from the absolute frame, not added up token by token, so rounding
        // does not build up. With 80 ms frames, frame 5 and duration 2 give 400 to 560 ms.
        e.t0_ms = round_half_away(x * static_cast<double>(t.frame));
        e.t1_ms = round_half_away(x * (static_cast<double>(t.frame) + static_cast<double>(t.duration)));
        e.segment = 0;
        // Marks a token that belongs to no word, since the word list stays empty here.
        e.word = -1;
        s->tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // The text comes from the same filtered ids as the token entries, decoded as one sequence so
    // that it is not pieced together from the single-token texts.
    s->text = m->tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    normalize_transcript_whitespace(s->text);
    s->has_result = true;
    s->timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
}

orvel_status stream_validate(const orvel_session* session, const orvel_run_params*, const orvel_stream_params* sp) {
    // The resolved geometry is thrown away. stream_begin repeats the same checks, so both give the
    // same verdict for the same model and parameters.
    Geometry g;
    return check_stream(parakeet_model(session), sp, g);
}

orvel_status stream_begin(orvel_session* session, const orvel_run_params* rp, const orvel_stream_params* sp) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    auto* m = const_cast<ParakeetModel*>(parakeet_model(session));
    if (s == nullptr || m == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    debug::init();
    Geometry g;
    const orvel_status st = check_stream(m, sp, g);
    if (st != ORVEL_STATUS_OK) return st;

    // Defaults go in first and the caller's bytes overlay the front, so fields beyond a shorter
    // struct_size keep their defaults. Pointers are copied as pointers: language is read again at
    // later chunks, so its string has to outlive the stream.
    orvel_run_params_init(&s->stream_run_params);
    if (rp != nullptr) {
        // The core hands a copy of at most the library's own layout.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rp->struct_size, sizeof(orvel_run_params)));
        std::memcpy(&s->stream_run_params, rp, n);
    }
    // Cleared after the geometry checks have passed, so a stream refused by them leaves the
    // session's earlier data alone.
    s->stream_pcm.clear();
    s->stream_mel_cache.clear();
    s->stream_tokens.clear();
    s->buffered_mode = g.buffered;
    if (!g.buffered) {
        // Both contexts have to be stored before cache_aware_stream_begin, which derives its chunk
        // schedule from right_context.
        s->left_context = g.left;
        s->right_context = g.right;
        reset_streaming_decoder_state(s, m);
        return cache_aware_stream_begin(s, m);
    }
    const int64_t o = samples_per_frame(m->hparams);
    s->buf_left_frames = g.L;
    s->buf_chunk_frames = g.C;
    s->buf_right_frames = g.R;
    // The narrowing is exact: check_stream has bounded the sum of the three sizes, and none of
    // them is negative.
    s->buf_left_samples = static_cast<int32_t>(g.L * o);
    s->buf_chunk_samples = static_cast<int32_t>(g.C * o);
    s->buf_right_samples = static_cast<int32_t>(g.R * o);
    s->buf_consumed_samples = 0;
    s->buf_left_ctx_samples = 0;
    s->buf_decode_samples = 0;
    s->buf_carried_samples = 0;
    s->buf_first_window_done = false;
    s->buf_window_index = 0;
    s->trimmed_samples = 0;
    reset_streaming_decoder_state(s, m);
    return ORVEL_STATUS_OK;
}

orvel_status stream_feed(orvel_session* session, const float* samples, int n, orvel_stream_update* update) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (s == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Asked before the samples are appended, so an aborted call takes none of its audio.
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    s->stream_pcm.insert(s->stream_pcm.end(), samples, samples + n);
    // Clock of the audio received, in microseconds: 1600 samples add 100000.
    s->stream_audio_us += static_cast<int64_t>(n) * 1000000 / 16000;
    auto* m = const_cast<ParakeetModel*>(parakeet_model(session));
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Comparing the list's size before and after decoding tells whether the call produced anything
    // new.
    const size_t tokens_before = s->stream_tokens.size();
    if (s->buffered_mode) {
        for (;;) {
            int64_t needed = s->buf_chunk_samples;
            // The first window also needs its right look-ahead. Later ones need just one more
            // chunk, because that look-ahead was already consumed. With C = 10, R = 5 and 1280
            // samples per frame, the first waits for 19200 samples and the next for 12800.
            if (!s->buf_first_window_done) needed += s->buf_right_samples;
            // Both sides count from the start of the stream, so trimming the front of the buffer
            // does not change the outcome.
            if (s->trimmed_samples + static_cast<int64_t>(s->stream_pcm.size()) < s->buf_consumed_samples + needed)
                break;
            const orvel_status st = emit_buffered_chunk(s, m, needed, false);
            if (st != ORVEL_STATUS_OK) return st;
        }
    } else {
        const orvel_status st = cache_aware_stream_feed(s, m);
        if (st != ORVEL_STATUS_OK) return st;
    }

    const bool changed = s->stream_tokens.size() != tokens_before;
    // Without new tokens the text, the committed counts and the revision stay as they were, so a
    // reader can use the revision to skip unchanged updates.
    if (changed) {
        rebuild_streaming_result_text(s, m);
        s->n_committed_segments = 0;
        s->n_committed_words = 0;
        s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
        s->stream_revision += 1;
        // The cache-aware path sets this clock itself, even in calls that decode no token.
        if (s->buffered_mode) {
            const int64_t sr = m->hparams.sample_rate > 0 ? m->hparams.sample_rate : 1;
            s->stream_processed_us = s->buf_consumed_samples * 1000000 / sr;
        }
    }
    fill_stream_update(*s, update, changed);
    return ORVEL_STATUS_OK;
}

orvel_status stream_finalize(orvel_session* session, orvel_stream_update* update) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    auto* m = const_cast<ParakeetModel*>(parakeet_model(session));
    if (s == nullptr || m == nullptr || m->backends.backends.empty() || m->frontend == nullptr)
        return ORVEL_STATUS_INVALID_ARGUMENT;

    const size_t tokens_before = s->stream_tokens.size();
    if (s->buffered_mode) {
        const int64_t held = s->trimmed_samples + static_cast<int64_t>(s->stream_pcm.size());
        const int64_t remaining = held - s->buf_consumed_samples;
        // A stream that ends on a window boundary has no unconsumed samples
        // but still owes the frames after the last decoded chunk: the
        // look-ahead it consumed and the frame the front-end's padding adds
        // at the end. The final window decodes whatever is past its left
        // context, so it runs whenever the stream holds audio. Less than one
        // hop of it makes no feature frame: such a stream ends empty, as one
        // with no audio does.
        if (held >= std::max<int64_t>(m->hparams.hop_length, 1)) {
            if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
            // Zero is a valid amount here: the last window can then still decode frames from audio
            // consumed earlier.
            const orvel_status st = emit_buffered_chunk(s, m, std::max<int64_t>(remaining, 0), true);
            if (st != ORVEL_STATUS_OK) return st;
        }
    } else {
        const orvel_status st = cache_aware_stream_finalize(s, m);
        if (st != ORVEL_STATUS_OK) return st;
    }
    // A stream that produced no token also gets a rebuild, which clears whatever the result fields
    // held before.
    if (s->stream_tokens.size() != tokens_before || !s->has_result) rebuild_streaming_result_text(s, m);

    // At the end all audio received counts as processed, whatever the chunk or window sizes left
    // over.
    s->stream_processed_us = s->stream_audio_us;
    s->n_committed_segments = static_cast<int32_t>(s->segments.size());
    s->n_committed_words = static_cast<int32_t>(s->words.size());
    s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
    // Raised even when the final pass added no token, so the end of the stream is itself a new
    // revision.
    s->stream_revision += 1;
    fill_stream_update(*s, update, s->has_result);
    return ORVEL_STATUS_OK;
}

void stream_reset(orvel_session* session) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (s == nullptr) return;
    // Frees the buffer of its audio and features. Tokens, text and the encoder caches are left in
    // place; stream_begin resets them when the next stream starts.
    s->stream_pcm.clear();
    s->stream_mel_cache.clear();
    s->trimmed_samples = 0;
}

} // namespace orvel::parakeet
