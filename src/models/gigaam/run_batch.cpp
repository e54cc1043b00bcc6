// GigaAM's batch run: features of every utterance in parallel, one encoder
// graph over the zero-padded batch (masks only when lengths differ), then
// each utterance's slice decoded on the host into its own result. When a
// feature step fails, every utterance runs alone instead.
#include <algorithm>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/batch.h"
#include "layers/threads.h"
#include "models/gigaam/encoder.h"
#include "models/gigaam/model.h"
#include "models/gigaam/run.h"

namespace orvel::gigaam {

namespace {

// 1 for the first min(L, valid[b]) frames of row b of a (L, 1, B) mask.
void fill_frame_mask(ggml_tensor* t, const std::vector<int>& valid) {
    // A graph built without this mask has nothing to fill.
    if (t == nullptr) return;
    // With L = 5 and valid lengths 3 and 5, the rows become 1 1 1 0 0 and 1 1 1 1 1. A valid
    // length above L fills the row and no more.
    const int64_t L = t->ne[0];
    std::vector<float> m(static_cast<size_t>(L) * valid.size(), 0.0f);
    for (size_t b = 0; b < valid.size(); ++b)
        std::fill_n(m.begin() + static_cast<ptrdiff_t>(b * static_cast<size_t>(L)),
                    std::min<int64_t>(L, valid[b]), 1.0f);
    ggml_backend_tensor_set(t, m.data(), 0, std::min(ggml_nbytes(t), m.size() * sizeof(float)));
}

// Runs the utterances one after another, adding one result for each in input order, so a bad item
// is recorded with its own status and the rest still run. The return value is OK even when single
// items failed.
orvel_status run_each(GigaamSession* s, const float* const* samples, const int* lengths, int n,
                      const orvel_run_params* params) {
    for (int i = 0; i < n; ++i) {
        // Stopping here adds no result for the utterances not reached.
        if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
            s->aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        if (samples[i] == nullptr || lengths[i] <= 0) {
            orvel_session::ResultSet empty;
            empty.status = ORVEL_STATUS_INVALID_ARGUMENT;
            s->batch_results.push_back(std::move(empty));
            continue;
        }
        // Clears the previous utterance's text and tokens, so a run that fails early cannot be
        // captured with them.
        s->clear_result();
        const orvel_status st = run(s, samples[i], lengths[i], params);
        s->batch_results.push_back(s->capture_result(st));
        // The callback need not say stop twice: nothing after an aborted run
        // is run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* lengths, int n,
                       const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || lengths == nullptr || n <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<GigaamModel*>(session->model);
    auto* s = dynamic_cast<GigaamSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    debug::init();
    const size_t nb = static_cast<size_t>(n);

    // Each worker writes only the slots of its own index in feats and frames, so the parallel loop
    // needs no lock.
    std::vector<std::vector<float>> feats(nb);
    std::vector<int> frames(nb, 0);
    int64_t t0 = ggml_time_us();
    const bool features_ok = parallel_for_all(n, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        // A single empty item makes the whole feature step fail. The fallback then gives that item
        // its error and the others their results.
        if (samples[k] == nullptr || lengths[k] <= 0) return false;
        int T = 0;
        if (m->frontend.compute(samples[k], lengths[k], feats[k], T) != ORVEL_STATUS_OK || T < 1) return false;
        frames[k] = T;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // Nothing has been written to the session's mel yet, and run computes each utterance's
    // features again.
    if (!features_ok) return run_each(s, samples, lengths, n, params);

    for (size_t i = 0; i < nb; ++i) warn_if_long(*m, lengths[i]);
    // The longest utterance sets the width of the batch; shorter ones are padded up to it.
    const int T = *std::max_element(frames.begin(), frames.end());
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != T; });
    const orvel_status pst = pack_pad_channel_major(s->mel, feats, std::vector<int32_t>(frames.begin(), frames.end()),
                                                    m->frontend.n_mels, T);
    if (pst != ORVEL_STATUS_OK) return pst;
    // The packed copy is complete, so the separate feature vectors are freed before the encoder
    // needs memory.
    feats.clear();

    EncoderBuild eb;
    ggml_backend_sched_t sched = nullptr;
    const orvel_status est = prepare_encoder(s, m, T, n, masks, eb, &sched);
    if (est != ORVEL_STATUS_OK) return est;

    ggml_backend_tensor_set(eb.mel_in, s->mel.data(), 0, ggml_nbytes(eb.mel_in));
    ggml_tensor* enc = eb.rnnt_encoded;
    if (enc == nullptr || enc->ne[0] == 0 || enc->ne[1] == 0) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int d = static_cast<int>(enc->ne[0]);
    const int T4 = static_cast<int>(enc->ne[1]);
    // Without masks every utterance fills all T4 frames; the masked case below shortens the
    // entries.
    std::vector<int32_t> enc_len(nb, T4);
    if (masks) {
        std::vector<int> v1(nb), v2(nb);
        for (size_t b = 0; b < nb; ++b) {
            // Frames left after the first halving, rounded up: 101 feature frames give 100 / 2 + 1
            // = 51, and 100 give 99 / 2 + 1 = 50.
            v1[b] = (frames[b] - 1) / 2 + 1;
            // The same after both halvings: 101 frames give 100 / 4 + 1 = 26, and 100 give 25.
            v2[b] = (frames[b] - 1) / 4 + 1;
            // Capped at the graph's own output length, so decoding cannot run past an utterance's
            // slice.
            enc_len[b] = std::min(T4, v2[b]);
        }
        // The attention and convolution masks work on encoder frames and share enc_len, while the
        // two subsampling masks take the lengths after each halving.
        orvel_status mst = fill_keypad_mask(eb.attn_pad_mask, enc_len, T4, n);
        if (mst == ORVEL_STATUS_OK) mst = fill_valid_frame_mask(eb.conv_pad_mask, enc_len, T4, n);
        if (mst != ORVEL_STATUS_OK) return mst;
        fill_frame_mask(eb.sub_mask1, v1);
        fill_frame_mask(eb.sub_mask2, v2);
    }
    int64_t encode_us = 0;
    const orvel_status cst = compute_encoder(s, sched, eb, "gigaam run_batch", &encode_us);
    if (cst != ORVEL_STATUS_OK) return cst;

    s->enc_out.resize(static_cast<size_t>(ggml_nelements(enc)));
    // The whole batch is fetched at once, and each slice then starts T4 * d floats after the one
    // before.
    ggml_backend_tensor_get(enc, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    return decode_batch_slices(session, n, s->enc_out.data(), static_cast<int64_t>(T4) * d, encode_us, mel_us,
                               [&](int32_t i, const float* slice) {
                                   // Slices are T4 frames apart, but only enc_len of them are
                                   // decoded, so padding yields no tokens.
                                   return decode_and_populate(s, m, slice, enc_len[static_cast<size_t>(i)], d, i);
                               });
}

} // namespace orvel::gigaam
