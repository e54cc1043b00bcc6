// MedASR's batch run: features in parallel, one encoder graph over the
// zero-padded batch (masks keep the padding out of every real frame), then
// each utterance's logits decoded into its own result.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/batch.h"
#include "layers/threads.h"
#include "models/medasr/model.h"
#include "models/medasr/run.h"
#include "models/medasr/transcript.h"

namespace orvel::medasr {

namespace {

// Each utterance alone through the offline path; the statuses live in the
// result sets and the call succeeds unless a run is aborted.
orvel_status run_fallback(MedAsrSession& s, const float* const* samples, const int* lengths, int n,
                          const orvel_run_params* params) {
    for (int i = 0; i < n; ++i) {
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        // A rejected item still gets an entry, so the results stay in the order of the inputs.
        if (samples[i] == nullptr || lengths[i] <= 0) {
            orvel_session::ResultSet empty;
            empty.status = ORVEL_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(empty));
            continue;
        }
        // run leaves the old text and tokens in place when it fails early, so without this a
        // failed item would capture the transcript of the one before it.
        s.clear_result();
        const orvel_status st = run(&s, samples[i], lengths[i], params);
        // The status is stored with the result, so a failing item does not stop the loop. An
        // aborted one is stored too before the loop ends.
        s.batch_results.push_back(s.capture_result(st));
        // The callback need not say stop twice: nothing after an aborted run
        // is run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Tries one shared graph first and goes to run_fallback as soon as the feature step reports a
// failed item. After that step an error ends the whole call with its status, without a second
// attempt item by item.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* lengths, int n,
                       const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || lengths == nullptr || n <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<MedAsrModel*>(session->model);
    auto* s = dynamic_cast<MedAsrSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty() || m->frontend == nullptr)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    debug::init();
    const MedAsrHParams& hp = m->hparams;
    const size_t nb = static_cast<size_t>(n);
    const int32_t M = hp.num_mels;

    // Per item: its frame-major features and frame count. An item too short
    // for the subsampling fails here, so the fallback gives it its status.
    std::vector<std::vector<float>> feats(nb);
    std::vector<int32_t> frames(nb, 0);
    int64_t t0 = ggml_time_us();
    // Each call writes to its own feats[k] and frames[k] alone, so the workers need no lock. The
    // front-end gets one thread per item because the items themselves are already spread over the
    // session's threads.
    const bool features_ok = parallel_for_all(n, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[k] == nullptr || lengths[k] <= 0) return false;
        std::vector<float> band_major;
        int32_t mels = 0, nf = 0;
        if (m->frontend->compute(samples[k], static_cast<uint64_t>(lengths[k]), band_major, mels, nf, 1) != 0 ||
            nf < 1 || mels != M || encoder_frames(hp, nf) < 1)
            return false;
        feats[k].resize(static_cast<size_t>(mels) * static_cast<size_t>(nf));
        to_frame_major(band_major, mels, nf, feats[k].data());
        frames[k] = nf;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // One failed item sends the whole batch to the fallback, which computes the features again
    // from the samples.
    if (!features_ok) return run_fallback(*s, samples, lengths, n, params);

    // The longest item sets the graph's length. When all items have that length there is no
    // padding, and the graph is built without masks.
    const int32_t T = *std::max_element(frames.begin(), frames.end());
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != T; });
    // Frame-major features put an item's padding in one zero block at the end of its slot. With
    // 128 bands and items of 100 and 80 frames, a slot is 12800 floats: the second item starts at
    // 12800, fills 10240 and leaves the last 2560 at zero.
    const size_t slot = static_cast<size_t>(T) * static_cast<size_t>(M);
    s->mel.assign(nb * slot, 0.0f);
    for (size_t i = 0; i < nb; ++i) std::copy(feats[i].begin(), feats[i].end(), s->mel.begin() + i * slot);
    // Frees the per-item copies before the encoder's memory is allocated.
    feats.clear();

    EncoderBuild eb;
    orvel_status st = prepare_encoder(*s, *m, T, n, masks, eb);
    if (st != ORVEL_STATUS_OK) return st;

    std::vector<int32_t> enc_len(nb, 0);
    for (size_t i = 0; i < nb; ++i) {
        // Taken from the item's own frame count and not from T, because the masks and the decoder
        // need the real length. With sub_kernel 5, items of 100 and 80 mel frames have 22 and 17
        // encoder frames.
        enc_len[i] = encoder_frames(hp, frames[i]);
        if (enc_len[i] > hp.max_pos_emb) {
            const double sec =
                static_cast<double>(enc_len[i]) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
            log_msg(ORVEL_LOG_LEVEL_WARN,
                    "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range "
                    "this model was trained on; transcription may be degraded past this point. See "
                    "orvel_capabilities.max_audio_ms.",
                    static_cast<int>(i), sec, enc_len[i], hp.max_pos_emb);
        }
    }
    // The mask tensors have memory only after prepare_encoder and must be filled before the graph
    // is computed. T2 is the longest item's encoder length, which is the length of the padded
    // graph.
    if (eb.attn_pad_mask != nullptr) {
        const int32_t T2 = *std::max_element(enc_len.begin(), enc_len.end());
        st = fill_keypad_mask(eb.attn_pad_mask, enc_len, T2, n);
        if (st == ORVEL_STATUS_OK) st = fill_valid_frame_mask(eb.conv_pad_mask, enc_len, T2, n);
        if (st != ORVEL_STATUS_OK) return st;
    }

    ggml_backend_sched_t sched = s->sched_backends.sched(kEncoderGraphNodes);
    t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(sched, eb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr run_batch: graph_compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - t0;
    s->encode_us = encode_us;

    if (eb.logits_raw == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // T2 is the padded length shared by the batch; the real length of item i is enc_len[i].
    const int64_t V = eb.logits_raw->ne[0], T2 = eb.logits_raw->ne[1];
    if (V != hp.vocab_size || T2 < 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    if (debug::enabled() && eb.out_norm != nullptr) {
        s->dump.resize(static_cast<size_t>(ggml_nelements(eb.out_norm)));
        ggml_backend_tensor_get(eb.out_norm, s->dump.data(), 0, ggml_nbytes(eb.out_norm));
        const int64_t h = eb.out_norm->ne[0];
        char name[48];
        for (size_t i = 0; i < nb; ++i) {
            std::snprintf(name, sizeof name, "dec.enc_out.b%zu", i);
            const int64_t shape[2] = {enc_len[i], h};
            // The offset steps over whole padded items of h * T2 values, while the size covers the
            // real frames alone, so padding stays out of the dump.
            debug::dump_host_f32(name, s->dump.data() + static_cast<int64_t>(i) * h * T2, enc_len[i] * h, shape, 2,
                                 "decoder.enc_out");
        }
    }

    s->logits.resize(static_cast<size_t>(V * T2) * nb);
    ggml_backend_tensor_get(eb.logits_raw, s->logits.data(), 0, s->logits.size() * sizeof(float));
    const int64_t frame_ms = medasr_ms_per_encoder_frame(hp);
    // A slice is V * T2 floats, padded frames included. Decoding stops at enc_len[i], so in the
    // example of 22 and 17 frames the last five rows of the second slice give no tokens.
    return decode_batch_slices(session, n, s->logits.data(), V * T2, encode_us, mel_us,
                               [&](int32_t i, const float* slice) {
                                   const int64_t d0 = ggml_time_us();
                                   std::vector<int> ids, fr;
                                   decode_ctc_greedy(slice, static_cast<int>(V), enc_len[static_cast<size_t>(i)],
                                                     hp.blank_id, ids, fr);
                                   // Overwrites the session's one current text and token list, so
                                   // two items must not be decoded at the same time on this
                                   // session.
                                   fill_transcript(*s, m->tok, ids, fr, frame_ms);
                                   s->decode_us = ggml_time_us() - d0;
                                   return ORVEL_STATUS_OK;
                               });
}

} // namespace orvel::medasr
