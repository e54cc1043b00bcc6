/*
 * Runs live transcription over audio that arrives in pieces. Each pass turns the buffered PCM into
 * mel frames, the frames into audio tokens through the embedder and a sliding-window encoder, and
 * the tokens into text through a greedy decoder. All state sits in Session: sample, frame and
 * token counters are absolute, while the buffers hold only the part still needed, so an index must
 * first be shifted by what was dropped. stream_begin has to come first, because it sets the delay
 * and allocates the caches; stream_feed runs a pass once enough samples have gathered, and
 * stream_finalize runs the last one with padding.
 */
#include "models/voxtral_realtime/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/voxtral_realtime/decoder.h"
#include "models/voxtral_realtime/encoder.h"
#include "models/voxtral_realtime/run.h"

namespace orvel::voxtral_realtime {

namespace {

// Also the answer here when a graph cannot be built or computed, and when the mel bin count does
// not match the model.
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
// Shared by accepts_ext_kind and resolve_stream_ext, so the kind that is accepted is also the kind
// that is parsed.
constexpr uint32_t kKind = ORVEL_EXT_KIND('V', 'R', 'S', 'T');

// The result is used as a divisor, so a zero or negative sample rate becomes 1.
int64_t rate_of(const Model& m) { return m.hparams.sample_rate < 2 ? 1 : m.hparams.sample_rate; }


// A pass builds four graphs every interval: each context is sized by its
// graph's node budget, not by the offline run's generous fixed sizes.
orvel_status fresh_ctx(Session& s, size_t nodes) {
    // Call this before building each graph, and read one graph's results into host memory before
    // the next call. encode_frames does so with the embedder output before it builds the encoder
    // graph.
    if (reset_compute_ctx(s, stream_ctx_mib(nodes)) == ORVEL_STATUS_OK) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

// The mask tensor takes half floats while masks are built as float, so the values are converted on
// the host first. The tensor must have room for v.size() elements.
void set_f16(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

// Total samples received since the last reset. Trimming moves samples from one term to the other,
// so the sum does not change.
int64_t received_samples(const Session& s) { return s.pcm_dropped + static_cast<int64_t>(s.stream_pcm.size()); }

// Audio tokens held from index audio_tokens_dropped on.
const float* held_token(const Session& s, const Model& m, int64_t index) {
    // The index is absolute and must not be below audio_tokens_dropped. The pointer goes stale as
    // soon as stream_audio_emb grows or is trimmed.
    return s.stream_audio_emb.data() +
           static_cast<size_t>(index - s.audio_tokens_dropped) * static_cast<size_t>(m.hparams.dec_hidden);
}

// Forgets tokens with an absolute index below the given one, clamped to what was produced. With 10
// dropped, 25 produced and index 18, 8 tokens are erased and the dropped count becomes 18; an
// index of 10 or less changes nothing.
void drop_tokens_before(Session& s, const Model& m, int64_t index) {
    const int64_t n = std::min<int64_t>(index, s.audio_tokens_produced) - s.audio_tokens_dropped;
    if (n <= 0) return;
    const size_t h = static_cast<size_t>(m.hparams.dec_hidden);
    s.stream_audio_emb.erase(s.stream_audio_emb.begin(),
                             s.stream_audio_emb.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(n) * h));
    s.audio_tokens_dropped += static_cast<int32_t>(n);
}

// New mel frames into audio tokens: the embedder chunk, then the encoder
// over the ring in chunks.
orvel_status encode_frames(Session& s, const Model& m, const std::vector<float>& mel, int32_t n_mel, int64_t s0,
                           int32_t k) {
    // mel holds n_mel frames starting at absolute frame s0, and k counts the new ones.
    // stream_process passes k as a multiple of 2 * downsample_factor, which lets the halving and
    // the division into tokens below come out without a remainder.
    const HParams& hp = m.hparams;
    const int32_t M = hp.num_mel_bins, d = hp.enc_d_model, h = hp.dec_hidden, ds = hp.downsample_factor;
    if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
    const int64_t t_emb = ggml_time_us();
    std::vector<float> embedded;
    {
        ORVEL_TRY(fresh_ctx(s, kEmbedderChunkNodes));
        const EmbedderChunkGraph g = build_embedder_chunk_graph(s.compute_ctx, m.weights, hp, k);
        if (g.graph == nullptr || g.out == nullptr) return kBad;
        // Frames c ... c + k - 1, frame-major, from the mel-major window.
        std::vector<float> chunk(static_cast<size_t>(k) * M);
        // The window starts a few frames before the new ones, and those are skipped here. With 40
        // frames consumed and s0 at 36, reading starts at window frame 4; on the first pass both
        // are 0.
        const int64_t first = s.mel_frames_consumed - s0;
        for (int32_t f = 0; f < k; ++f)
            for (int32_t b = 0; b < M; ++b)
                chunk[static_cast<size_t>(f) * M + b] =
                    mel[static_cast<size_t>(b) * n_mel + static_cast<size_t>(first + f)];
        const bool ok = stream_run_graph(
            s, m, g.graph,
            [&] {
                ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, ggml_nbytes(g.mel_in));
                ggml_backend_tensor_set(g.conv0_cache, s.conv0_cache.data(), 0, ggml_nbytes(g.conv0_cache));
                ggml_backend_tensor_set(g.conv1_cache, s.conv1_cache.data(), 0, ggml_nbytes(g.conv1_cache));
            },
            nullptr);
        if (!ok) return kBad;
        embedded.resize(static_cast<size_t>(g.n_out) * d);
        ggml_backend_tensor_get(g.out, embedded.data(), 0, embedded.size() * sizeof(float));
        // The caches carry the convolution state across the chunk border: conv1 state comes from
        // the graph, conv0 state is the last two mel frames of this chunk. They and the frame
        // count move only after the graph has succeeded, so they describe the same point in the
        // audio.
        ggml_backend_tensor_get(g.conv1_cache_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
        s.conv0_cache.assign(chunk.end() - 2 * M, chunk.end());
        s.mel_frames_consumed += k;
    }
    s.t_embed_us += ggml_time_us() - t_emb;

    const int64_t t_enc = ggml_time_us();
    // Two mel frames make one encoder frame. chunk_max is a multiple of the downsample factor, so
    // each chunk yields whole audio tokens.
    const int32_t n_frames = k / 2, W = hp.enc_sliding_window, chunk_max = enc_chunk_frames(hp);
    for (int32_t done = 0; done < n_frames;) {
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        const int32_t n_new = std::min(n_frames - done, chunk_max);
        int32_t write = s.ring_fill;
        // When the chunk does not fit, the newest W rows move to the front and the base position
        // rises by the rows discarded, so that row r still stands for position ring_base_pos + r.
        // With W 100, 200 rows, 180 filled and 40 new, 100 rows are kept, the base rises by 80 and
        // writing resumes at row 100.
        if (write + n_new > s.enc_ring.n_ctx) {
            const int32_t keep = std::min(W, write);
            compact_enc_ring(s, m, keep, write);
            s.ring_base_pos += write - keep;
            s.ring_fill = write = keep;
        }
        // Starts at the oldest row the first new frame may attend to. With write 100, W 100 and 40
        // new frames, reading starts at row 1 and covers 139 rows.
        const int32_t read_start = std::max(0, write - W + 1), read_len = write + n_new - read_start;
        ORVEL_TRY(fresh_ctx(s, kEncoderChunkNodes));
        const EncoderChunkGraph g = build_encoder_chunk_graph(s.compute_ctx, m.weights, hp, s.enc_ring, n_new, write,
                                                              read_start, read_len, s.enc_flash);
        if (g.graph == nullptr || g.proj_out == nullptr) return kBad;
        std::vector<int32_t> pos(static_cast<size_t>(n_new));
        for (int32_t i = 0; i < n_new; ++i) pos[static_cast<size_t>(i)] = s.enc_next_pos + i;
        // One row per new frame, one column per ring row read; everything is blocked until the
        // loop opens it.
        std::vector<float> mask(static_cast<size_t>(read_len) * n_new, -INFINITY);
        for (int32_t i = 0; i < n_new; ++i)
            for (int32_t r = 0; r < read_len; ++r) {
                // Ring rows are compared by absolute position, since row numbers shift on
                // compaction. A frame sees itself and the W - 1 positions before it, none after.
                // With base 80, read_start 1 and W 100, the frame at position 180 still sees key
                // 81 at distance 99, while frame 181 does not.
                const int64_t key = static_cast<int64_t>(s.ring_base_pos) + read_start + r;
                const int64_t dist = pos[static_cast<size_t>(i)] - key;
                if (dist >= 0 && dist < W) mask[static_cast<size_t>(i) * read_len + r] = 0.0f;
            }
        const float* src = embedded.data() + static_cast<size_t>(done) * d;
        int64_t compute_us = 0;
        const bool ok = stream_run_graph(
            s, m, g.graph,
            [&] {
                ggml_backend_tensor_set(g.embed_in, src, 0, ggml_nbytes(g.embed_in));
                ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
                set_f16(g.mask, mask);
            },
            &compute_us);
        s.t_enc_compute_us += compute_us;
        if (!ok) return kBad;
        // New tokens are appended behind those still held, so the decoder can find them by
        // absolute index through held_token.
        const size_t add = static_cast<size_t>(n_new / ds) * h;
        const size_t at = s.stream_audio_emb.size();
        s.stream_audio_emb.resize(at + add);
        ggml_backend_tensor_get(g.proj_out, s.stream_audio_emb.data() + at, 0, add * sizeof(float));
        // Fill and next position grow together, which keeps enc_next_pos equal to ring_base_pos +
        // ring_fill.
        s.ring_fill += n_new;
        s.enc_next_pos += n_new;
        s.audio_tokens_produced += n_new / ds;
        done += n_new;
    }
    s.t_enc_us += ggml_time_us() - t_enc;
    return ORVEL_STATUS_OK;
}

orvel_status prefill(Session& s, const Model& m, bool dump) {
    const HParams& hp = m.hparams;
    // Needs at least P audio tokens with none dropped yet. stream_process waits for the first, and
    // the second holds because dec_next_pos stays 0 until this function sets it.
    const int32_t P = HParams::prompt_len(s.stream_delay);
    if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
    causal_lm::KvCache& kv = s.kv;
    // The prompt is written from position 0, so nothing from an earlier decode may remain in the
    // cache.
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_past_aux = 0;
    // The prompt is bos followed by P - 1 streaming pads, each position paired with the audio
    // token of the same index.
    std::vector<int32_t> prompt(static_cast<size_t>(P), m.specials.streaming_pad);
    prompt[0] = m.specials.bos;
    ORVEL_TRY(fresh_ctx(s, kPrefillNodes));
    const PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, kv, s.ada_scales, P, s.dec_flash, false);
    if (g.graph == nullptr || g.logits == nullptr) return kBad;
    const bool ok = stream_run_graph(
        s, m, g.graph,
        [&] {
            ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
            ggml_backend_tensor_set(g.audio_in, held_token(s, m, 0), 0, ggml_nbytes(g.audio_in));
            lm_run::set_prompt_inputs(g.positions, g.attn_mask, P);
        },
        nullptr);
    if (!ok) return kBad;
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t first = lm_run::argmax_last(logits.data(), hp.vocab_size);
    if (dump) s.dump_logits_a = logits;
    s.dec_prefilled = true;
    // The prompt filled positions 0 to P - 1, so decode goes on at P, with the token predicted
    // here as its input.
    s.dec_next_pos = P;
    s.last_token = first;
    // As offline: eos from the prompt ends decoding and is not text.
    if (first == m.specials.eos) {
        s.stream_eos = true;
    } else {
        s.generated.push_back(first);
    }
    return ORVEL_STATUS_OK;
}

orvel_status decode(Session& s, const Model& m, bool final, bool dump) {
    const HParams& hp = m.hparams;
    const int32_t n_kv = s.kv.n_ctx, W = hp.dec_sliding_window, cap = hp.dec_max_position_embeddings;
    const int32_t P = HParams::prompt_len(s.stream_delay);
    // The step graph is built and allocated once, then computed again for each token with new
    // inputs. That is why stream_run_graph, which resets and reallocates on every call, is not
    // used. No other graph may go through this scheduler while the loop runs.
    ORVEL_TRY(fresh_ctx(s, kStepNodes));
    const StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, n_kv, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return kBad;
    if (s.sched_backends.ensure(m.backends, "voxtral_realtime") != ORVEL_STATUS_OK) return kBad;
    ggml_backend_sched_t sched = s.sched_backends.sched(kPrefillNodes);
    if (sched == nullptr) return kBad;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(sched, s.n_threads);
    // On the final pass, tokens past the end of the padded audio are not decoded.
    const int32_t limit = final && s.final_audio_tokens >= 0 ? std::min(s.final_audio_tokens, s.audio_tokens_produced)
                                                             : s.audio_tokens_produced;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    // Each step feeds the previous token together with audio token p, so the decoder cannot run
    // ahead of the encoder. It stops at eos, at the context cap or when the audio tokens run out,
    // and a later pass resumes from dec_next_pos.
    while (!s.stream_eos && s.dec_next_pos < std::min(cap, limit)) {
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        const int32_t p = s.dec_next_pos;
        // The cache is a ring: position p overwrites slot p % n_kv.
        const int64_t row = p % n_kv;
        std::fill(mask.begin(), mask.end(), ninf);
        // Opens the slots of the last W positions including p, starting no lower than 0. With n_kv
        // 8, W 4 and p 9, positions 6 to 9 are visible in slots 6, 7, 0 and 1. The cache may have
        // more slots than W, so older entries can still be present and must stay blocked.
        for (int64_t q = std::max<int64_t>(static_cast<int64_t>(p) - W, -1) + 1; q <= p; ++q)
            mask[static_cast<size_t>(q % n_kv)] = zero;
        ggml_backend_tensor_set(g.input_id, &s.last_token, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, held_token(s, m, p), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return kBad;
        // Prefill yields generated token 0 and position P yields token 1, so these are the logits
        // behind token 8, counted from zero.
        if (dump && p == P + 7) {
            s.dump_logits_b.resize(static_cast<size_t>(hp.vocab_size));
            ggml_backend_tensor_get(g.logits, s.dump_logits_b.data(), 0, s.dump_logits_b.size() * sizeof(float));
        }
        int32_t t = 0;
        ggml_backend_tensor_get(g.argmax, &t, 0, sizeof t);
        s.last_token = t;
        s.dec_next_pos = p + 1;
        // eos is kept out of the generated list and so out of the text.
        if (t == m.specials.eos) {
            s.stream_eos = true;
            break;
        }
        s.generated.push_back(t);
    }
    // Warns only if audio tokens remain beyond the cap and eos has not come. The truncated flag
    // keeps later passes from repeating the message.
    if (cap < limit && !s.stream_eos && s.dec_next_pos >= cap && !s.truncated) {
        s.truncated = true;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                cap);
    }
    return ORVEL_STATUS_OK;
}

void log_timing(const Session& s, const Model& m) {
    // Encoder time is also split into graph compute and the rest, which covers graph building,
    // mask filling, ring compaction and tensor copies.
    const double mel = s.t_mel_us / 1000.0, conv = s.t_embed_us / 1000.0, enc = s.t_enc_us / 1000.0,
                 dec = s.t_dec_us / 1000.0, comp = s.t_enc_compute_us / 1000.0;
    const double sum = mel + conv + enc + dec;
    const auto pct = [sum](double v) { return sum > 0.0 ? 100.0 * v / sum : 0.0; };
    log_msg(ORVEL_LOG_LEVEL_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            mel, pct(mel), conv, pct(conv), enc, pct(enc), comp, enc - comp, dec, pct(dec), sum);
    const size_t held = s.stream_audio_emb.size() / static_cast<size_t>(std::max(m.hparams.dec_hidden, 1));
    log_msg(ORVEL_LOG_LEVEL_DEBUG,
            "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            s.stream_pcm.size(), static_cast<double>(s.stream_pcm.size()) / static_cast<double>(rate_of(m)), held,
            s.audio_tokens_produced);
}

} // namespace

int32_t stream_ctx_mib(size_t nodes) {
    // Rounds up to whole MiB, so the context is not smaller than the graph needs: 3000000 bytes
    // give 3.
    return static_cast<int32_t>((graph_ctx_bytes(nodes) + (size_t{1} << 20) - 1) >> 20);
}

// The largest multiple of the downsample factor within kMaxEncChunk, but at least one factor. A
// limit of 10 with factor 4 would give 8, and a limit of 3 would give 4.
int32_t enc_chunk_frames(const HParams& hp) {
    const int32_t ds = std::max(hp.downsample_factor, 1);
    return std::max(ds, kMaxEncChunk - kMaxEncChunk % ds);
}

// Room for a full window plus one chunk, so after compaction to at most W rows the next chunk is
// sure to fit.
int32_t enc_ring_rows(const HParams& hp) {
    return static_cast<int32_t>(
        std::max<int64_t>(kMinEncRingRows, static_cast<int64_t>(hp.enc_sliding_window) + enc_chunk_frames(hp)));
}

// Positions older than the window are masked and none reaches the cap, so the smaller of the two
// is enough.
int32_t dec_ring_slots(const HParams& hp) { return std::min(hp.dec_sliding_window, hp.dec_max_position_embeddings); }

PassWindow pass_window(const HParams& hp, int64_t consumed, int64_t dropped, int64_t retained, int32_t delay,
                       bool final) {
    // Works on a timeline whose sample 0 is the start of the left padding, ahead of the first
    // received sample. The window backs up four frames before the unconsumed ones, or to 0 if
    // fewer exist.
    PassWindow w;
    const int64_t hop = hp.hop_length, spt = hp.samples_per_token();
    w.first_frame = std::max<int64_t>(consumed - 4, 0);
    w.start = hop * w.first_frame;
    const int64_t got = dropped + retained;
    if (final) {
        // The last pass rounds the audio up to whole tokens and adds the padding tokens. With 1280
        // samples per token, 3000 received samples count as 3840.
        w.end = spt * (kLeftPadTokens + delay + kTrailingTokens) + (got + spt - 1) / spt * spt;
    } else {
        w.end = static_cast<int64_t>(kLeftPadTokens) * spt + got;
    }
    const int64_t q = (w.end - hp.win_length) / hop; // toward zero
    // Once the end reaches win_length, frame i counts as stable when hop * i + win_length does not
    // pass the end. With end 2000, window 400 and hop 160 that gives 11 frames. The clamp keeps
    // the count from going below zero.
    w.stable_frames = std::max<int64_t>(q, -1) + 1;
    return w;
}

int64_t interval_samples(int32_t sample_rate, int32_t interval_ms) {
    const int64_t rate = sample_rate < 2 ? 1 : sample_rate;
    // Multiplies in 64 bits before dividing: 16000 Hz and 480 ms give 7680 samples. An interval of
    // 0 gives 0, which makes each feed run a pass.
    return rate * static_cast<int64_t>(interval_ms) / 1000;
}

bool accepts_ext_kind(const orvel_model*, orvel_ext_slot slot, uint32_t kind) {
    return slot == ORVEL_EXT_SLOT_STREAM && kind == kKind;
}

orvel_status resolve_stream_ext(const orvel_stream_params* params, const Model& m, int32_t& delay,
                                int32_t& interval_ms) {
    if (m.backends.primary == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const auto* ext = params != nullptr ? static_cast<const orvel_ext_header*>(params->ext) : nullptr;
    ORVEL_TRY(orvel_ext_check(ext, kKind, sizeof(orvel_voxtral_realtime_stream_ext)));
    // Defaults go in first, so a null extension or a field of -1 keeps them. The outputs are
    // meaningful only when the status is OK.
    delay = m.hparams.default_num_delay_tokens;
    interval_ms = kDefaultIntervalMs;
    if (ext == nullptr) return ORVEL_STATUS_OK;
    const auto* r = reinterpret_cast<const orvel_voxtral_realtime_stream_ext*>(ext);
    const int32_t nd = r->num_delay_tokens;
    // Accepts 1 to 15, 30, or -1 for the default; 0 is rejected. The interval check below does
    // accept 0.
    if (nd != -1 && nd != 30 && (nd < 1 || nd > 15)) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (r->process_interval_ms < -1) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (nd != -1) delay = nd;
    if (r->process_interval_ms != -1) interval_ms = r->process_interval_ms;
    return ORVEL_STATUS_OK;
}

orvel_status stream_validate(const orvel_session* session, const orvel_run_params*,
                             const orvel_stream_params* stream_params) {
    if (session == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Runs the same checks as stream_begin and discards the values, leaving the session untouched.
    int32_t delay = 0, interval = 0;
    return resolve_stream_ext(stream_params, *static_cast<const Model*>(session->model), delay, interval);
}

orvel_status stream_begin(orvel_session* session, const orvel_run_params*, const orvel_stream_params* stream_params) {
    if (session == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& m = *static_cast<const Model*>(s.model);
    const HParams& hp = m.hparams;
    int32_t delay = 0, interval = 0;
    // Resolved before the reset, so bad parameters leave the current stream state as it was. The
    // delay is stored after the reset, which would otherwise overwrite it with -1.
    ORVEL_TRY(resolve_stream_ext(stream_params, m, delay, interval));
    stream_reset(session);
    s.stream_delay = delay;
    s.stream_interval_ms = interval;
    // Zeros stand in for the history before the first frame: two mel frames for the first
    // convolution, one vector of enc_d_model values for the second.
    s.conv0_cache.assign(static_cast<size_t>(2) * hp.num_mel_bins, 0.0f);
    s.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    s.t_mel_us = s.t_embed_us = s.t_enc_us = s.t_enc_compute_us = s.t_dec_us = 0;
    // The reset freed the old ring, so this allocates a new one. F32 is required, because
    // compact_enc_ring computes its byte offsets from sizeof(float).
    if (!causal_lm::kv_init(s.enc_ring, m.backends.primary, enc_ring_rows(hp), hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, GGML_TYPE_F32)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const int32_t slots = dec_ring_slots(hp);
    // A decoder cache that is large enough is reused, even one with more slots, since decode takes
    // its ring size from n_ctx. It is cleared below either way.
    if (s.kv.k == nullptr || s.kv.n_ctx < slots) {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.backends.primary, slots, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                lm_run::cache_type(s.precision))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_past_aux = 0;
    // The scales depend on the delay and feed both the prefill and the step graph, so they must
    // exist before the first pass.
    ORVEL_TRY(compute_ada_scales(s, m, delay));
    debug::init();
    return ORVEL_STATUS_OK;
}

orvel_status stream_feed(orvel_session* session, const float* samples, int n_samples, orvel_stream_update* update) {
    if (session == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& m = *static_cast<const Model*>(s.model);
    if (m.backends.primary == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
    // Null or empty input adds nothing, but the call can still run a due pass and fill the update.
    if (samples != nullptr && n_samples > 0) s.stream_pcm.insert(s.stream_pcm.end(), samples, samples + n_samples);
    const int64_t rate = rate_of(m);
    s.stream_audio_us = received_samples(s) * 1000000 / rate;
    bool changed = false;
    const int64_t retained = static_cast<int64_t>(s.stream_pcm.size());
    // Both numbers are relative to the held buffer, not to the stream start. stream_process lowers
    // the mark by the samples it trims, so the difference still counts samples not yet seen by a
    // pass.
    if (retained - s.stream_samples_at_last_pass >= interval_samples(m.hparams.sample_rate, s.stream_interval_ms)) {
        ORVEL_TRY(stream_process(s, m, false, changed));
        s.stream_samples_at_last_pass = static_cast<int64_t>(s.stream_pcm.size());
    }
    if (update != nullptr) {
        update->changed = changed;
        update->revision = s.stream_revision;
        update->audio_ms = s.stream_audio_us / 1000;
        update->processed_ms = s.stream_processed_us / 1000;
        update->pending_ms = 0;
    }
    return ORVEL_STATUS_OK;
}

orvel_status stream_finalize(orvel_session* session, orvel_stream_update* update) {
    if (session == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& m = *static_cast<const Model*>(s.model);
    if (m.backends.primary == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
    bool changed = false;
    // The last pass runs whatever the interval says, and the update then reports a change
    // regardless of the flag returned here.
    ORVEL_TRY(stream_process(s, m, true, changed));
    if (update != nullptr) {
        const int64_t ms = received_samples(s) * 1000 / rate_of(m);
        update->changed = true;
        update->revision = s.stream_revision;
        update->audio_ms = ms;
        update->processed_ms = ms;
        update->pending_ms = 0;
    }
    return ORVEL_STATUS_OK;
}

void stream_reset(orvel_session* session) {
    if (session == nullptr) return;
    auto& s = *static_cast<Session*>(session);
    // Frees the encoder ring but leaves the decoder cache allocated for stream_begin to reuse.
    s.stream_pcm.clear();
    s.stream_pcm.shrink_to_fit();
    s.conv0_cache.clear();
    s.conv1_cache.clear();
    s.stream_audio_emb.clear();
    s.stream_audio_emb.shrink_to_fit();
    s.generated.clear();
    s.stream_samples_at_last_pass = 0;
    s.ring_fill = s.ring_base_pos = s.enc_next_pos = s.mel_frames_consumed = 0;
    s.pcm_dropped = 0;
    s.audio_tokens_dropped = s.audio_tokens_produced = 0;
    s.dec_next_pos = s.last_token = 0;
    s.dec_prefilled = s.stream_eos = false;
    // -1 means not set. decode applies final_audio_tokens only when it is 0 or more.
    s.stream_delay = -1;
    s.final_audio_tokens = -1;
    s.enc_ring.free();
}

void publish_stream_text(Session& s, const Model&, const std::string& text, int64_t end_ms) {
    // Replaces the whole result instead of appending: the full text so far becomes a single
    // segment from 0 to end_ms.
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    s.segments.clear();
    orvel_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    s.segments.push_back(seg);
}

bool stream_run_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                      int64_t* compute_us) {
    // Inputs are set through a callback because the graph's tensors have no backend memory until
    // the scheduler has allocated them. Read the outputs before the next run, which resets the
    // scheduler. compute_us is written only if the compute was reached, so the caller should
    // initialise it.
    if (s.sched_backends.ensure(m.backends, "voxtral_realtime") != ORVEL_STATUS_OK) return false;
    ggml_backend_sched_t sched = s.sched_backends.sched(kPrefillNodes);
    if (sched == nullptr) return false;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return false;
    }
    set_inputs();
    configure_sched_n_threads(sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const bool ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
    if (compute_us != nullptr) *compute_us = ggml_time_us() - t0;
    return ok;
}

void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t end) {
    causal_lm::KvCache& r = s.enc_ring;
    // Out-of-range arguments move nothing. The caller updates ring_fill and ring_base_pos itself.
    if (r.k == nullptr || keep <= 0 || end < keep || end > r.n_ctx) return;
    const HParams& hp = m.hparams;
    const size_t row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * sizeof(float);
    // Through a host copy: when keep > end / 2 the two ranges overlap.
    std::vector<uint8_t> tmp(static_cast<size_t>(keep) * row);
    for (int32_t il = 0; il < hp.enc_n_layers; ++il) {
        // Each layer owns n_ctx consecutive rows in both tensors. With keep 100 and end 180, rows
        // 80 to 179 of every layer move to rows 0 to 99.
        const size_t base = static_cast<size_t>(il) * static_cast<size_t>(r.n_ctx) * row;
        for (ggml_tensor* t : {r.k, r.v}) {
            ggml_backend_tensor_get(t, tmp.data(), base + static_cast<size_t>(end - keep) * row, tmp.size());
            ggml_backend_tensor_set(t, tmp.data(), base, tmp.size());
        }
    }
}

orvel_status stream_process(Session& s, const Model& m, bool final, bool& changed) {
    changed = false;
    // Kept to tell at the end whether the text changed.
    const std::string before = s.text;
    if (m.frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const HParams& hp = m.hparams;
    const bool dump = debug::enabled();
    // Without audio there is nothing to do, except on the final pass, which still has padding to
    // process.
    if (!final && s.stream_pcm.empty()) return ORVEL_STATUS_OK;
    const int64_t spt = hp.samples_per_token(), rate = rate_of(m);
    const int32_t P = HParams::prompt_len(s.stream_delay), ds = hp.downsample_factor;

    const PassWindow w = pass_window(hp, s.mel_frames_consumed, s.pcm_dropped,
                                     static_cast<int64_t>(s.stream_pcm.size()), s.stream_delay, final);
    if (w.start >= w.end) return ORVEL_STATUS_OK;
    // Retained samples start at timeline sample 32 * spt + dropped; the ones
    // before the window are not needed again.
    const int64_t pcm_at = static_cast<int64_t>(kLeftPadTokens) * spt + s.pcm_dropped;
    if (pcm_at < w.start) {
        // With 1280 samples per token the audio starts at 40960, so a window start of 51200 lets
        // the first 10240 samples go. Dropped plus held stays the same, so the window computed
        // above remains valid.
        const int64_t n = std::min<int64_t>(w.start - pcm_at, static_cast<int64_t>(s.stream_pcm.size()));
        s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + static_cast<ptrdiff_t>(n));
        s.pcm_dropped += n;
        s.stream_samples_at_last_pass = std::max<int64_t>(0, s.stream_samples_at_last_pass - n);
    }
    // Timeline positions without a received sample stay zero, which supplies the silence of the
    // left padding and, on the final pass, of the right padding.
    std::vector<float> buf(static_cast<size_t>(w.end - w.start), 0.0f);
    {
        const int64_t from = static_cast<int64_t>(kLeftPadTokens) * spt + s.pcm_dropped; // timeline of pcm[0]
        for (size_t i = 0; i < s.stream_pcm.size(); ++i) {
            const int64_t t = from + static_cast<int64_t>(i) - w.start;
            if (t >= 0 && t < static_cast<int64_t>(buf.size())) buf[static_cast<size_t>(t)] = s.stream_pcm[i];
        }
    }
    const int64_t t_mel = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t st = m.frontend->compute(buf.data(), buf.size(), mel, n_mels, n_frames, s.n_threads);
    if (st != ORVEL_STATUS_OK) return static_cast<orvel_status>(st);
    // encode_frames indexes mel with num_mel_bins, so a different count would read the wrong
    // values.
    if (n_mels != hp.num_mel_bins) return kBad;
    s.t_mel_us += ggml_time_us() - t_mel;

    // From here frame counts are absolute: e is one past the last frame computed.
    int64_t e = static_cast<int64_t>(n_frames) + w.first_frame;
    if (final) {
        if (e <= 4) return ORVEL_STATUS_OK;
        // Two frames per encoder frame, then ds of those per token: e 41 with ds 4 gives 20
        // encoder frames and 5 tokens.
        s.final_audio_tokens = static_cast<int32_t>(((e - 2) / 2 + 1) / ds);
    } else {
        // Frames near the end could still change when more audio arrives, so they wait for a later
        // pass.
        e = std::min(e, w.stable_frames);
        if (e <= 4) return ORVEL_STATUS_OK;
    }
    const int64_t group = 2 * static_cast<int64_t>(ds);
    // Takes only whole token groups. With ds 4, e 50 and 24 frames consumed, 24 of the 26 new
    // frames are used and the other 2 are computed again next time.
    const int64_t k = (e - s.mel_frames_consumed) / group * group;
    // After eos or the cap the decoder reads nothing more: the audio still
    // advances (the text is republished), its tokens are not kept.
    if (k >= 1) ORVEL_TRY(encode_frames(s, m, mel, n_frames, w.first_frame, static_cast<int32_t>(k)));

    const int64_t t_dec = ggml_time_us();
    // Prefill happens once, as soon as the prompt has its audio tokens, and decode may follow in
    // the same pass with any tokens beyond them.
    if (!s.dec_prefilled && s.audio_tokens_produced >= P) ORVEL_TRY(prefill(s, m, dump));
    if (s.dec_prefilled && !s.stream_eos && s.dec_next_pos < s.audio_tokens_produced) ORVEL_TRY(decode(s, m, final, dump));
    s.t_dec_us += ggml_time_us() - t_dec;
    // With dumping on, all tokens are kept, because the final pass writes them out as one tensor.
    if (!dump) {
        const bool done = s.stream_eos || s.dec_next_pos >= hp.dec_max_position_embeddings;
        drop_tokens_before(s, m, done ? s.audio_tokens_produced : s.dec_next_pos);
    }

    if (final) {
        if (env::flag("ORVEL_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s, m);
        if (dump) {
            const int64_t held = static_cast<int64_t>(s.stream_audio_emb.size()) / hp.dec_hidden;
            if (held > 0) {
                const int64_t shape[2] = {hp.dec_hidden, held};
                debug::dump_host_f32("proj.out", s.stream_audio_emb.data(),
                                     static_cast<int64_t>(s.stream_audio_emb.size()), shape, 2, "proj");
            }
            const int64_t vs[1] = {hp.vocab_size};
            if (!s.dump_logits_a.empty())
                debug::dump_host_f32("stream.logits_raw", s.dump_logits_a.data(), hp.vocab_size, vs, 1, "stream");
            if (!s.dump_logits_b.empty())
                debug::dump_host_f32("stream.logits_raw.gen8", s.dump_logits_b.data(), hp.vocab_size, vs, 1, "stream");
        }
    }
    // The whole token list is turned into text again on each pass, so the published text is
    // complete and not a delta.
    const std::string text = detok_generated(m, s.generated);
    publish_stream_text(s, m, text, received_samples(s) * 1000 / rate);
    // The final pass reports a change even if the text is the same.
    changed = text != before || final;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral_realtime
