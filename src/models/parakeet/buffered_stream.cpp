// Buffered streaming: every chunk of C new encoder frames re-encodes one
// window of left context, chunk and look-ahead under a chunked attention
// mask, and only the chunk's frames reach the streaming decoder, whose state
// runs on from window to window.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/model.h"
#include "models/parakeet/stream.h"
#include "models/parakeet/stream_cache.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

namespace {

constexpr size_t kComputeCtxBytes = 4194304;

using debug::dump_if;

void upload(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Pops the dump prefix on every way out of a window.
struct PrefixScope {
    explicit PrefixScope(const char* p) { debug::push_name_prefix(p); }
    ~PrefixScope() { debug::pop_name_prefix(); }
    PrefixScope(const PrefixScope&) = delete;
    PrefixScope& operator=(const PrefixScope&) = delete;
};

} // namespace

void compute_chunked_limited_with_rc_mask(float* mask, int T, int L, int C, int R, int n_valid) {
    if (mask == nullptr || T < 1) return;
    const float blocked = -std::numeric_limits<float>::infinity();
    const int64_t cols = T;
    const int64_t chunk = C > 0 ? C : 1;
    for (int64_t i = 0; i < T; ++i) {
        float* row = mask + i * cols;
        if (i >= n_valid) {
            std::fill(row, row + cols, blocked);
            continue;
        }
        const int64_t g = chunk * (i / chunk);
        const int64_t lo = g - L;
        const int64_t hi = std::min<int64_t>(g + chunk - 1 + R, cols - 1);
        for (int64_t t = 0; t < cols; ++t) row[t] = (t >= lo && t <= hi && t < n_valid) ? 0.0f : blocked;
    }
}

orvel_status emit_buffered_chunk(ParakeetSession* s, ParakeetModel* m, int64_t b, bool final) {
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    if (m->frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: model has no MelFrontend");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHParams& hp = m->hparams;
    const int64_t o = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    if (o < 1 || b < 0) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Window arithmetic: v new samples plus carried look-ahead, t samples of
    // already decoded audio available as left context, n the window length.
    const int64_t Ls = s->buf_left_samples, Cs = s->buf_chunk_samples, Rs = s->buf_right_samples;
    const int64_t full_n = Ls + Cs + Rs;
    const int64_t v = b + s->buf_carried_samples;
    const int64_t t = s->buf_decode_samples + s->buf_left_ctx_samples;
    const int64_t w = std::max<int64_t>(0, v + t - full_n);
    s->buf_decode_samples = final ? v : Cs;
    s->buf_carried_samples = final ? 0 : v - Cs;
    s->buf_left_ctx_samples = t - w;
    const int64_t n = v + t - w;
    const int64_t end = s->buf_consumed_samples + b;
    const int64_t start = end - n;
    if (n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;

    // The window normally lies inside the stream's audio and is read in
    // place; only a window reaching outside it is copied with zeros around.
    // The buffer holds the stream's samples from `trimmed` on.
    const int64_t trimmed = s->trimmed_samples;
    const int64_t have = trimmed + static_cast<int64_t>(s->stream_pcm.size());
    const float* window = nullptr;
    const bool in_place = start >= trimmed && end <= have;
    if (in_place) {
        window = s->stream_pcm.data() + (start - trimmed);
    } else {
        s->stream_window.assign(static_cast<size_t>(n), 0.0f);
        const int64_t lo = std::max<int64_t>(start, trimmed), hi = std::min<int64_t>(end, have);
        if (hi > lo)
            std::memcpy(s->stream_window.data() + (lo - start), s->stream_pcm.data() + (lo - trimmed),
                        static_cast<size_t>(hi - lo) * sizeof(float));
        window = s->stream_window.data();
    }

    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", s->buf_window_index);
    PrefixScope scope(prefix);
    if (debug::enabled()) {
        const int64_t shape[1] = {n};
        debug::dump_host_f32("audio_in", window, n, shape, 1, "buffered_streaming.audio_in");
    }

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_mel_frames = 0;
    // Successive windows overlap in all but a chunk: the mel frames they
    // share are taken from the window before. Zeros around a window that
    // reaches outside the audio are no samples of the stream.
    if (!in_place) s->stream_mel_cache.clear();
    const int32_t fst =
        in_place ? m->frontend->compute_window(window, static_cast<uint64_t>(n), start, s->stream_mel_cache, s->mel,
                                               n_mels, n_mel_frames, 0)
                 : m->frontend->compute(window, static_cast<uint64_t>(n), s->mel, n_mels, n_mel_frames, 0);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    s->mel_us += ggml_time_us() - t0;

    const int32_t n_valid = static_cast<int32_t>(n / o);
    // The frames this window decodes: from its left context on, a chunk's
    // worth, or all the rest in the final window. Only they are taken from
    // the encoder output, so its last block computes no other rows (with
    // dumps on every row is computed and dumped as before).
    const int64_t K = s->buf_left_ctx_samples / o;
    EncoderRows rows;
    rows.first = K;
    rows.count = final ? -1 : s->buf_decode_samples / o;
    const bool trim = s->buf_trim_rows && !debug::enabled();
    BufferedStreamMaskOverride ov;
    ov.left = s->buf_left_frames;
    ov.chunk = s->buf_chunk_frames;
    ov.right = s->buf_right_frames;
    ov.valid = n_valid;
    // Once windows are full they all have one shape: the graph, its
    // allocation and its positional table and masks stay from the window
    // before, and only the inputs are written again (the allocator may have
    // reused their memory during the last computation).
    // A trimmed graph serves any window of its shape whose rows it holds
    // (held rows do not depend on which were asked for): a final window
    // asking for the rest takes the full windows' graph when their widened
    // rows reach the last frame.
    bool reuse = s->buf_graph_gen != 0 && s->buf_graph_gen == s->compute_gen && s->compute_ctx != nullptr &&
                 s->buf_graph.graph != nullptr && s->buf_graph.out != nullptr &&
                 s->buf_graph_mel_frames == n_mel_frames && s->buf_graph_override.left == ov.left &&
                 s->buf_graph_override.chunk == ov.chunk && s->buf_graph_override.right == ov.right &&
                 s->buf_graph_override.valid == ov.valid && s->buf_graph_trimmed == trim;
    if (reuse && trim) {
        const int64_t held_first = s->buf_graph.out_first, held_end = held_first + s->buf_graph.out->ne[1];
        const int64_t want_end =
            rows.count < 0 ? s->buf_graph.frames : std::min<int64_t>(s->buf_graph.frames, rows.first + rows.count);
        reuse = rows.first >= held_first && want_end <= held_end;
    }
    EncoderBuild eb;
    ggml_backend_sched_t sched = nullptr;
    // Every window's graph fits the full window's (no window is longer).
    const size_t window_nodes = encoder_graph_nodes(hp, full_n / std::max<int64_t>(hp.hop_length, 1) + 2, 1);
    if (reuse) {
        eb = s->buf_graph;
        sched = s->sched_backends.sched(window_nodes);
        if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    } else {
        const int32_t kv_type = kv_cast_type_for(s->precision);
        auto build = [&](int32_t frames, const BufferedStreamMaskOverride& mask,
                         const std::vector<ggml_tensor*>* pos_proj, const EncoderRows* out_rows) {
            s->free_compute_ctx();
            ggml_init_params ip{};
            ip.mem_size = encoder_ctx_bytes(hp, frames, 1, kComputeCtxBytes);
            ip.mem_buffer = nullptr;
            ip.no_alloc = true;
            s->compute_ctx = ggml_init(ip);
            if (s->compute_ctx == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
                return false;
            }
            eb = build_encoder_graph(s->compute_ctx, m->weights, hp, frames, kv_type, m->backend_name.c_str(), &mask,
                                     1, false, pos_proj, out_rows);
            return eb.graph != nullptr && eb.mel_in != nullptr && eb.out != nullptr;
        };
        if (s->sched_backends.ensure(m->backends, "parakeet buffered") != ORVEL_STATUS_OK)
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        sched = s->sched_backends.sched(window_nodes);
        if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        // Until windows are full each one is a graph of a new, larger shape,
        // for which the scheduler would free its buffer and map a larger one
        // (whose pages the computation then faults in) every chunk. Reserved
        // once for the full window's graph, the buffer holds every growing
        // window as it is.
        if (!final && n < full_n && (s->buf_reserved_sched != sched || s->buf_reserved_samples < full_n)) {
            // At most this many mel frames: the reservation need only hold.
            const int64_t full_frames64 = full_n / std::max<int64_t>(hp.hop_length, 1) + 1;
            BufferedStreamMaskOverride full_ov = ov;
            full_ov.valid = static_cast<int32_t>(full_n / o);
            if (full_frames64 <= INT32_MAX && build(static_cast<int32_t>(full_frames64), full_ov, nullptr, nullptr)) {
                ggml_backend_sched_reset(sched);
                if (ggml_backend_sched_reserve(sched, eb.graph)) {
                    s->buf_reserved_sched = sched;
                    s->buf_reserved_samples = full_n;
                }
            }
        }
        const EncoderRows* out_rows = trim ? &rows : nullptr;
        if (!build(n_mel_frames, ov, nullptr, out_rows)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        // A full window's graph serves every window after it, and its blocks'
        // position projections are products of weights and a table that
        // never change: they are made once, in their own graph, and the
        // window graph reads them. Windows that will not repeat (the growing
        // ones, the final one) keep the projections in their graph.
        if (!final && n == full_n && eb.pos_emb_in != nullptr) {
            const int64_t P = eb.pos_emb_in->ne[1];
            bool ready = s->pos_proj_buffered && s->pos_proj_len == P;
            if (!ready && P <= INT32_MAX) {
                fill_pos_table(s->pos_table, s->inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P, (P - 1) / 2);
                const orvel_status pst = ensure_pos_proj_cache(s, m, static_cast<int32_t>(P));
                if (pst == ORVEL_STATUS_OK) {
                    s->pos_proj_buffered = true;
                    ready = true;
                } else {
                    log_msg(ORVEL_LOG_LEVEL_WARN,
                            "parakeet buffered: position projections not kept (%s); each window makes its own",
                            orvel_status_string(pst));
                }
            }
            if (ready) {
                const std::vector<ggml_tensor*> pos_proj = s->pos_proj;
                if (!build(n_mel_frames, ov, &pos_proj, out_rows)) return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
        }
        ggml_backend_sched_reset(sched);
        const orvel_status ast =
            alloc_compute_graph(sched, eb.graph, "parakeet buffered", audio_seconds(n, hp.sample_rate), "window");
        if (ast != ORVEL_STATUS_OK) return ast;
    }

    if (ggml_nelements(eb.mel_in) != static_cast<int64_t>(s->mel.size())) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    upload(eb.mel_in, s->mel);

    if (eb.pos_emb_in != nullptr) {
        const int64_t P = eb.pos_emb_in->ne[1];
        if (!reuse)
            fill_pos_table(s->pos_table, s->inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P, (P - 1) / 2);
        upload(eb.pos_emb_in, s->pos_table);
    }
    if (eb.conv_pad_mask_in != nullptr) {
        const int64_t Tp = eb.conv_pad_mask_in->ne[0];
        if (!reuse) {
            s->stream_pad_mask.assign(static_cast<size_t>(Tp), 0.0f);
            std::fill(s->stream_pad_mask.begin(), s->stream_pad_mask.begin() + std::min<int64_t>(Tp, n_valid), 1.0f);
        }
        upload(eb.conv_pad_mask_in, s->stream_pad_mask);
        if (debug::enabled()) {
            const int64_t shape[1] = {Tp};
            debug::dump_host_f32("enc.conv.pad_mask", s->stream_pad_mask.data(), Tp, shape, 1,
                                 "encoder.conv.pad_mask");
        }
    }
    if (eb.chunked_mask_in != nullptr) {
        const int64_t T = eb.chunked_mask_in->ne[0];
        if (!reuse) {
            s->stream_mask.resize(static_cast<size_t>(T * T));
            compute_chunked_limited_with_rc_mask(s->stream_mask.data(), static_cast<int>(T), ov.left, ov.chunk,
                                                 ov.right, n_valid);
        }
        upload(eb.chunked_mask_in, s->stream_mask);
    }
    if (eb.prompt_one_hot_in != nullptr) {
        // A prompted model reads its language one-hot in every window too.
        const int32_t id = resolve_prompt_id(hp, s->stream_run_params.language);
        std::vector<float> one_hot;
        if (id < 0 || !fill_prompt_one_hot(one_hot, static_cast<int32_t>(eb.prompt_one_hot_in->ne[0]),
                                           static_cast<int32_t>(eb.prompt_one_hot_in->ne[1]), 1, {id})) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: language not in prompt dictionary");
            return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
        }
        upload(eb.prompt_one_hot_in, one_hot);
    }

    configure_sched_n_threads(sched, s->n_threads);
    t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, eb.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->encode_us += ggml_time_us() - t0;
    s->enc_out = eb.out;
    s->buf_graph = eb;
    s->buf_graph_gen = s->compute_gen;
    s->buf_graph_mel_frames = n_mel_frames;
    s->buf_graph_override = ov;
    s->buf_graph_trimmed = trim;
    if (debug::enabled()) {
        dump_if("enc.mel.in", eb.mel_in, "encoder.mel");
        dump_encoder_taps(eb);
    }

    // The output holds frames [first, first + rows) of the window's F.
    const int64_t D = eb.out->ne[0], held = eb.out->ne[1], F = eb.frames, first = eb.out_first;
    if (held < 1 || D < 1 || first < 0 || first > F - held) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: encoder produced %d frames", static_cast<int>(held));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->enc_out_host.resize(static_cast<size_t>(held * D));
    ggml_backend_tensor_get(eb.out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
    if (debug::enabled()) dump_if("enc.final", eb.final, "encoder.final");

    if (K < F) {
        const int64_t d = final ? F - K : std::min<int64_t>(F - K, s->buf_decode_samples / o);
        if (d >= 1 && (K < first || K + d > first + held)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet buffered: frames %lld..%lld are not in the encoder output",
                    static_cast<long long>(K), static_cast<long long>(K + d - 1));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (d >= 1) {
            const float* enc = s->enc_out_host.data() + (K - first) * D;
            if (debug::enabled()) {
                const int64_t shape[2] = {d, D};
                debug::dump_host_f32("enc_out", enc, d * D, shape, 2, "buffered_streaming.enc_out");
            }
            t0 = ggml_time_us();
            const orvel_status st = decode_rnnt_greedy_streaming(
                m->host, enc, static_cast<int32_t>(d), static_cast<int32_t>(D), s->dec_state, s->last_token,
                static_cast<int32_t>(s->decoded_frames), s->n_threads, s->stream_tokens, &s->stream_decode_graphs);
            if (st != ORVEL_STATUS_OK) return st;
            s->decode_us += ggml_time_us() - t0;
            s->decoded_frames += d;
        }
    }
    s->buf_consumed_samples += b;
    s->buf_window_index += 1;
    s->buf_first_window_done = true;
    // No later window starts more than a full window before the newest
    // consumed sample; older audio is dropped once there is a window's worth
    // of it, so a long stream holds a few windows of audio, not all of it.
    const int64_t dead = s->buf_consumed_samples - full_n - s->trimmed_samples;
    if (dead >= full_n && dead <= static_cast<int64_t>(s->stream_pcm.size())) {
        s->stream_pcm.erase(s->stream_pcm.begin(), s->stream_pcm.begin() + static_cast<std::ptrdiff_t>(dead));
        s->trimmed_samples += dead;
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::parakeet
