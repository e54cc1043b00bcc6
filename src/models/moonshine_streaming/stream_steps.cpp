// The steps of the live stream: flushing frames whose right context has
// arrived into host keys and values, committing them into a cache for a
// partial decode, and the agreement of recent hypotheses.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/moonshine_streaming/graphs.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/steps.h"
#include "models/moonshine_streaming/stream.h"

namespace orvel::moonshine_streaming {

namespace {

// Carries audio from the session's sample buffer to text in two stages that meet in the per-layer
// host buffers. The flush encodes a window, adapts its newly stable frames and appends their
// cross-attention keys and values; the partial decode copies all those rows into a KV cache sized
// for them and runs the greedy decoder. The stages share one scheduler and one compute context, so
// each graph is built, allocated, filled, computed and read before the next begins. Throughout,
// every host buffer holds committed_frames x dec_d_model floats.
constexpr size_t kCrossProjCtxBytes = 0x800000;
constexpr size_t kCrossCommitCtxBytes = 0x800000;
// Hypotheses that must agree when the session sets no positive number of its own.
constexpr int32_t kDefaultStableAfter = 3;

} // namespace

// Both sides of the division carry a factor of 1000, so rounding happens once. With a frame_len of
// 80, 240 ms is 3840000 / 320000 = 12 frames and 250 ms rounds up to 13. Negative intervals count
// as 0, and 0 gives one frame.
int32_t decode_interval_frames(int64_t interval_ms, int32_t frame_len) {
    const int64_t per_frame = frame_len >= 1 ? int64_t{4} * frame_len * 1000 : 1000;
    const int64_t ms = std::max<int64_t>(interval_ms, 0);
    // ms x 16000 passes INT32_MAX from about 134 s on.
    const int64_t frames = (ms * 16000 + per_frame - 1) / per_frame;
    return static_cast<int32_t>(std::clamp<int64_t>(frames, 1, INT32_MAX));
}

// The windows are stored as left, right pairs, one pair per layer, and an unpaired last entry is
// ignored. Each width includes the frame itself, so it adds one less than its value: 16, 4, 16, 4
// gives 30 left and 6 right. Reach adds up over layers because each one reads the outputs of the
// one before.
void context_sums(const MoonshineStreamingHParams& hp, int32_t& left, int32_t& right) {
    int64_t l = 0, r = 0;
    for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) {
        l += std::max(hp.sliding_windows[i], 1) - 1;
        r += std::max(hp.sliding_windows[i + 1], 1) - 1;
    }
    left = static_cast<int32_t>(std::min<int64_t>(l, INT32_MAX));
    right = static_cast<int32_t>(std::min<int64_t>(r, INT32_MAX));
}

int64_t stream_sample_limit(const MoonshineStreamingHParams& hp) {
    // Sixteen samples per millisecond at 16 kHz.
    const int64_t by_ms = moonshine_streaming_max_audio_ms(hp) * 16;
    const int64_t S = int64_t{4} * std::max(hp.frame_len, 1);
    // A finalize pads the last frame; the padded window still has to fit.
    const int64_t by_window = INT32_MAX / S * S;
    return std::min(by_ms, by_window);
}

// Appends to the host buffers after the computation has succeeded, so an error status leaves them
// as they were. Callers have to pass frames in stream order, since a row's place in the buffer is
// its frame index.
orvel_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                     const float* adapted, int32_t n, std::vector<std::vector<float>>& host_k,
                                     std::vector<std::vector<float>>& host_v) {
    const MoonshineStreamingHParams& hp = m.hparams;
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    if (adapted == nullptr || n <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (host_k.size() != layers || host_v.size() != layers) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                host_k.size(), host_v.size(), hp.dec_n_layers);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_compute_ctx(s, kCrossProjCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.compute_ctx, m.weights, hp, n);
    if (g.graph == nullptr || g.input == nullptr || g.k_out.size() != layers || g.v_out.size() != layers)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Releases the scheduler's previous graph before this one is allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
    // The input has no memory until the graph is allocated, so it is filled here and not while
    // building.
    ggml_backend_tensor_set(g.input, adapted, 0, count * sizeof(float));
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    for (size_t l = 0; l < layers; ++l) {
        for (auto [dst, src] : {std::pair{&host_k[l], g.k_out[l]}, std::pair{&host_v[l], g.v_out[l]}}) {
            // Old rows stay in front and the n new ones follow: 9 frames held and 2 added make 11
            // x dec_d_model floats in both the keys and the values of the layer.
            const size_t at = dst->size();
            dst->resize(at + count);
            ggml_backend_tensor_get(src, dst->data() + at, 0, count * sizeof(float));
        }
    }
    s.decode_us += ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// Frames before committed are encoded again as context and those from target on as right context;
// neither kind is stored. The appending step comes last, so a flush that returns an error leaves
// both the buffers and the committed count unchanged and can be repeated.
orvel_status flush_stable_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t start,
                                 int32_t available, int32_t& committed, int32_t target) {
    const MoonshineStreamingHParams& hp = m.hparams;
    const int64_t S = s.samples_per_frame;
    if (target <= committed || start < 0 || committed < start || target > available || S < 1)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    // Near the start of the stream there is less to look back on: a start of 2 with a look-back of
    // 4 goes back 2, to frame 0.
    const int32_t back = std::min(start, std::max(s.look_back, 0));
    const int32_t s0 = start - back;
    const int64_t slice_start = int64_t{s0} * S;
    // Samples before pcm_base are gone, and the pointer offset below would be negative.
    if (slice_start < s.pcm_base) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(slice_start), static_cast<long long>(s.pcm_base));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t slice_end = int64_t{available} * S;
    // All available frames must be fully buffered, which is why a finalize pads before it flushes.
    if (slice_end > s.pcm_base + static_cast<int64_t>(s.pcm.size())) return ORVEL_STATUS_INVALID_ARGUMENT;
    const int64_t len = slice_end - slice_start;
    if (len <= 0 || len > INT32_MAX || len % hp.frame_len != 0) return ORVEL_STATUS_INVALID_ARGUMENT;

    std::vector<float> frames, adapted;
    int32_t T = 0;
    ORVEL_TRY(encode_window_to_host(s, m, s.pcm.data() + (slice_start - s.pcm_base), static_cast<int32_t>(len), false,
                                    frames, T));
    // The row offset below assumes one output row for each frame of the slice; any other count
    // would pair frames with the wrong positions.
    if (T != available - s0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                available - s0);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t n = target - committed;
    // Skips the context rows: with the slice starting at frame 3 and 9 frames committed, the first
    // new row is 6. Its adapter position is still the absolute index 9, whatever the slice start.
    const size_t first = static_cast<size_t>(committed - s0) * static_cast<size_t>(hp.enc_d_model);
    ORVEL_TRY(apply_adapter_window(s, m, frames.data() + first, n, committed, false, adapted));
    if (adapted.size() != static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model))
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ORVEL_TRY(project_cross_kv_window(s, m, adapted.data(), n, s.host_k, s.host_v));
    committed = target;
    return ORVEL_STATUS_OK;
}

// Replaces the session's hypothesis with one decoded from all committed frames. The old result is
// cleared first, so a failure on the way leaves has_result false and decoded_frames at its old
// value, and the finalize then decodes again.
orvel_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump) {
    const MoonshineStreamingHParams& hp = m.hparams;
    const int32_t C = s.committed_frames;
    if (C <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.timestamp_kind = 0;
    s.has_result = false;
    // The flag describes the current hypothesis, not an earlier one.
    s.truncated = false;
    // The cache has to exist with cross length C before the commit graph can write into it.
    ORVEL_TRY(ensure_kv_cache_for_T(s, m, C));
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;

    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (s.host_k.size() != layers || s.host_v.size() != layers) return ORVEL_STATUS_INVALID_ARGUMENT;
    const size_t count = static_cast<size_t>(C) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        // A row count other than C would read past the vector or leave rows out when the tensors
        // are filled.
        if (s.host_k[l].size() != count || s.host_v[l].size() != count) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                    static_cast<int>(l), s.host_k[l].size(), s.host_v[l].size(), count);
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
    }
    const int64_t t0 = ggml_time_us();
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_compute_ctx(s, kCrossCommitCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    CrossKVCommitBuild g = build_cross_kv_commit_graph(s.compute_ctx, hp, s.kv, C);
    if (g.graph == nullptr || g.k_in.size() != layers || g.v_in.size() != layers) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // Uploads the rows of the whole stream so far, not just the new ones, because the cache was
    // prepared afresh for this cross length.
    for (size_t l = 0; l < layers; ++l) {
        ggml_backend_tensor_set(g.k_in[l], s.host_k[l].data(), 0, count * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], s.host_v[l].data(), 0, count * sizeof(float));
    }
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Set after the compute has succeeded, so the flag never stands for a cache whose cross part
    // was not written.
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;

    ORVEL_TRY(decode_from_kv_cache(s, m, C, dump));
    // Reached after a successful decode alone; the feed measures its next interval from this
    // count.
    s.decoded_frames = C;
    s.T_enc = C;
    return ORVEL_STATUS_OK;
}

std::vector<int32_t> token_ids_from_rows(const std::vector<orvel_session::TokenEntry>& tokens) {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const orvel_session::TokenEntry& t : tokens)
        ids.push_back(t.id);
    return ids;
}

// Compares each kept hypothesis with the oldest and cuts the prefix at the first difference. For 5
// 7 9, then 5 7 8, then 5 7 8 2, the length goes 3, 2, 2 and the result is 2.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
    const size_t n = s.stream_stable_after <= 0 ? kDefaultStableAfter : static_cast<size_t>(s.stream_stable_after);
    // A single hypothesis agrees with itself, so all its tokens count and no history is needed.
    if (n == 1) return static_cast<int32_t>(ids.size());
    s.history.push_back(ids);
    // Drops the oldest entries, also several at once if the history is longer than the number
    // asked for.
    while (s.history.size() > n)
        s.history.pop_front();
    if (s.history.size() < n) return 0;
    const std::vector<int32_t>& oldest = s.history.front();
    size_t p = oldest.size();
    for (const std::vector<int32_t>& h : s.history) {
        // The prefix can only shrink from one hypothesis to the next, and a shorter or empty one
        // limits it to its own length.
        const size_t lim = std::min(p, h.size());
        size_t i = 0;
        while (i < lim && h[i] == oldest[i])
            ++i;
        p = i;
    }
    return static_cast<int32_t>(p);
}

} // namespace orvel::moonshine_streaming
