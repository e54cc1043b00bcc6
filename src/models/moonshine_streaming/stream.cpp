// Moonshine Streaming's stream entry points: the "MSST" record, the stream's
// geometry fixed at begin, feeding (flush, trim, partial decodes, the
// committed token count) and finalizing.
#include "models/moonshine_streaming/stream.h"

#include <algorithm>
#include <string>

#include "core/debug.h"
#include "core/kv.h"
#include "core/log.h"
#include "core/stream.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/steps.h"

namespace orvel::moonshine_streaming {

namespace {

// Buffers incoming 16 kHz samples, turns them into encoder frames and publishes text that later
// audio may still revise. Begin fixes the geometry that each feed and the finalize read from the
// session, so it has to run first. A feed appends samples, commits the frames whose right context
// is present, drops audio that no later window reads and, once enough new frames have gathered,
// decodes all committed frames again. Finalize pads the tail, commits the rest without waiting for
// right context and marks the whole result as committed. Sample counts and frame indices are
// absolute from the start of the stream; pcm_base maps them into the trimmed buffer.
constexpr uint32_t kKind = ORVEL_EXT_KIND('M', 'S', 'S', 'T');
// Extra frames encoded ahead of the left context, whose outputs are discarded. Flushing and
// trimming both read the session's copy of this, so the audio kept always matches the audio the
// next flush asks for.
constexpr int32_t kLookBack = 4;

// Null for a null session, a model of another type or a model without backends, which lets the
// callers reject all three with one test.
const MoonshineStreamingModel* streaming_model(const orvel_session* s) {
    const auto* m = s != nullptr ? dynamic_cast<const MoonshineStreamingModel*>(s->model) : nullptr;
    return m != nullptr && !m->backends.backends.empty() ? m : nullptr;
}

// The interval the stream parameters ask for, in milliseconds.
orvel_status read_stream_ext(const orvel_stream_params* sp, int32_t& interval_ms) {
    // A missing record and a value of -1 both give the default interval. Zero is accepted and
    // later becomes one frame, the shortest interval there is. The kind and size check has to pass
    // before the header is cast to the full record.
    const auto* ext = sp != nullptr ? static_cast<const orvel_ext_header*>(sp->ext) : nullptr;
    const orvel_status st = orvel_ext_check(ext, kKind, sizeof(orvel_moonshine_streaming_stream_ext));
    if (st != ORVEL_STATUS_OK) return st;
    interval_ms = kDefaultDecodeIntervalMs;
    if (ext == nullptr) return ORVEL_STATUS_OK;
    const int32_t v = reinterpret_cast<const orvel_moonshine_streaming_stream_ext*>(ext)->decode_interval_ms;
    if (v < -1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming stream: decode_interval_ms=%d (expected -1 or more)", v);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    if (v != -1) interval_ms = v;
    return ORVEL_STATUS_OK;
}

// Empties everything that grows with the audio. The host buffers get one empty vector per decoder
// layer, because the flush and the decode refuse a count that differs from the layer count. The
// frame counters return to 0 together with the buffers, since each host buffer must hold exactly
// committed_frames rows.
void clear_stream_buffers(MoonshineStreamingSession& s, const MoonshineStreamingHParams& hp) {
    s.pcm.clear();
    s.pcm_base = 0;
    const size_t layers = static_cast<size_t>(std::max(hp.dec_n_layers, 0));
    s.host_k.assign(layers, {});
    s.host_v.assign(layers, {});
    s.committed_frames = 0;
    s.decoded_frames = 0;
    s.history.clear();
}

// Truncates to whole microseconds: 7 samples are 437.5 and give 437. Callers therefore pass
// running totals and do not add up converted slices.
int64_t audio_us(int64_t samples) { return samples * 1000000 / 16000; }

} // namespace

bool accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == ORVEL_EXT_SLOT_STREAM && kind == kKind;
}

orvel_status stream_validate(const orvel_session* session, const orvel_run_params* run_params,
                             const orvel_stream_params* stream_params) {
    (void)run_params;
    if (streaming_model(session) == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    int32_t interval_ms = 0;
    return read_stream_ext(stream_params, interval_ms);
}

// Parameters are read before anything is cleared, so a rejected record leaves the session's
// earlier buffers and geometry as they were.
orvel_status stream_begin(orvel_session* session, const orvel_run_params* run_params,
                          const orvel_stream_params* stream_params) {
    (void)run_params;
    const MoonshineStreamingModel* m = streaming_model(session);
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (m == nullptr || s == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingHParams& hp = m->hparams;
    int32_t interval_ms = 0;
    ORVEL_TRY(read_stream_ext(stream_params, interval_ms));
    debug::init();
    clear_stream_buffers(*s, hp);
    context_sums(hp, s->left_sum, s->right_sum);
    s->look_back = kLookBack;
    // One encoder frame covers four stem frames; with a frame_len of 80 that is 320 samples. Every
    // conversion between frames and samples in the stream uses this factor.
    s->samples_per_frame = 4 * hp.frame_len;
    s->decode_interval = decode_interval_frames(interval_ms, hp.frame_len);
    s->kv.n_past = s->kv.n_past_self = 0;
    s->kv.cross_ready = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    return ORVEL_STATUS_OK;
}

orvel_status stream_feed(orvel_session* session, const float* samples, int n_samples, orvel_stream_update* update) {
    const MoonshineStreamingModel* m = streaming_model(session);
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (m == nullptr || s == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Polled before the samples are taken, so an abort seen here consumes no audio.
    if (poll_abort(*s)) return ORVEL_STATUS_ABORTED;
    if (samples == nullptr || n_samples < 1 || s->samples_per_frame < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingHParams& hp = m->hparams;

    // Every frame takes its absolute index as its adapter position, and the
    // table has max_position_embeddings rows: refuse the audio beyond them
    // before any of it is taken, so what was published stays as it is.
    const int64_t received = s->pcm_base + static_cast<int64_t>(s->pcm.size());
    const int64_t limit = stream_sample_limit(hp);
    if (n_samples > limit - received) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming stream: %d more samples would bring the stream to %lld, beyond the %lld its "
                "adapter positions hold (at most %lld ms of audio; see orvel_capabilities.max_audio_ms)",
                n_samples, static_cast<long long>(received + n_samples), static_cast<long long>(limit),
                static_cast<long long>(moonshine_streaming_max_audio_ms(hp)));
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    // The samples are now part of the stream. If a later step of this call fails they stay
    // buffered, and the next feed tries again from the same committed frame.
    s->pcm.insert(s->pcm.end(), samples, samples + n_samples);
    // From the whole count, so small slices do not lose time to rounding.
    s->stream_audio_us = audio_us(received + n_samples);

    const int64_t S = s->samples_per_frame;
    // Whole frames received so far, rounded down; a partial frame waits for more samples.
    const int32_t A = static_cast<int32_t>((received + n_samples) / S);
    const int32_t L = s->left_sum, R = s->right_sum;
    bool changed = false;
    // The last R frames still lack right context and are held back. With L = 2, R = 1 and 10 whole
    // frames, the first flush commits frames 0 to 8. The flush advances committed_frames through
    // its reference argument, hence the copy in C0.
    if (int64_t{A} - R > s->committed_frames) {
        const int32_t C0 = s->committed_frames;
        ORVEL_TRY(flush_stable_frames(*s, *m, std::max(0, C0 - L), A, s->committed_frames, A - R));
        const int32_t C = s->committed_frames;
        s->stream_processed_us = audio_us(S * C);
        // Keep only what a later slice can still need: its look-back and
        // left context before the first frame not yet committed.
        const int64_t keep_from = std::max<int64_t>(0, int64_t{C} - L - s->look_back) * S;
        // Continuing with L = 2 and 9 committed frames, a look-back of 4 keeps audio from frame 9
        // - 2 - 4 = 3, exactly where the next flush starts its slice. Keeping less would make that
        // flush fail.
        if (s->pcm_base < keep_from && keep_from - s->pcm_base < static_cast<int64_t>(s->pcm.size())) {
            s->pcm.erase(s->pcm.begin(), s->pcm.begin() + (keep_from - s->pcm_base));
            s->pcm_base = keep_from;
        }
        // Measured from the last successful decode: with an interval of 12 and 9 frames decoded,
        // the next hypothesis comes at 21 or more.
        if (C > s->decoded_frames && int64_t{C} - s->decoded_frames >= s->decode_interval) {
            // Copied first because decode_partial clears the text before it builds the new one.
            const std::string before = s->text;
            ORVEL_TRY(decode_partial(*s, *m, false));
            const std::vector<int32_t> ids = token_ids_from_rows(s->tokens);
            const int32_t p = stable_token_prefix_from_history(*s, ids);
            // The agreed prefix can shrink when a new hypothesis differs, but the reported count
            // must not go back during feeding. It may also rise when the text, and so the
            // revision, stays the same.
            s->n_committed_tokens = std::max(s->n_committed_tokens, p);
            if (s->text != before) {
                ++s->stream_revision;
                changed = true;
            }
        }
    }
    fill_stream_update(*s, update, changed);
    return ORVEL_STATUS_OK;
}

orvel_status stream_finalize(orvel_session* session, orvel_stream_update* update) {
    const MoonshineStreamingModel* m = streaming_model(session);
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (m == nullptr || s == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (poll_abort(*s)) return ORVEL_STATUS_ABORTED;
    const int64_t S = s->samples_per_frame;
    // False when no samples were received at all, since trimming never empties the buffer; such a
    // stream ends without a result.
    if (S >= 1 && (!s->pcm.empty() || s->pcm_base != 0)) {
        // Zeros up to a whole encoder frame lie beyond what the causal stem of
        // every earlier frame reads, so each frame is the offline run's.
        const int64_t received = s->pcm_base + static_cast<int64_t>(s->pcm.size());
        // With 320 samples per frame, 1000 received samples are padded to 1280, giving 4 frames.
        const int64_t padded = (received + S - 1) / S * S;
        s->pcm.resize(static_cast<size_t>(padded - s->pcm_base), 0.0f);
        const int32_t A = static_cast<int32_t>(padded / S);
        const int32_t C0 = s->committed_frames;
        // The target is A and not A - R, because no further right context will come. Nothing is
        // left to flush if the feeds already committed every frame.
        if (C0 < A) {
            const orvel_status st =
                flush_stable_frames(*s, *m, std::max(0, C0 - s->left_sum), A, s->committed_frames, A);
            if (st != ORVEL_STATUS_OK) {
                fill_stream_update(*s, update, s->has_result);
                return st;
            }
        }
        if (s->committed_frames > 0) {
            // A hypothesis that already covers all committed frames is reused; a decode that
            // failed earlier left has_result false and is repeated here.
            if (s->decoded_frames < s->committed_frames || !s->has_result) {
                const orvel_status st = decode_partial(*s, *m, true);
                if (st != ORVEL_STATUS_OK) {
                    fill_stream_update(*s, update, s->has_result);
                    return st;
                }
            }
            // A truncated last hypothesis keeps its flag but is final all
            // the same: an error status here would lose the final commit.
            s->stream_processed_us = s->stream_audio_us;
            // Agreement between hypotheses no longer matters: this result is the last one, so all
            // its rows count as committed.
            s->n_committed_words = static_cast<int32_t>(s->words.size());
            s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
            s->n_committed_segments = static_cast<int32_t>(s->segments.size());
            s->history.clear();
            ++s->stream_revision;
            fill_stream_update(*s, update, s->has_result);
            return ORVEL_STATUS_OK;
        }
    }
    s->stream_processed_us = s->stream_audio_us;
    ++s->stream_revision;
    fill_stream_update(*s, update, false);
    return ORVEL_STATUS_OK;
}

// Needs no backends, unlike the other entry points, as it just frees stream data. The geometry set
// at begin is left in place.
void stream_reset(orvel_session* session) {
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    const auto* m = s != nullptr ? dynamic_cast<const MoonshineStreamingModel*>(s->model) : nullptr;
    if (s == nullptr || m == nullptr) return;
    clear_stream_buffers(*s, m->hparams);
}

} // namespace orvel::moonshine_streaming
