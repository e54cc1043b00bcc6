// Voxtral Realtime's batch run: every clip framed as the offline run frames
// it, one batched encoder pass, one batched prompt pass and lock-step greedy
// steps in which every clip advances one audio token; or the offline run
// clip by clip where the batched graphs cannot serve.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/voxtral_realtime/encoder.h"
#include "models/voxtral_realtime/run.h"

namespace orvel::voxtral_realtime {

namespace {

// Transcribes several clips through shared graphs while keeping each clip's success separate.
// Clips hold the same index in every buffer from input to result, and one that drops out leaves an
// idle slot instead of shifting the others. Audio is padded to the longest clip for the encoder,
// and each clip's own rows are cut out afterwards. The prompt pass fills the batched cache and
// gives the first tokens, then run_batch_step_loop advances last, positions and generated in
// place. Results are appended in input order, whether they succeeded or not.
constexpr const char* kTag = "voxtral_realtime run_batch";
// Returned when a shared stage fails, which ends the whole batch. Trouble with one clip goes into
// its own Clip instead.
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

// Called before the encoder, prompt and step graphs are built. What a later phase needs from an
// earlier one has by then been copied into host vectors or sits in the cache.
orvel_status fresh_ctx(Session& s, int32_t mib) {
    if (reset_compute_ctx(s, mib) == ORVEL_STATUS_OK) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

struct Clip {
    // Once cleared it is never set again, and later stages skip the clip.
    bool ok = true;
    // Reported when the clip fails, so it starts as the general error and is replaced only for a
    // clip that is too long. A clip that succeeds reports OK without using this field.
    orvel_status status = ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel; // frame-major
    int32_t frames = 0;
    // T_out rows of decoder width, cut from the shared encoder output and moved out before the
    // steps begin.
    std::vector<float> audio;
    int32_t T_out = 0;
    std::vector<int32_t> generated;
};
} // namespace

// Hands each clip to run with the caller's parameters, so a requested draft count applies here,
// while the batched path is greedy. The session is dereferenced without a check and must not be
// null.
orvel_status run_batch_serial(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                              const orvel_run_params* params) {
    return lm_run::run_per_utterance(*session, &run, samples, n_samples, n, params);
}

orvel_status run_batch_step_loop(Session& s, const StepBuildBatched& g, int32_t n_batch, int32_t n_kv, int32_t eos,
                                 int32_t hidden, const std::vector<std::vector<float>>& audio,
                                 const std::vector<int32_t>& n_audio, const std::vector<uint8_t>& active,
                                 std::vector<int32_t>& last, std::vector<int32_t>& positions,
                                 std::vector<std::vector<int32_t>>& generated) {
    // The caller must already have allocated g on the scheduler that this call returns, because
    // the loop only sets inputs and computes.
    ggml_backend_sched_t sched = s.sched_backends.sched(kPrefillNodes);
    if (sched == nullptr || g.graph == nullptr) return kBad;
    const size_t B = static_cast<size_t>(n_batch), h = static_cast<size_t>(hidden);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // One row of n_kv entries per sequence, with row b starting at b * n_kv. Everything is hidden
    // at first.
    std::vector<ggml_fp16_t> mask(B * static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> done(B);
    bool any = false;
    for (size_t b = 0; b < B; ++b) {
        // A sequence has nothing to do if it is inactive, if the prompt pass already gave the end
        // token, or if no audio position is left.
        done[b] = !active[b] || last[b] == eos || positions[b] >= n_audio[b];
        // Opens the prompt and also the position about to be fed: a position of 40 opens columns 0
        // to 40.
        if (active[b]) std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * n_kv), std::min(positions[b], n_kv - 1) + 1, zero);
        any = any || !done[b];
    }
    std::vector<int32_t> tok(B), pos(B), am(B);
    std::vector<int64_t> rows(B);
    std::vector<float> a(B * h);
    while (any) {
        // Checked before each step, so an abort takes effect between computations. Tokens gathered
        // so far remain in generated.
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        for (size_t b = 0; b < B; ++b) {
            tok[b] = last[b];
            // Finished sequences keep feeding at a row inside the cache.
            pos[b] = std::min(positions[b], n_kv - 1);
            rows[b] = pos[b];
            float* dst = a.data() + b * h;
            if (!active[b] || n_audio[b] <= 0) {
                std::fill_n(dst, h, 0.0f);
            } else {
                // A sequence that has used up its audio repeats its last row, which keeps the copy
                // in bounds. The graph has a fixed batch size, so finished sequences still need
                // some input.
                const size_t r = static_cast<size_t>(std::min(positions[b], n_audio[b] - 1));
                std::memcpy(dst, audio[b].data() + r * h, h * sizeof(float));
            }
        }
        ggml_backend_tensor_set(g.input_ids, tok.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_in, a.data(), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.position, pos.data(), 0, ggml_nbytes(g.position));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        configure_sched_n_threads(sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step compute failed", kTag);
            return kBad;
        }
        ggml_backend_tensor_get(g.argmax, am.data(), 0, ggml_nbytes(g.argmax));
        any = false;
        for (size_t b = 0; b < B; ++b) {
            // The graph gives an id for every slot, but those of idle or finished sequences are
            // dropped here and their positions stop moving.
            if (!active[b] || done[b]) continue;
            last[b] = am[b];
            ++positions[b];
            if (am[b] == eos) {
                done[b] = 1;
                continue;
            }
            generated[b].push_back(am[b]);
            // The token just stored is kept although no audio row is left to feed it with.
            // Starting at 40 with 42 audio tokens gives two steps and, with the prompt's token,
            // three in all, as in the offline run.
            if (positions[b] >= n_audio[b]) {
                done[b] = 1;
            } else if (positions[b] < n_kv) {
                // Opens the column for the position that the next step will feed; earlier columns
                // stay open.
                mask[b * static_cast<size_t>(n_kv) + static_cast<size_t>(positions[b])] = zero;
            }
            any = any || !done[b];
        }
    }
    return ORVEL_STATUS_OK;
}

// Returns OK even when some clips failed, so callers must check the status of each result. An
// error from a shared stage returns before any batched result has been appended.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& m = *static_cast<const Model*>(s.model);
    if (m.backends.primary == nullptr || m.frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (!s.dec_flash || debug::enabled() || n == 1) return run_batch_serial(session, samples, n_samples, n, params);
    debug::init();

    const HParams& hp = m.hparams;
    const int32_t delay = hp.default_num_delay_tokens, M = hp.num_mel_bins, h = hp.dec_hidden;
    const size_t N = static_cast<size_t>(n);
    std::vector<Clip> clips(N);
    int32_t max_frames = 0;
    const int64_t t_mel = ggml_time_us();
    for (size_t i = 0; i < N; ++i) {
        Clip& c = clips[i];
        // A missing or empty clip fails alone and the batch goes on.
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            c.ok = false;
            continue;
        }
        const Framing f = frame_clip(m, n_samples[i], delay);
        // Kept out of the encoder: its frames would pad every clip.
        if (f.T_out >= hp.dec_max_position_embeddings) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %zu input too long — %lld audio tokens exceed the model's %d-token absolute "
                    "position cap (dec_max_position, ~2.9 h). Shorten the audio. See orvel_capabilities.max_audio_ms.",
                    kTag, i, static_cast<long long>(f.T_out), hp.dec_max_position_embeddings);
            c.ok = false;
            c.status = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        const std::vector<float> buf = framed_samples(f, samples[i], n_samples[i]);
        std::vector<float> mel;
        int32_t n_mels = 0, frames = 0;
        // The frontend's own error code is not kept; the clip reports the general status it
        // started with.
        if (m.frontend->compute(buf.data(), buf.size(), mel, n_mels, frames, s.n_threads) != ORVEL_STATUS_OK ||
            n_mels != M || frames < 1) {
            c.ok = false;
            continue;
        }
        c.frames = frames;
        // Stored frame by frame so that a short clip can be padded by adding zeros at its end.
        // Ordered by bin, the padding would have to go after every bin.
        c.mel.resize(static_cast<size_t>(frames) * M);
        for (int32_t b = 0; b < M; ++b)
            for (int32_t t = 0; t < frames; ++t)
                c.mel[static_cast<size_t>(t) * M + b] = mel[static_cast<size_t>(b) * frames + t];
        max_frames = std::max(max_frames, frames);
    }
    const int64_t mel_us = ggml_time_us() - t_mel;
    // Ends the batch with one empty result per clip, in input order, each carrying its own status.
    // The call itself still succeeds.
    const auto all_empty = [&] {
        for (const Clip& c : clips) s.batch_results.push_back(lm_run::empty_result(c.status));
        return ORVEL_STATUS_OK;
    };
    if (max_frames <= 4) return all_empty();

    const int64_t t_enc = ggml_time_us();
    if (s.sched_backends.ensure(m.backends, "voxtral_realtime") != ORVEL_STATUS_OK) return kBad;
    // Sized like the offline encoder's scheduler, but for the longest clip. The prompt and step
    // graphs are allocated on it as well.
    ggml_backend_sched_t sched =
        s.sched_backends.sched(std::max(kPrefillNodes, 2 * encoder_graph_nodes(hp, max_frames)));
    if (sched == nullptr) return kBad;
    ORVEL_TRY(fresh_ctx(s, encoder_ctx_mib(hp, max_frames)));
    {
        const EncoderGraphBatched g =
            build_encoder_graph_batched(s.compute_ctx, m.weights, hp, max_frames, n, s.enc_flash);
        if (g.graph == nullptr || g.out == nullptr) return kBad;
        ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "encoder"));
        // Every clip has a slot of M * max_frames floats, already zero. With 128 bins and 500
        // frames, clip 2 starts at 128000; if it has 300 frames it fills 38400 floats and the
        // other 25600 stay silent padding. A failed clip keeps an all-zero slot.
        std::vector<float> block(static_cast<size_t>(M) * max_frames * N, 0.0f);
        for (size_t i = 0; i < N; ++i)
            if (clips[i].ok)
                std::copy(clips[i].mel.begin(), clips[i].mel.end(),
                          block.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(M) * max_frames));
        ggml_backend_tensor_set(g.mel_in, block.data(), 0, ggml_nbytes(g.mel_in));
        std::vector<int32_t> pos(static_cast<size_t>(g.T_emb));
        for (int32_t i = 0; i < g.T_emb; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
        upload_attn_masks(g.masks, hp.enc_sliding_window);
        ORVEL_TRY(lm_run::compute_graph(sched, g.graph, s.n_threads, kTag, "encoder"));
        std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
        ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
        for (size_t i = 0; i < N; ++i) {
            Clip& c = clips[i];
            if (!c.ok) continue;
            // Counted from the clip's own frames, not from max_frames, so that output rows
            // produced by padding are not decoded.
            c.T_out = hp.audio_tokens(c.frames);
            if (c.T_out <= 0) {
                c.ok = false;
                continue;
            }
            c.T_out = std::min(c.T_out, g.T_out);
            // Slots in the output are g.T_out rows apart whatever the clip's own length, so the
            // start uses that stride and only c.T_out rows are copied.
            const auto first = out.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(g.T_out) * h);
            c.audio.assign(first, first + static_cast<ptrdiff_t>(c.T_out) * h);
        }
    }
    const int64_t enc_us = ggml_time_us() - t_enc;

    ORVEL_TRY(compute_ada_scales(s, m, delay));
    const int32_t P = HParams::prompt_len(delay);
    int32_t max_T = 0;
    for (Clip& c : clips) {
        if (!c.ok) continue;
        // The same rule as offline: a clip needs at least one audio token beyond the prompt. It
        // also guarantees the P audio rows that the prompt pass copies.
        if (P >= c.T_out) {
            c.ok = false;
            continue;
        }
        max_T = std::max(max_T, c.T_out);
    }
    // Clips still standing have more than P tokens, so this is true only when none are left.
    if (max_T <= P) return all_empty();

    // Doubles until the capacity is strictly above the longest clip: 1023 tokens fit in 1024 rows,
    // while 1024 tokens need 2048. The model's position limit then caps it.
    int32_t C = 1024;
    while (C <= max_T) C *= 2;
    C = std::min(C, hp.dec_max_position_embeddings);
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    ORVEL_TRY(lm_run::ensure_cache_batched(s.kv_batched, m.backends.primary, C, n, shape, kTag));
    s.batched_n_seq = n;
    s.batched_n_ctx = C;

    const int64_t t_dec = ggml_time_us();
    // Failed clips keep an audio count of 0 and stay inactive. That flag is what excludes them,
    // since the prompt pass overwrites last for every slot.
    std::vector<int32_t> last(N, m.specials.eos), positions(N, P), n_audio(N, 0);
    std::vector<uint8_t> active(N, 0);
    std::vector<std::vector<float>> audio(N);
    std::vector<std::vector<int32_t>> generated(N);
    ORVEL_TRY(fresh_ctx(s, 64));
    {
        const PrefillGraphBatched g =
            build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scales, P, n, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return kBad;
        ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "prefill"));
        // Each clip gets the offline prompt, a start token and then padding, in a stretch of P ids
        // beginning at i * P.
        std::vector<int32_t> ids(static_cast<size_t>(P) * N, m.specials.streaming_pad);
        std::vector<float> dense(static_cast<size_t>(P) * N * h, 0.0f);
        std::vector<int64_t> rows(static_cast<size_t>(P) * N);
        for (size_t i = 0; i < N; ++i) {
            ids[i * P] = m.specials.bos;
            // Every sequence writes its own cache rows 0 to P - 1, so the numbering restarts for
            // each clip.
            for (int32_t p = 0; p < P; ++p) rows[i * P + static_cast<size_t>(p)] = p;
            if (clips[i].ok)
                std::copy(clips[i].audio.begin(), clips[i].audio.begin() + static_cast<ptrdiff_t>(P) * h,
                          dense.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(P) * h));
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
        lm_run::set_prompt_inputs(g.positions, g.mask, P);
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
        // Prompts are equally long, so each sequence predicts its first token from the same index,
        // P - 1.
        const std::vector<int32_t> last_idx(N, P - 1);
        ggml_backend_tensor_set(g.last_idx, last_idx.data(), 0, ggml_nbytes(g.last_idx));
        ORVEL_TRY(lm_run::compute_graph(sched, g.graph, s.n_threads, kTag, "prefill"));
        ggml_backend_tensor_get(g.argmax, last.data(), 0, ggml_nbytes(g.argmax));
    }
    for (size_t i = 0; i < N; ++i) {
        if (!clips[i].ok) continue;
        active[i] = 1;
        n_audio[i] = clips[i].T_out;
        // The rows are moved, not copied, so clips[i].audio must not be read after this point.
        audio[i] = std::move(clips[i].audio);
        // A clip whose first token is the end token keeps an empty list, and the step loop treats
        // it as finished from the start.
        if (last[i] != m.specials.eos) generated[i].push_back(last[i]);
    }
    ORVEL_TRY(fresh_ctx(s, 32));
    // The step graph is built for max_T positions rather than the cache capacity C, and the loop
    // must get the same width because it lays out the mask with it.
    const StepBuildBatched g =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scales, max_T, n, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return kBad;
    ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "step"));
    ORVEL_TRY(run_batch_step_loop(s, g, n, max_T, m.specials.eos, h, audio, n_audio, active, last, positions,
                                  generated));
    const int64_t dec_us = ggml_time_us() - t_dec;

    int64_t n_ok = 0;
    for (const Clip& c : clips) n_ok += c.ok ? 1 : 0;
    // Stage times were measured for the whole batch and are split evenly among the clips that
    // succeeded: 900 microseconds over 3 clips is reported as 300 each. The minimum of 1 keeps the
    // divisor from being zero.
    n_ok = std::max<int64_t>(n_ok, 1);
    for (size_t i = 0; i < N; ++i) {
        if (!clips[i].ok) {
            s.batch_results.push_back(lm_run::empty_result(clips[i].status));
            continue;
        }
        orvel_session::ResultSet r;
        r.text = detok_generated(m, generated[i]);
        r.timestamp_kind = 0;
        r.has_result = true;
        r.status = ORVEL_STATUS_OK;
        orvel_session::SegmentEntry seg;
        seg.text = r.text;
        seg.t0_ms = 0;
        // Uses the clip's original sample count, so neither the framing silence nor the batch
        // padding lengthens the segment.
        seg.t1_ms = lm_run::segment_end_ms(n_samples[i], hp.sample_rate);
        r.segments.push_back(seg);
        r.mel_us = mel_us / n_ok;
        r.encode_us = enc_us / n_ok;
        r.decode_us = dec_us / n_ok;
        s.batch_results.push_back(std::move(r));
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral_realtime
