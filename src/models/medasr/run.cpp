// MedASR's offline run: features, one encoder graph through the session's
// scheduler, greedy CTC on the host, the transcript.
#include "models/medasr/run.h"

#include <algorithm>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/threads.h"
#include "models/medasr/model.h"
#include "models/medasr/transcript.h"

namespace orvel::medasr {

namespace {

const char* const kOomCtx = "medasr run: compute context allocation failed \xe2\x80\x94 out of memory. Split long "
                            "audio into shorter segments (see orvel_capabilities.max_audio_ms).";
const char* const kOomSched = "medasr run: scheduler allocation failed \xe2\x80\x94 out of memory. Split long audio "
                              "into shorter segments (see orvel_capabilities.max_audio_ms).";

using debug::dump_if;

} // namespace

// Reads one band at a time and writes its values M apart. With M = 128 and F = 200, band 3 of
// frame 10 moves from 3 * 200 + 10 = 610 to 10 * 128 + 3 = 1283. The caller provides room for M *
// F floats in out, which must not overlap the source.
void to_frame_major(const std::vector<float>& band_major, int32_t M, int32_t F, float* out) {
    for (int32_t m = 0; m < M; ++m) {
        const float* row = band_major.data() + static_cast<size_t>(m) * static_cast<size_t>(F);
        for (int32_t t = 0; t < F; ++t) out[static_cast<size_t>(t) * static_cast<size_t>(M) + m] = row[t];
    }
}

// s.mel must be filled before the call. The tensors returned in eb belong to s.compute_ctx, so
// they are valid until the next call or free_compute_ctx.
orvel_status prepare_encoder(MedAsrSession& s, const MedAsrModel& m, int32_t T, int32_t batch, bool with_masks,
                             EncoderBuild& eb) {
    // The context still holds the previous run's graph, so it is dropped before a new one is made.
    // Graphs are not reused between runs, as T and the batch size can change.
    s.free_compute_ctx();
    s.compute_ctx = new_graph_ctx(kComputeCtxBytes);
    if (s.compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s", kOomCtx);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    eb = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, T, m.backend_name.c_str(), batch, with_masks);
    if (eb.mel_in == nullptr || eb.out == nullptr || eb.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    // The session's own backends have to exist before a scheduler can be asked for over them.
    if (s.sched_backends.ensure(m.backends, "medasr run") != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s", kOomSched);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_sched_t sched = s.sched_backends.sched(kEncoderGraphNodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s", kOomSched);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // The longest item's length names the audio.
    if (const orvel_status ast = alloc_compute_graph(
            sched, eb.graph, "medasr run",
            audio_seconds(static_cast<long long>(T) * std::max(m.hparams.hop_length, 1), m.hparams.sample_rate),
            "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;

    // The features buffer was sized from the same T and batch as the graph.
    if (ggml_nelements(eb.mel_in) != static_cast<int64_t>(s.mel.size())) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Uploads come after alloc_compute_graph, which gives the input tensors their memory.
    ggml_backend_tensor_set(eb.mel_in, s.mel.data(), 0, ggml_nbytes(eb.mel_in));
    debug::dump_tensor("mel.in", eb.mel_in, "encoder.mel");
    // Positions count 0, 1, up to T2 - 1, with T2 taken from the graph itself. The source holds
    // ne[0] integers while the upload copies the tensor's whole byte size, so the positions tensor
    // must be a one-dimensional int32 tensor.
    if (eb.positions != nullptr) {
        const int64_t T2 = eb.positions->ne[0];
        s.positions.resize(static_cast<size_t>(T2));
        for (int64_t i = 0; i < T2; ++i) s.positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(eb.positions, s.positions.data(), 0, ggml_nbytes(eb.positions));
    }
    // Entry i belongs to encoder block i, in the order fuse_batch_norm stored them. The values
    // live on the host, so they are uploaded again for every new graph.
    for (size_t i = 0; i < eb.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(eb.bn_scale[i], m.bn.scale[i].data(), 0, ggml_nbytes(eb.bn_scale[i]));
        ggml_backend_tensor_set(eb.bn_shift[i], m.bn.shift[i].data(), 0, ggml_nbytes(eb.bn_shift[i]));
    }
    // Single and batch runs alike compute with the session's thread count.
    configure_sched_n_threads(sched, s.n_threads);
    return ORVEL_STATUS_OK;
}

// The session's text and tokens are written by fill_transcript as the last step, so a return
// before it leaves the earlier ones in place. Callers that capture a result after a failure clear
// it first, as the batch fallback does.
orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The casts give null for a model or session of another family, and for a session without a
    // model.
    auto* m = dynamic_cast<MedAsrModel*>(session->model);
    auto* s = dynamic_cast<MedAsrSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty() || m->frontend == nullptr)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    debug::init();
    const MedAsrHParams& hp = m->hparams;

    int64_t t0 = ggml_time_us();
    int32_t M = 0, F = 0;
    // Fills scratch band by band and sets M to the band count and F to the frame count.
    const int32_t fst = m->frontend->compute(samples, static_cast<uint64_t>(n), s->scratch, M, F, s->n_threads);
    if (fst != ORVEL_STATUS_OK) return static_cast<orvel_status>(fst);
    // With sub_kernel 5, 13 mel frames shrink to (13 - 5) / 2 + 1 = 5 and then to (5 - 5) / 2 + 1
    // = 1. Twelve frames give 4, which is shorter than the second kernel, so the result is 0.
    const int32_t T2 = encoder_frames(hp, F);
    if (T2 < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr run: %d mel frames are fewer than the %d the subsampling needs", F,
                min_mel_frames(hp));
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    s->mel.resize(static_cast<size_t>(M) * static_cast<size_t>(F));
    to_frame_major(s->scratch, M, F, s->mel.data());
    s->mel_us = ggml_time_us() - t0;

    // Too long an input is a warning and not an error: the run goes on with positions past the
    // range. At 40 ms per encoder frame, 2000 frames are reported as 80.0 s.
    if (T2 > hp.max_pos_emb) {
        const double sec = static_cast<double>(T2) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See orvel_capabilities.max_audio_ms.",
                sec, T2, hp.max_pos_emb);
    }

    EncoderBuild eb;
    // A single item has no padding, so no masks are requested and none have to be filled.
    orvel_status st = prepare_encoder(*s, *m, F, 1, false, eb);
    if (st != ORVEL_STATUS_OK) return st;

    // Asks with the same node count as prepare_encoder, because the graph is allocated on that
    // scheduler.
    ggml_backend_sched_t sched = s->sched_backends.sched(kEncoderGraphNodes);
    // Restarted here so that encode_us covers the computation without graph building and uploads.
    t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(sched, eb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr: graph_compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->encode_us = ggml_time_us() - t0;

    if (debug::enabled()) {
        dump_if("enc.subsampling.out", eb.subsampling_out, "encoder.subsampling");
        dump_if("enc.block.0.post_ff1", eb.block0_post_ff1, "encoder.block.0");
        dump_if("enc.block.0.post_attn", eb.block0_post_attn, "encoder.block.0");
        dump_if("enc.block.0.post_conv", eb.block0_post_conv, "encoder.block.0");
        dump_if("enc.block.0.post_ff2", eb.block0_post_ff2, "encoder.block.0");
        for (ggml_tensor* t : eb.block_outputs) dump_if(ggml_get_name(t), t, "encoder.block");
        dump_if("enc.out_norm.out", eb.out_norm, "encoder.out_norm");
        dump_if("enc.ctc_logits", eb.logits, "encoder.ctc_logits");
        if (eb.out_norm != nullptr) {
            s->dump.resize(static_cast<size_t>(ggml_nelements(eb.out_norm)));
            ggml_backend_tensor_get(eb.out_norm, s->dump.data(), 0, ggml_nbytes(eb.out_norm));
            // ggml puts the fastest dimension first, so the sizes are swapped to give the dump
            // frames by width.
            const int64_t shape[2] = {eb.out_norm->ne[1], eb.out_norm->ne[0]};
            debug::dump_host_f32("dec.enc_out", s->dump.data(), static_cast<int64_t>(s->dump.size()), shape, 2,
                                 "decoder.enc_out");
        }
    }

    if (eb.logits_raw == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The vocabulary is the fastest dimension, so the V values of a frame lie side by side, as
    // decode_ctc_greedy expects.
    const int64_t V = eb.logits_raw->ne[0], T_enc = eb.logits_raw->ne[1];
    // Checked before the read-back, because both sizes decide how much is copied and how the
    // decoder steps through it.
    if (V != hp.vocab_size || T_enc < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", static_cast<int>(V),
                static_cast<int>(T_enc));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->logits.resize(static_cast<size_t>(V * T_enc));
    ggml_backend_tensor_get(eb.logits_raw, s->logits.data(), 0, s->logits.size() * sizeof(float));

    t0 = ggml_time_us();
    // The two lists run in parallel: frames[i] is the encoder frame where ids[i] was first seen.
    std::vector<int> ids, frames;
    decode_ctc_greedy(s->logits.data(), static_cast<int>(V), static_cast<int>(T_enc), hp.blank_id, ids, frames);
    fill_transcript(*s, m->tok, ids, frames, medasr_ms_per_encoder_frame(hp));
    s->decode_us = ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::medasr
