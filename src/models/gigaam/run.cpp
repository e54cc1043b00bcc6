/*
 * Carries one utterance from samples to text and timed tokens. The front end writes mel features
 * into the session, the encoder graph is built, allocated and computed on the session's scheduler,
 * and its output is copied to host memory for greedy CTC or RNN-T decoding. The encoder stages are
 * separate functions because they must run in order: prepare, write the inputs, then compute. The
 * graph's tensors belong to the session's compute context and last only until the next prepare.
 */
#include "models/gigaam/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/threads.h"
#include "models/gigaam/decoder.h"
#include "models/gigaam/encoder.h"
#include "models/gigaam/model.h"

namespace orvel::gigaam {

namespace {

// Used only for the warning: longer audio is still run.
constexpr int kMaxAudioS = 25;

using debug::dump_if;

// To be called after the encoder has computed, since it reads tensor contents. The middle and last
// blocks are named by their real index, so a mid_index of 8 is dumped as enc.block.8.out.
void dump_encoder_taps(const EncoderBuild& eb) {
    if (!debug::enabled()) return;
    dump_if("enc.subsample.out", eb.subsample_out, "encoder.subsample");
    dump_if("enc.block.0.after_attn", eb.block0_after_attn, "encoder.block.0");
    dump_if("enc.block.0.after_conv", eb.block0_after_conv, "encoder.block.0");
    dump_if("enc.block.0.out", eb.block0_out, "encoder.block.0");
    char name[64];
    if (eb.mid_out != nullptr && eb.mid_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", eb.mid_index);
        debug::dump_tensor(name, eb.mid_out, "encoder.block.mid");
    }
    if (eb.last_out != nullptr && eb.last_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", eb.last_index);
        debug::dump_tensor(name, eb.last_out, "encoder.block.last");
    }
    dump_if("enc.out", eb.out, "encoder.out");
}

} // namespace

void warn_if_long(const GigaamModel& model, int n_samples) {
    const int32_t sr = model.hparams.sample_rate;
    // Guards the division below; without a usable rate there is no duration to judge.
    if (sr < 1) return;
    // In 64 bits: n * 1000 passes 2^31 after about 134 s of 16 kHz audio.
    const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / sr;
    // The duration is cut to whole milliseconds, so at 16 kHz 400000 samples give 25000 ms and
    // pass silently, while 400016 give 25001 ms and warn.
    if (duration_ms <= static_cast<int64_t>(kMaxAudioS) * 1000) return;
    log_msg(ORVEL_LOG_LEVEL_WARN,
            "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
            "degraded. Split long audio into <=%d s segments. See orvel_capabilities.max_audio_ms.",
            static_cast<double>(duration_ms) / 1000.0, kMaxAudioS, kMaxAudioS);
}

// The caller writes mel_in and any masks after this returns, because the tensors have no storage
// until the graph is allocated.
orvel_status prepare_encoder(GigaamSession* s, GigaamModel* m, int T, int n, bool masks, EncoderBuild& eb,
                             ggml_backend_sched_t* sched) {
    // Frees the previous run's context, so any EncoderBuild from an earlier call points at dead
    // tensors from here on.
    s->free_compute_ctx();
    s->compute_ctx = new_graph_ctx(kComputeCtxBytes);
    if (s->compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam run: compute context allocation failed — out of memory. Split long "
                                       "audio into shorter segments (see orvel_capabilities.max_audio_ms).");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    eb = build_encoder_graph(s->compute_ctx, m->weights, m->hparams, T, m->backend_name.c_str(), n, masks);
    // A build without its input, output or graph is rejected before the scheduler is touched.
    if (eb.mel_in == nullptr || eb.out == nullptr || eb.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    *sched = nullptr;
    if (s->sched_backends.ensure(m->backends, "gigaam run") == ORVEL_STATUS_OK)
        *sched = s->sched_backends.sched(kEncoderGraphNodes);
    // Catches both a failed ensure and a scheduler that could not be made, since the pointer was
    // nulled beforehand.
    if (*sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam run: scheduler allocation failed — out of memory. Split long audio "
                                       "into shorter segments (see orvel_capabilities.max_audio_ms).");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // The longest item's length names the audio.
    return alloc_compute_graph(
        *sched, eb.graph, "gigaam run",
        audio_seconds(static_cast<long long>(T) * std::max(m->hparams.hop_length, 1), m->hparams.sample_rate),
        "encoder");
    return ORVEL_STATUS_OK;
}

orvel_status compute_encoder(GigaamSession* s, ggml_backend_sched_t sched, const EncoderBuild& eb, const char* who,
                             int64_t* encode_us) {
    // Some graphs have no positions input. Where there is one, it gets 0, 1, 2 and so on, one for
    // each entry.
    if (eb.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(eb.positions->ne[0]));
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(eb.positions, pos.data(), 0, ggml_nbytes(eb.positions));
    }
    // Set on every run, so a changed thread count in the session takes effect at the next encode.
    configure_sched_n_threads(sched, s->n_threads);
    // The clock starts after the inputs are written, so the figure covers the graph computation
    // alone. It is stored only on success.
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(sched, eb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: graph_compute failed", who);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    *encode_us = ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// Both heads yield parallel lists, ids and the encoder frame of each. The RNN-T path also uses the
// model's shared weights and the session's own step graphs, which are kept for the next utterance.
orvel_status decode_and_populate(GigaamSession* s, GigaamModel* m, const float* enc, int T, int d, int index) {
    const int64_t t0 = ggml_time_us();
    if (debug::enabled()) {
        // A batch item's dump carries its place, so index 2 becomes dec.enc_out.b2 and items do
        // not share a name.
        std::string name = index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(index);
        const int64_t shape[2] = {T, d};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * d, shape, 2, "decoder.enc_out");
    }
    std::vector<int> ids, frames;
    const orvel_status st = m->hparams.head_is_ctc
                                ? decode_ctc_greedy(m->host, m->hparams, enc, T, ids, frames)
                                : decode_rnnt_greedy(m->host, m->hparams, enc, T, kMaxSymbolsPerFrame, ids, frames,
                                                     configure_sched_n_threads(nullptr, s->n_threads), &m->rnnt,
                                                     &s->rnnt_steps);
    // Returns before the text, tokens or has_result are touched, so a failed decode does not
    // publish a partial result.
    if (st != ORVEL_STATUS_OK) return st;
    s->decode_us = ggml_time_us() - t0;

    std::string text = m->tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Drops the one space that a word-initial first token leaves at the front; further spaces
    // stay.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    s->text = std::move(text);
    s->timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
    s->has_result = true;
    s->tokens.clear();
    s->tokens.reserve(ids.size());
    // A token spans exactly the frame it was emitted on: frame 25 gives 1000 to 1040 ms. Tokens
    // emitted on the same frame get the same times.
    for (size_t i = 0; i < ids.size(); ++i) {
        orvel_session::TokenEntry e;
        e.id = ids[i];
        e.text = m->tok.token(ids[i]);
        // No score or word grouping is computed here, so confidence stays 0 and word is -1.
        e.confidence = 0.0f;
        e.t0_ms = static_cast<int64_t>(frames[i]) * kFrameMs;
        e.t1_ms = e.t0_ms + kFrameMs;
        e.segment = 0;
        e.word = -1;
        s->tokens.push_back(std::move(e));
    }
    return ORVEL_STATUS_OK;
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The casts reject a session or model of another family, giving null instead of a wrong type.
    auto* m = dynamic_cast<GigaamModel*>(session->model);
    auto* s = dynamic_cast<GigaamSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Polled once, before any work; the stages below do not ask again.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    debug::init();
    warn_if_long(*m, n_samples);

    int64_t t0 = ggml_time_us();
    int T = 0;
    orvel_status st = m->frontend.compute(samples, n_samples, s->mel, T, s->n_threads);
    if (st != ORVEL_STATUS_OK) return st;
    s->mel_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {m->frontend.n_mels, T};
        debug::dump_host_f32("frontend.mel.out", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2,
                             "frontend.mel");
    }

    EncoderBuild eb;
    ggml_backend_sched_t sched = nullptr;
    // One utterance has no padding, so the graph is built for a batch of one without masks.
    st = prepare_encoder(s, m, T, 1, false, eb, &sched);
    if (st != ORVEL_STATUS_OK) return st;

    ggml_backend_tensor_set(eb.mel_in, s->mel.data(), 0, ggml_nbytes(eb.mel_in));
    debug::dump_tensor("enc.mel.in", eb.mel_in, "encoder.mel");
    st = compute_encoder(s, sched, eb, "gigaam", &s->encode_us);
    if (st != ORVEL_STATUS_OK) return st;
    dump_encoder_taps(eb);

    // Both heads decode from this tensor, so its absence is an error for CTC as well.
    if (eb.rnnt_encoded == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam: rnnt.encoded missing");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] is the fastest-running dimension, so the copied floats lie frame by frame, d to a
    // frame, as the decoders expect.
    const int d = static_cast<int>(eb.rnnt_encoded->ne[0]);
    const int frames = static_cast<int>(eb.rnnt_encoded->ne[1]);
    s->enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(frames));
    ggml_backend_tensor_get(eb.rnnt_encoded, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    if (!m->hparams.head_is_ctc && debug::enabled()) {
        const int64_t shape[2] = {frames, d};
        debug::dump_host_f32("rnnt.encoded", s->enc_out.data(), static_cast<int64_t>(s->enc_out.size()), shape, 2,
                             "decoder.rnnt.encoded");
    }
    return decode_and_populate(s, m, s->enc_out.data(), frames, d, -1);
}

} // namespace orvel::gigaam
