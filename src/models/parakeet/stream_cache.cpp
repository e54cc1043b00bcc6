// Parakeet's cache-aware streaming encoder: the per-layer caches, the chunk
// schedule, the feed and finalize loops over the stream's mel frames, one
// chunk's graph and the memoised position projections.
#include "models/parakeet/stream_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "layers/conformer.h"
#include "layers/host_gemm.h"
#include "layers/threads.h"
#include "models/parakeet/decoder.h"
#include "models/parakeet/model.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

namespace {

// Encodes a live stream chunk by chunk, carrying attention and convolution history between chunks
// in per-layer tensors. cache_aware_stream_begin computes the chunk schedule and zeroes the caches
// and has to run first. cache_aware_stream_feed turns the buffered audio into mel frames, cuts
// chunks with build_chunk and passes them to emit_streaming_chunk, which computes the graph, saves
// the new caches, decodes and advances consumed_mel_frames. That counter decides where the next
// chunk starts and which samples can be trimmed. cache_aware_stream_finalize runs the same steps
// once for the shorter tail.
constexpr size_t kChunkCtxBytes = 16u << 20;
// Room for tensor and graph descriptions, not for their data: the contexts sized by these
// constants are opened with no_alloc.
constexpr size_t kPosProjCtxBytes = 4u << 20;
// Each layer's projection takes at least a product, a reshape, a permute, a contiguous copy and a
// copy into the cache, so 24 layers need 120 nodes or more.
constexpr size_t kPosProjGraphNodes = 512;

ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // Weights in another format than F32 are multiplied with F32 precision requested, so that a
    // backend does not drop to a faster, coarser product.
    if (y != nullptr && w->type != GGML_TYPE_F32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

ggml_tensor* new_input(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2 = 1,
                       int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    // Marked as an input so that the graph allocator gives it memory of its own up front. Its data
    // can be written only after the graph has been allocated.
    ggml_set_input(t);
    return t;
}

// The convolution's left context: the cache holds this many frames.
int32_t conv_cache_frames(const ParakeetHParams& hp) {
    // A negative context stands for the full look-back of the kernel: a kernel of 9 then gives 8
    // frames.
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

void upload(ggml_tensor* t, const std::vector<float>& v) {
    // Writes the whole vector from offset 0, so the caller has to size it to the tensor and
    // allocate the tensor first.
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

bool poll_abort(ParakeetSession* s) {
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return true;
    }
    return false;
}

void free_caches(ParakeetSession* s) {
    // Each handle is tested, so this also cleans up after a half-finished init_caches. The lists
    // are emptied because their pointers lead into the freed context.
    if (s->cache_buf != nullptr) ggml_backend_buffer_free(s->cache_buf);
    if (s->cache_ctx != nullptr) ggml_free(s->cache_ctx);
    s->cache_buf = nullptr;
    s->cache_ctx = nullptr;
    s->cache_last_channel.clear();
    s->cache_last_time.clear();
    s->cache_last_k.clear();
    s->cache_last_v.clear();
    s->caches_allocated = false;
}

void free_pos_proj(ParakeetSession* s) {
    if (s->pos_proj_buf != nullptr) ggml_backend_buffer_free(s->pos_proj_buf);
    if (s->pos_proj_ctx != nullptr) ggml_free(s->pos_proj_ctx);
    s->pos_proj_buf = nullptr;
    s->pos_proj_ctx = nullptr;
    s->pos_proj.clear();
    // A length of -1 matches no real position count, so the graph builder will not take the freed
    // projections for valid ones.
    s->pos_proj_len = -1;
    s->pos_proj_buffered = false;
}

orvel_status init_caches(ParakeetSession* s, const ParakeetModel* m) {
    const ParakeetHParams& hp = m->hparams;
    // The history length is the model's own left context, not the one chosen for this stream, so
    // the same buffer serves later streams with another choice. The stream's choice takes effect
    // in the attention mask.
    const int32_t n_layer = hp.n_layers, d = hp.d_model, T_cache = hp.att_context_left, K1 = conv_cache_frames(hp);
    if (n_layer < 1 || d < 1 || T_cache < 1 || K1 < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layer,
                d, T_cache, K1);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    ggml_init_params ip{};
    // Four descriptors per layer plus a few spare. The data goes into the backend buffer allocated
    // below.
    ip.mem_size = ggml_tensor_overhead() * (4 * static_cast<size_t>(n_layer) + 8);
    ip.no_alloc = true;
    s->cache_ctx = ggml_init(ip);
    if (s->cache_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream init_caches: ggml_init failed");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    char name[64];
    // Creates one named cache tensor and adds it to its list. On failure it just reports false;
    // the caller frees everything made so far.
    auto make = [&](std::vector<ggml_tensor*>& list, const char* fmt, int64_t ne0, int64_t ne1, int32_t l) {
        ggml_tensor* t = ggml_new_tensor_2d(s->cache_ctx, GGML_TYPE_F32, ne0, ne1);
        if (t == nullptr) return false;
        std::snprintf(name, sizeof name, fmt, l);
        ggml_set_name(t, name);
        list.push_back(t);
        return true;
    };
    // Layer inputs and the keys and values hold d values for each of T_cache frames, while the
    // convolution cache is stored with time first, K1 by d. With d = 1024, T_cache = 70 and K1 = 8
    // this comes to 3 × 286720 + 32768 = 892928 bytes per layer.
    for (int32_t l = 0; l < n_layer; ++l) {
        if (!make(s->cache_last_channel, "stream.cache.last_channel.%d", d, T_cache, l) ||
            !make(s->cache_last_time, "stream.cache.last_time.%d", K1, d, l) ||
            !make(s->cache_last_k, "stream.cache.last_k.%d", d, T_cache, l) ||
            !make(s->cache_last_v, "stream.cache.last_v.%d", d, T_cache, l)) {
            free_caches(s);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }
    s->cache_buf = ggml_backend_alloc_ctx_tensors(s->cache_ctx, m->backends.primary);
    if (s->cache_buf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        free_caches(s);
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    // Fresh backend memory has no defined content. Attention masks out unfilled history, but that
    // mask does not cover the convolution cache, so its zeros act as the padding before the first
    // frame.
    ggml_backend_buffer_clear(s->cache_buf, 0);
    s->caches_allocated = true;
    return ORVEL_STATUS_OK;
}

// Chunk columns: j < in - new are context frames before `consumed`, the rest
// the new frames from `consumed` on. Frame indices are absolute; the mel
// buffer holds frames from E on. A context frame before the stream start is
// zero; one before the buffer start was trimmed too early, which is refused.
bool build_chunk(const ParakeetSession* s, int32_t n_mels, int64_t n_buf_frames, int64_t E, int32_t in,
                 int32_t n_new, std::vector<float>& chunk) {
    // One row of `in` frames per mel band. The zero fill supplies the value of the columns skipped
    // below.
    chunk.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(in), 0.0f);
    // With 112 frames consumed, 121 columns and 112 new ones, the chunk starts at frame 103:
    // columns 0 to 8 repeat frames 103 to 111, and column 9 is frame 112.
    const int64_t first = s->consumed_mel_frames - (in - n_new);
    for (int32_t j = 0; j < in; ++j) {
        const int64_t idx = first + j;
        // Reached when the first chunk was shorter than the context. With 8 frames consumed and 9
        // of context, column 0 would be frame -1 and stays zero.
        if (idx < 0) continue;
        const int64_t local = idx - E;
        if (local < 0 || local >= n_buf_frames) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: chunk frame %lld outside the buffered frames [%lld, %lld)",
                    static_cast<long long>(idx), static_cast<long long>(E), static_cast<long long>(E + n_buf_frames));
            return false;
        }
        for (int32_t b = 0; b < n_mels; ++b) {
            // The two layouts differ in row length: the chunk steps by `in` per band, the
            // session's mel by the number of buffered frames.
            chunk[static_cast<size_t>(b) * in + static_cast<size_t>(j)] =
                s->mel[static_cast<size_t>(b) * static_cast<size_t>(n_buf_frames) + static_cast<size_t>(local)];
        }
    }
    return true;
}

// Log-mel of the whole PCM buffer into the session's mel; the front-end's
// status (1: too little audio).
orvel_status stream_mel(ParakeetSession* s, const ParakeetModel* m, int32_t& n_mels, int32_t& n_frames) {
    const int64_t t0 = ggml_time_us();
    // Computes the features of all retained samples again at each call, which is why the feed
    // trims the buffer. Frame 0 of the result is the first buffered frame, not the first of the
    // stream.
    const int32_t st = m->frontend->compute(s->stream_pcm.data(), s->stream_pcm.size(), s->mel, n_mels, n_frames,
                                            s->n_threads);
    s->mel_us += ggml_time_us() - t0;
    return static_cast<orvel_status>(st);
}

} // namespace

orvel_status compute_chunk_schedule(const ParakeetHParams& hp, int32_t right_context, ChunkSchedule& out) {
    // The fallbacks keep every divisor and size at least 1 when the model leaves a field unset.
    const int64_t sub = hp.subsampling_factor >= 1 ? hp.subsampling_factor : 1;
    const int64_t R = right_context;
    const int64_t pce = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
    const int64_t sff = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub;
    // A chunk yields R + 1 encoder frames. With a factor of 8, R = 13 and the other fields unset,
    // the first chunk has 8 + 104 = 112 new mel frames, and later ones have 112 new plus 9 of
    // context, 121 in all.
    const int64_t new_first = sff + sub * R, new_later = sub + sub * R, in_later = new_later + pce;
    // The repeated context produces leading encoder frames that the previous chunk already
    // delivered. For 9 context frames and a factor of 8 the fallback drops (9 - 1) / 8 + 1 = 2 of
    // them.
    const int64_t drop_later = hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (pce - 1) / sub + 1;
    const int64_t lim = std::numeric_limits<int32_t>::max();
    // The sums are 64-bit, so an oversized right context is caught here before the narrowing
    // below. `out` is written on success alone.
    if (R < 0 || new_first > lim || in_later > lim || drop_later > lim) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet stream: chunk schedule out of range (subsampling=%lld, right=%lld, pre_encode_cache=%lld)",
                static_cast<long long>(sub), static_cast<long long>(R), static_cast<long long>(pce));
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    out.new_first = static_cast<int32_t>(new_first);
    // The first chunk has nothing before it: its input is all new frames and no encoder frame is
    // dropped.
    out.in_first = static_cast<int32_t>(new_first);
    out.drop_first = 0;
    out.new_later = static_cast<int32_t>(new_later);
    out.in_later = static_cast<int32_t>(in_later);
    out.drop_later = static_cast<int32_t>(drop_later);
    return ORVEL_STATUS_OK;
}

void fill_stream_cache_mask(std::vector<float>& mask, int32_t T_cache, int32_t c, int32_t cached_frames,
                            int32_t left_context, int32_t right_context) {
    // A row covers the keys of one query: first the T_cache cached frames, then the c frames of
    // this chunk. Entries start closed at minus infinity, and the loop opens the permitted range.
    const int64_t K_len = static_cast<int64_t>(T_cache) + c;
    mask.assign(static_cast<size_t>(K_len) * static_cast<size_t>(c > 0 ? c : 0),
                -std::numeric_limits<float>::infinity());
    // Attention works in blocks of R + 1 frames, and a query sees its whole block plus as many
    // full blocks to the left as the left context holds. For 70 and 13 that is 70 / 14 = 5 blocks.
    const int64_t t = static_cast<int64_t>(right_context) + 1;
    if (t < 1) return;
    const int64_t b = left_context >= 0 ? left_context / t : 0;
    // The cache fills from its end, so the oldest columns are the empty ones. With 14 of 70 frames
    // cached, columns 0 to 55 stay closed.
    const int64_t invalid = static_cast<int64_t>(T_cache) - cached_frames;
    for (int32_t r = 0; r < c; ++r) {
        // Block of the query, counted from column 0. With T_cache = 70 and t = 14, rows 0 to 13
        // fall in block 5, so the range runs from block 0 up to column 84. With 14 cached frames
        // it starts at column 56 instead.
        const int64_t q = (static_cast<int64_t>(T_cache) + r) / t;
        const int64_t lo = std::max<int64_t>(invalid, t * std::max<int64_t>(q - b, 0));
        const int64_t hi = std::min<int64_t>(K_len, t * (q + 1));
        float* row = mask.data() + static_cast<size_t>(r) * static_cast<size_t>(K_len);
        for (int64_t o = std::max<int64_t>(lo, 0); o < hi; ++o) row[o] = 0.0f;
    }
}

orvel_status cache_aware_stream_begin(ParakeetSession* s, ParakeetModel* m) {
    if (s == nullptr || m == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    // A chunk of R + 1 frames needs R >= 0, and the convolution cache only
    // enters the graph when the convolution looks back alone.
    if (s->right_context < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet stream: cache-aware streaming needs a right attention context >= 0 (got %d)",
                s->right_context);
        return ORVEL_STATUS_NOT_IMPLEMENTED;
    }
    if (hp.conv_context_left < 1 || hp.conv_context_right != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet stream: cache-aware streaming needs a causal convolution context (got left=%d, right=%d)",
                hp.conv_context_left, hp.conv_context_right);
        return ORVEL_STATUS_NOT_IMPLEMENTED;
    }
    // Computed before any cache is touched, so an impossible schedule leaves the session's caches
    // as they were.
    ChunkSchedule sch;
    orvel_status st = compute_chunk_schedule(hp, s->right_context, sch);
    if (st != ORVEL_STATUS_OK) return st;
    if (!s->caches_allocated) {
        st = init_caches(s, m);
        if (st != ORVEL_STATUS_OK) return st;
    } else {
        // Caches from an earlier stream are reused. Zeroing them removes the old audio's
        // convolution history, which no mask hides.
        ggml_backend_buffer_clear(s->cache_buf, 0);
    }
    // With no cached frame, the first chunk's mask closes the whole history.
    s->cached_frames = 0;
    s->consumed_mel_frames = 0;
    s->trimmed_samples = 0;
    s->chunk_index = 0;
    s->first_chunk = true;
    s->stream_processed_us = 0;
    // The schedule is copied into the session because feed and finalize pick between the first and
    // the later sizes at each chunk.
    s->chunk_new_mel_first = sch.new_first;
    s->chunk_new_mel = sch.new_later;
    s->chunk_in_mel_first = sch.in_first;
    s->chunk_in_mel = sch.in_later;
    s->chunk_drop_first = sch.drop_first;
    s->chunk_drop = sch.drop_later;
    return ORVEL_STATUS_OK;
}

orvel_status cache_aware_stream_feed(ParakeetSession* s, ParakeetModel* m) {
    if (s == nullptr || m == nullptr || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (!s->caches_allocated) return ORVEL_STATUS_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    const int64_t hop = hp.hop_length >= 1 ? hp.hop_length : 1;
    const int64_t half_fft = hp.n_fft / 2;
    int32_t n_mels = 0, n_frames = 0;
    const orvel_status fst = stream_mel(s, m, n_mels, n_frames);
    // Too little audio for one feature frame is normal early in a stream. The samples stay
    // buffered and the next call tries again.
    if (fst == ORVEL_STATUS_INVALID_ARGUMENT) return ORVEL_STATUS_OK;
    if (fst != ORVEL_STATUS_OK) return fst;

    // Absolute index of the first buffered frame. The division is exact because samples are
    // removed in whole hops.
    const int64_t E = s->trimmed_samples / hop;
    // Frames near the end of the buffer have windows reaching past the last sample, and their
    // values would change once more audio came. Half a window of 256 samples with a hop of 160
    // covers (256 + 159) / 160 = 2 frames, so the newest two are held back.
    const int64_t look_ahead = (half_fft + hop - 1) / hop;
    std::vector<float> chunk;
    for (;;) {
        // Asked between chunks, so a long buffer can be interrupted. Chunks already decoded keep
        // their tokens and counters.
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        const int32_t n_new = s->first_chunk ? s->chunk_new_mel_first : s->chunk_new_mel;
        const int32_t in = s->first_chunk ? s->chunk_in_mel_first : s->chunk_in_mel;
        const int32_t drop = s->first_chunk ? s->chunk_drop_first : s->chunk_drop;
        // With 112 new frames and 2 of look-ahead, the first chunk runs once 114 frames are
        // buffered. Nothing is used up when the loop stops here.
        if (E + n_frames - s->consumed_mel_frames < static_cast<int64_t>(n_new) + look_ahead) break;
        if (!build_chunk(s, n_mels, n_frames, E, in, n_new, chunk)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        // The three sizes are already held in locals, so this affects the next pass and not the
        // current chunk.
        s->first_chunk = false;
        const int64_t t0 = ggml_time_us();
        // On success this raises consumed_mel_frames by n_new; without that advance the loop would
        // cut the same chunk again.
        const orvel_status st = emit_streaming_chunk(s, m, chunk.data(), in, drop, n_new);
        s->encode_us += ggml_time_us() - t0;
        if (st != ORVEL_STATUS_OK) return st;
    }

    // Keep from the first sample the next chunk's earliest context frame can
    // reach; drop whole hops before it.
    const int64_t keep = hop * (s->consumed_mel_frames - s->chunk_in_mel + s->chunk_new_mel) - half_fft;
    // After a first chunk of 112 frames, the next one starts at frame 112 - 9 = 103, whose window
    // begins at 103 × 160 - 256 = 16224. Of these samples 101 whole hops are dropped, 16160, so
    // the window of frame 103 stays complete.
    const int64_t x = keep - s->trimmed_samples;
    if (x > 0) {
        // A partial hop would shift the frame grid: every later frame would then cover other
        // samples than before the trim.
        const int64_t remove = hop * (x / hop);
        if (remove >= 1 && remove <= static_cast<int64_t>(s->stream_pcm.size())) {
            s->stream_pcm.erase(s->stream_pcm.begin(), s->stream_pcm.begin() + static_cast<ptrdiff_t>(remove));
            // Moves together with the erase, since the start of the buffer is known from this
            // counter alone.
            s->trimmed_samples += remove;
        }
    }
    const int64_t sr = hp.sample_rate >= 1 ? hp.sample_rate : 16000;
    // Time up to the end of the consumed frames: 112 frames with a hop of 160 at 16000 Hz give
    // 1120000 microseconds. Audio held back for look-ahead is not counted yet.
    s->stream_processed_us = s->consumed_mel_frames * 1000000 * hop / sr;
    return ORVEL_STATUS_OK;
}

orvel_status cache_aware_stream_finalize(ParakeetSession* s, ParakeetModel* m) {
    if (s == nullptr || m == nullptr || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // A stream without audio ends without an error and without tokens.
    if (!s->caches_allocated || s->stream_pcm.empty()) return ORVEL_STATUS_OK;
    const int64_t hop = m->hparams.hop_length >= 1 ? m->hparams.hop_length : 1;
    int32_t n_mels = 0, n_frames = 0;
    const orvel_status fst = stream_mel(s, m, n_mels, n_frames);
    if (fst == ORVEL_STATUS_INVALID_ARGUMENT) return ORVEL_STATUS_OK;
    if (fst != ORVEL_STATUS_OK) return fst;
    const int64_t E = s->trimmed_samples / hop;
    // Frames not yet encoded, including those feed held back for look-ahead. No more audio will
    // come, so their present values are final.
    const int64_t w = E + n_frames - s->consumed_mel_frames;
    if (w <= 0) return ORVEL_STATUS_OK;
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    // The tail keeps the context and drop of the chunk it replaces; just the count of new frames
    // differs. With 40 frames left after the first chunk, the input is 9 + 40 = 49 columns.
    const int32_t n_new = s->first_chunk ? s->chunk_new_mel_first : s->chunk_new_mel;
    const int32_t in = s->first_chunk ? s->chunk_in_mel_first : s->chunk_in_mel;
    const int32_t drop = s->first_chunk ? s->chunk_drop_first : s->chunk_drop;
    // The remainder is below one chunk's new frames unless feed stopped for
    // the look-ahead; either way it fits the 32-bit counts.
    if (w > std::numeric_limits<int32_t>::max() - (in - n_new)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int32_t w32 = static_cast<int32_t>(w);
    std::vector<float> chunk;
    if (!build_chunk(s, n_mels, n_frames, E, (in - n_new) + w32, w32, chunk)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    s->first_chunk = false;
    const int64_t t0 = ggml_time_us();
    const orvel_status st = emit_streaming_chunk(s, m, chunk.data(), (in - n_new) + w32, drop, w32);
    s->encode_us += ggml_time_us() - t0;
    // No trimming and no clock update here: stream_finalize sets the processed time, and
    // stream_reset empties the buffer.
    return st;
}

EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_chunk_frames, int32_t drop_extra,
                                           StreamingEncoderCacheIO& io, int32_t kv_type, const char* backend_name) {
    // Failures are reported through the returned struct: mel_in is null, or it is reset to null
    // when a later step fails. The caller has to test it before using anything else.
    EncoderBuild eb;
    if (ctx == nullptr || n_mel_chunk_frames <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void*>(ctx), n_mel_chunk_frames);
        return eb;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return eb;
    }
    if (hp.att_context_style != ATT_CHUNKED_LIMITED) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return eb;
    }
    const size_t n_layers = hp.n_layers > 0 ? static_cast<size_t>(hp.n_layers) : 0;
    // Checked up front because the layer loop indexes these lists without further bounds tests.
    if (io.channel_in.size() != n_layers || io.time_in.size() != n_layers) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
                hp.n_layers, io.channel_in.size(), io.time_in.size());
        return eb;
    }
    if (n_layers == 0 || w.blocks.size() != n_layers) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: %zu blocks loaded but n_layers=%d", w.blocks.size(),
                hp.n_layers);
        return eb;
    }
    const conformer::ConvPolicy policy = conv_policy_for(backend_name, true);

    // Time is the first dimension and mel bands the second, which matches the row-per-band layout
    // build_chunk writes.
    eb.mel_in = new_input(ctx, "stream.mel.in", n_mel_chunk_frames, hp.num_mels);
    if (eb.mel_in == nullptr) return eb;
    ggml_tensor* x = conformer::build_pre_encode(ctx, pre_encode_view(w), eb.mel_in, policy, "stream.enc.pre_encode",
                                                 "parakeet stream");
    if (x == nullptr) {
        eb.mel_in = nullptr;
        return eb;
    }
    const int32_t d = hp.d_model;
    // Scales the features by the square root of the width, a factor of 32 for d = 1024.
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(d)));
    if (drop_extra > 0) {
        // Dropping all frames would leave an empty tensor for the blocks, so this is refused.
        if (drop_extra >= x->ne[1]) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                    static_cast<long long>(x->ne[1]));
            eb.mel_in = nullptr;
            return eb;
        }
        // Skips the leading frames by starting the view at their byte offset: 16 frames with a
        // drop of 2 leave 14. The copy below makes the data contiguous for the operations that
        // follow.
        x = ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->ne[2], x->nb[1], x->nb[2],
                         static_cast<size_t>(drop_extra) * x->nb[1]);
        x = ggml_cont(ctx, x);
    }
    const int64_t c = x->ne[1];
    ggml_tensor* ch0 = io.channel_in[0];
    if (ch0 == nullptr) {
        eb.mel_in = nullptr;
        return eb;
    }
    // Taken from the tensor and not from the parameters, so the mask and position sizes follow the
    // cache that is really attached.
    const int64_t T_cache = ch0->ne[1];
    const int64_t K_len = T_cache + c;
    // Number of distinct distances between a query and a key. With c = 14 and T_cache = 70, K_len
    // is 84, and the distances run from 83 down to -13, which makes 97.
    const int64_t P = c + K_len - 1;
    // Keys and values are cached directly unless dumps are on, which need the layer inputs
    // instead. A chunk refreshes just the kind it used, so the choice has to stay the same through
    // a stream.
    const bool kv_mode = !debug::enabled() && io.k_in.size() == n_layers && io.v_in.size() == n_layers;
    // The saved projections fit one position count. A shorter tail has a smaller P and then
    // projects its own positions inside the graph.
    const bool memo = io.pos_proj_len == P && io.pos_proj.size() == n_layers;
    if (!memo) eb.pos_emb_in = new_input(ctx, "stream.pos_emb.in", d, P);
    eb.chunked_mask_in = new_input(ctx, "stream.attn.chunked_mask.in", K_len, c);
    // Created before the blocks because they receive it through cache_graph to attach their cache
    // updates.
    eb.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (eb.graph == nullptr || eb.chunked_mask_in == nullptr || (!memo && eb.pos_emb_in == nullptr)) {
        eb.mel_in = nullptr;
        eb.graph = nullptr;
        return eb;
    }

    conformer::BlockParams bp = block_params_for(hp, kv_type, policy);
    bp.att_mask_mode = 1;
    // One mask serves all layers, since they share the same history length and chunk size.
    bp.att_chunk_mask = eb.chunked_mask_in;
    bp.cache_graph = eb.graph;

    io.channel_out.assign(n_layers, nullptr);
    io.time_out.assign(n_layers, nullptr);
    io.k_out.assign(n_layers, nullptr);
    io.v_out.assign(n_layers, nullptr);
    char name[64];
    // New cache contents go into separate output tensors, because the graph still reads the old
    // ones. The output mark keeps their memory from being reused by later nodes before
    // emit_streaming_chunk copies it.
    auto out_tensor = [&](const char* fmt, size_t l, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        if (t == nullptr) return t;
        std::snprintf(name, sizeof name, fmt, static_cast<int>(l));
        ggml_set_name(t, name);
        ggml_set_output(t);
        return t;
    };
    for (size_t l = 0; l < n_layers; ++l) {
        if (io.channel_in[l] == nullptr || io.time_in[l] == nullptr ||
            (kv_mode && (io.k_in[l] == nullptr || io.v_in[l] == nullptr))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: missing cache input at layer %zu", l);
            eb.mel_in = nullptr;
            return eb;
        }
        bp.channel_cache_in = io.channel_in[l];
        bp.conv_cache_in = io.time_in[l];
        // The new convolution cache has the shape of the old one, so it can be copied back
        // unchanged.
        bp.conv_cache_out = io.time_out[l] =
            out_tensor("stream.cache_tm_out.%d", l, io.time_in[l]->ne[0], io.time_in[l]->ne[1]);
        if (kv_mode) {
            bp.k_cache_in = io.k_in[l];
            bp.v_cache_in = io.v_in[l];
            bp.k_cache_out = io.k_out[l] = out_tensor("stream.cache_k_out.%d", l, d, T_cache);
            bp.v_cache_out = io.v_out[l] = out_tensor("stream.cache_v_out.%d", l, d, T_cache);
            // bp is reused from layer to layer, so the fields of the other mode are set to null
            // explicitly in both branches.
            bp.channel_cache_out = nullptr;
        } else {
            bp.k_cache_in = bp.v_cache_in = bp.k_cache_out = bp.v_cache_out = nullptr;
            bp.channel_cache_out = io.channel_out[l] = out_tensor("stream.cache_ch_out.%d", l, d, T_cache);
        }
        // Null makes the block project eb.pos_emb_in itself; with a saved projection that input
        // does not exist.
        bp.pos_override = memo ? io.pos_proj[l] : nullptr;
        x = conformer::build_conformer_block(ctx, x, eb.pos_emb_in, conformer::block_view(w.blocks[l], bp.conv_norm_is_ln), bp);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: block %zu build failed", l);
            eb.mel_in = nullptr;
            return eb;
        }
    }
    eb.final = x;
    ggml_set_name(x, "enc.final");
    debug::mark_tensor_for_dump(x);
    ggml_tensor* out = x;
    if (hp.prompt_enabled) {
        // The encoder output is no longer the last tensor here, so it needs its own mark to stay
        // readable after the computation.
        ggml_set_output(eb.final);
        eb.prompt_one_hot_in = new_input(ctx, "prompt.one_hot.in", hp.num_prompts, c);
        if (eb.prompt_one_hot_in == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            eb.mel_in = nullptr;
            return eb;
        }
        // Joined along the feature dimension, so each frame carries its own copy of the prompt
        // selection. A width of 1024 and 128 prompts give 1152 inputs to the first layer.
        ggml_tensor* cat = ggml_concat(ctx, eb.final, eb.prompt_one_hot_in, 0);
        ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, matmul(ctx, w.prompt_mlp0_w, cat), w.prompt_mlp0_b));
        out = ggml_add(ctx, matmul(ctx, w.prompt_mlp2_w, h), w.prompt_mlp2_b);
        ggml_set_name(out, "enc.prompted");
        eb.prompted = out;
    }
    // The caller reads `out`, which is the prompted output when the model uses prompts and the
    // plain encoder output otherwise.
    ggml_set_output(out);
    eb.out = out;
    ggml_build_forward_expand(eb.graph, out);
    if (hp.prompt_enabled) ggml_build_forward_expand(eb.graph, eb.final);
    return eb;
}

orvel_status ensure_pos_proj_cache(ParakeetSession* s, const ParakeetModel* m, int32_t P) {
    const ParakeetHParams& hp = m->hparams;
    const int64_t d = hp.d_model, H = hp.n_heads;
    const size_t n_layers = hp.n_layers > 0 ? static_cast<size_t>(hp.n_layers) : 0;
    // The width has to split evenly over the heads, or the reshape below could not keep all
    // values.
    if (P < 1 || d < 1 || H < 1 || d % H != 0 || m->weights.blocks.size() != n_layers) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    // The table has to be filled for P positions before this call. emit_streaming_chunk does that
    // when its graph projected the positions itself.
    if (s->pos_table.size() < static_cast<size_t>(P) * static_cast<size_t>(d)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s->pos_table.size(), P, static_cast<int>(d));
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    // Old projections have another length or belong to the other mode, so they are released before
    // the new ones are made.
    free_pos_proj(s);
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * (n_layers + 2);
    ip.no_alloc = true;
    s->pos_proj_ctx = ggml_init(ip);
    if (s->pos_proj_ctx == nullptr) return ORVEL_STATUS_OUT_OF_MEMORY;
    const int64_t dh = d / H;
    char name[64];
    for (size_t l = 0; l < n_layers; ++l) {
        // Shape after the split into heads: head width, positions, heads. For d = 1024, 8 heads
        // and P = 97 this is 128 × 97 × 8.
        ggml_tensor* t = ggml_new_tensor_3d(s->pos_proj_ctx, GGML_TYPE_F32, dh, P, H);
        if (t == nullptr) {
            free_pos_proj(s);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        std::snprintf(name, sizeof name, "stream.pos_proj.%d", static_cast<int>(l));
        ggml_set_name(t, name);
        s->pos_proj.push_back(t);
    }
    s->pos_proj_buf = ggml_backend_alloc_ctx_tensors(s->pos_proj_ctx, m->backends.primary);
    if (s->pos_proj_buf == nullptr) {
        free_pos_proj(s);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }

    ggml_init_params tp{};
    tp.mem_size = kPosProjCtxBytes;
    tp.no_alloc = true;
    ggml_context* ctx = ggml_init(tp);
    if (ctx == nullptr) {
        free_pos_proj(s);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    orvel_status st = ORVEL_STATUS_OK;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPosProjGraphNodes, false);
    ggml_tensor* pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
    // This is the scheduler the encoder graph runs on. Resetting it below gives up that graph's
    // memory, so the chunk's output and new caches must have been read before this function is
    // called.
    ggml_backend_sched_t sched = s->sched_backends.sched(kEncoderGraphNodes);
    if (gf == nullptr || pe == nullptr || sched == nullptr) {
        st = ORVEL_STATUS_BACKEND_ERROR;
    } else {
        ggml_set_name(pe, "pos_proj.pos_emb.in");
        ggml_set_input(pe);
        for (size_t l = 0; l < n_layers; ++l) {
            ggml_tensor* lp = m->weights.blocks[l].linear_pos_w;
            // A projection of another shape would not produce d values per position, so the fill
            // stops and nothing is kept.
            if (lp == nullptr || lp->ne[0] != d || lp->ne[1] != d) {
                st = ORVEL_STATUS_INVALID_ARGUMENT;
                break;
            }
            // The same product the encoder graph takes for its own projection,
            // so a window reading these equals one that projects in its graph.
            ggml_tensor* p = host_gemm::mul_mat(ctx, lp, pe, m->weights.host_products);
            // Splits the d values of a position into heads, then swaps heads and positions: 128 ×
            // 8 × 97 becomes 128 × 97 × 8, made contiguous to match the stored tensor.
            p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, dh, H, P, 1), 0, 2, 1, 3));
            // The copy node writes the result into the long-lived tensor, which remains after this
            // function's temporary context is freed.
            ggml_build_forward_expand(gf, ggml_cpy(ctx, p, s->pos_proj[l]));
        }
        if (st == ORVEL_STATUS_OK) {
            // Out of memory here is no error of the stream: its windows then
            // make their projections themselves (the caller warns).
            ggml_backend_sched_reset(sched);
            if (!ggml_backend_sched_alloc_graph(sched, gf)) {
                st = ORVEL_STATUS_OUT_OF_MEMORY;
            } else {
                // Just P × d values are sent, since the table may be larger than this request.
                ggml_backend_tensor_set(pe, s->pos_table.data(), 0, static_cast<size_t>(P * d) * sizeof(float));
                configure_sched_n_threads(sched, s->n_threads);
                if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) st = ORVEL_STATUS_BACKEND_ERROR;
            }
        }
    }
    ggml_free(ctx);
    if (st != ORVEL_STATUS_OK) {
        free_pos_proj(s);
        return st;
    }
    // Set last, so the length matches only when all layers have been computed.
    s->pos_proj_len = P;
    s->pos_proj_buffered = false;
    return ORVEL_STATUS_OK;
}

orvel_status emit_streaming_chunk(ParakeetSession* s, const ParakeetModel* m, const float* mel_chunk,
                                  int32_t n_frames, int32_t drop, int32_t new_frames, CacheMode mode) {
    if (s == nullptr || m == nullptr || mel_chunk == nullptr || n_frames < 1 || !s->caches_allocated) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHParams& hp = m->hparams;
    const int32_t n_layers = hp.n_layers;
    // Releases the previous chunk's graph. Tensor pointers kept from it, such as enc_out, stop
    // being valid here.
    s->free_compute_ctx();
    ggml_init_params ip{};
    ip.mem_size = kChunkCtxBytes;
    ip.no_alloc = true;
    s->compute_ctx = ggml_init(ip);
    if (s->compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: ggml_init compute_ctx failed");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }

    const bool dumps = debug::enabled();
    std::vector<int32_t> dump_layers;
    char name[96];
    auto dump_caches = [&](const char* what, const std::vector<ggml_tensor*>& lc, const std::vector<ggml_tensor*>& lt) {
        for (int32_t l : dump_layers) {
            const size_t k = static_cast<size_t>(l);
            // Tensors that do not exist in the current mode or have no memory are skipped, so the
            // same helper works for both cache kinds.
            if (k < lc.size() && lc[k] != nullptr && lc[k]->buffer != nullptr) {
                std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", s->chunk_index, what, l);
                debug::dump_tensor(name, lc[k], what[0] == 'i' ? "streaming.cache_in" : "streaming.cache_out");
            }
            if (k < lt.size() && lt[k] != nullptr && lt[k]->buffer != nullptr) {
                std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", s->chunk_index, what, l);
                debug::dump_tensor(name, lt[k], what[0] == 'i' ? "streaming.cache_in" : "streaming.cache_out");
            }
        }
    };
    if (dumps) {
        for (int32_t l : {0, n_layers / 2, n_layers - 1}) {
            // First, middle and last layer without repeats: 24 layers give 0, 12 and 23, and a
            // single layer gives just 0.
            if (l >= 0 && std::find(dump_layers.begin(), dump_layers.end(), l) == dump_layers.end()) {
                dump_layers.push_back(l);
            }
        }
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", s->chunk_index);
        const int64_t shape[2] = {hp.num_mels, n_frames};
        debug::dump_host_f32(name, mel_chunk, static_cast<int64_t>(hp.num_mels) * n_frames, shape, 2,
                             "streaming.mel_in");
        dump_caches("in", s->cache_last_channel, s->cache_last_time);
    }

    StreamingEncoderCacheIO io;
    io.channel_in = s->cache_last_channel;
    io.time_in = s->cache_last_time;
    // In the other mode k_in and v_in stay empty, and the builder then falls back to caching the
    // layer inputs.
    if (mode == CacheMode::kAuto) {
        io.k_in = s->cache_last_k;
        io.v_in = s->cache_last_v;
    }
    io.pos_proj = s->pos_proj;
    // Projections made for buffered windows are hidden from the builder by a length that cannot
    // match.
    io.pos_proj_len = s->pos_proj_buffered ? -1 : s->pos_proj_len;
    const int32_t kv_type = kv_cast_type_for(s->precision);
    EncoderBuild eb = build_encoder_graph_streaming(s->compute_ctx, m->weights, hp, n_frames, drop, io, kv_type,
                                                    m->backend_name.c_str());
    if (eb.mel_in == nullptr || eb.out == nullptr || eb.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Read from what the builder created, not from the requested mode, because dumps can also
    // switch the key and value caches off.
    const bool kv_mode = !io.k_out.empty() && io.k_out[0] != nullptr;

    const orvel_status bst = s->sched_backends.ensure(m->backends, "parakeet stream");
    if (bst != ORVEL_STATUS_OK) return bst;
    ggml_backend_sched_t sched = s->sched_backends.sched(kEncoderGraphNodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: sched_new failed");
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    // Graph inputs have no memory before this, so all uploads come after it.
    if (const orvel_status ast = alloc_compute_graph(sched, eb.graph, "parakeet stream", -1.0, "chunk");
        ast != ORVEL_STATUS_OK)
        return ast;
    ggml_backend_tensor_set(eb.mel_in, mel_chunk, 0, static_cast<size_t>(ggml_nelements(eb.mel_in)) * sizeof(float));

    // The frame count comes from the graph, since subsampling and the drop decide it.
    const int32_t c = static_cast<int32_t>(eb.out->ne[1]);
    const int32_t T_cache = static_cast<int32_t>(s->cache_last_channel[0]->ne[1]);
    const int64_t K_len = static_cast<int64_t>(T_cache) + c;
    int32_t P_in = -1;
    // The input is missing when saved projections were used. P_in then stays -1, which also skips
    // the refill further down.
    if (eb.pos_emb_in != nullptr) {
        P_in = static_cast<int32_t>(eb.pos_emb_in->ne[1]);
        // Starts at the largest distance, from the newest query back to the oldest cached key, and
        // runs down over P_in positions.
        fill_pos_table(s->pos_table, s->inv_freq, hp.d_model, P_in, K_len - 1);
        upload(eb.pos_emb_in, s->pos_table);
    }
    std::vector<float> mask;
    // Uses the count of frames cached before this chunk. Raising it earlier would open columns
    // that hold no history yet.
    fill_stream_cache_mask(mask, T_cache, c, s->cached_frames, s->left_context, s->right_context);
    upload(eb.chunked_mask_in, mask);

    if (eb.prompt_one_hot_in != nullptr) {
        const char* lang = s->stream_run_params.language;
        // The language is resolved at each chunk, so an unknown one shows up at the first chunk
        // and not when the stream begins.
        const int32_t id = resolve_prompt_id(hp, lang);
        if (id < 0) {
            const bool has = lang != nullptr;
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary",
                    has ? "\"" : "", has ? lang : "<null>", has ? "\"" : "");
            return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
        }
        const int32_t np = static_cast<int32_t>(eb.prompt_one_hot_in->ne[0]);
        std::vector<float> one_hot;
        // The one selected prompt is repeated for all c frames.
        if (!fill_prompt_one_hot(one_hot, np, static_cast<int32_t>(eb.prompt_one_hot_in->ne[1]), 1, {id})) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id, np);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        upload(eb.prompt_one_hot_in, one_hot);
    }

    configure_sched_n_threads(sched, s->n_threads);
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, eb.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    const int32_t D = static_cast<int32_t>(eb.out->ne[0]);
    // The output has D values per frame, stored frame after frame, which is the layout handed to
    // the decoder below.
    s->enc_out_host.resize(static_cast<size_t>(c) * static_cast<size_t>(D));
    ggml_backend_tensor_get(eb.out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
    s->enc_out = eb.out;
    if (dumps) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", s->chunk_index);
        const int64_t shape2[2] = {c, D};
        const int64_t shape1[1] = {D};
        debug::dump_host_f32(name, s->enc_out_host.data(), static_cast<int64_t>(s->enc_out_host.size()),
                             c == 1 ? shape1 : shape2, c == 1 ? 1 : 2, "streaming.enc_out");
        dump_caches("out", io.channel_out, io.time_out);
    }

    for (int32_t l = 0; l < n_layers; ++l) {
        const size_t k = static_cast<size_t>(l);
        // Picks the pair to save: keys and values, or the layer input with an empty second slot.
        ggml_tensor* srcs[2] = {kv_mode ? io.k_out[k] : io.channel_out[k], kv_mode ? io.v_out[k] : nullptr};
        ggml_tensor* dsts[2] = {kv_mode ? s->cache_last_k[k] : s->cache_last_channel[k],
                                kv_mode ? s->cache_last_v[k] : nullptr};
        ggml_tensor* tm = io.time_out[k];
        // An output the graph did not reach has no buffer, and copying from it would fail. The
        // test comes before the copies of that layer.
        bool ok = tm != nullptr && tm->buffer != nullptr && srcs[0] != nullptr && srcs[0]->buffer != nullptr &&
                  (!kv_mode || (srcs[1] != nullptr && srcs[1]->buffer != nullptr));
        if (!ok) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug", l,
                    s->right_context);
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        // Copied after the computation has finished and before the scheduler is used again, since
        // both would otherwise disturb the data being read.
        ggml_backend_tensor_copy(srcs[0], dsts[0]);
        if (kv_mode) ggml_backend_tensor_copy(srcs[1], dsts[1]);
        ggml_backend_tensor_copy(tm, s->cache_last_time[k]);
    }
    // Grows until the history is full: with 14 frames per chunk and room for 70 it goes 14, 28,
    // 42, 56, 70 and stays there.
    s->cached_frames = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(s->cached_frames) + c, T_cache));

    // Done after the chunk's results are saved, because the fill reuses the scheduler. Chunks of
    // equal size have the same P and can then skip the projection. A failure costs time but not
    // the stream.
    if (P_in > 0 && (P_in != s->pos_proj_len || s->pos_proj_buffered)) {
        const orvel_status pst = ensure_pos_proj_cache(s, m, P_in);
        if (pst != ORVEL_STATUS_OK) {
            log_msg(ORVEL_LOG_LEVEL_WARN,
                    "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    orvel_status_string(pst));
        }
    }
    if (dumps) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", s->chunk_index);
        const float len = static_cast<float>(s->cached_frames);
        const int64_t shape[1] = {1};
        debug::dump_host_f32(name, &len, 1, shape, 1, "streaming.channel_len");
    }

    s->chunk_index += 1;
    // decoded_frames is passed as the offset of this chunk, so token frames count from the start
    // of the stream. The decoder state and the last token carry on from the chunk before.
    const orvel_status dst =
        decode_rnnt_greedy_streaming(m->host, s->enc_out_host.data(), c, D, s->dec_state, s->last_token,
                                     static_cast<int32_t>(s->decoded_frames), s->n_threads, s->stream_tokens,
                                     &s->stream_decode_graphs);
    if (dst == ORVEL_STATUS_OK) {
        // The two counters use different units: c encoder frames, and new mel frames without the
        // repeated context. They move on success alone.
        s->decoded_frames += c;
        s->consumed_mel_frames += new_frames;
    }
    return dst;
}

} // namespace orvel::parakeet
