// SenseVoice's batch run: features in parallel, one encoder graph over each
// group of consecutive utterances of similar length, zero-padded (masks only
// when lengths differ), then each utterance's own rows decoded into its
// result set; an utterance without features sends the whole batch through
// the offline run, one utterance at a time.
#include "models/sensevoice/run_batch.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/batch.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/sanm.h"
#include "layers/threads.h"
#include "models/sensevoice/model.h"
#include "models/sensevoice/transcript.h"

namespace orvel::sensevoice {

namespace {

// Runs the utterances in order through run and appends one result set for each, so results keep
// the caller's order. A failed utterance stores its own status and the loop goes on; only an abort
// ends it early. The return value is therefore OK even when single utterances failed.
orvel_status run_fallback(SenseVoiceSession& s, const float* const* samples, const int* n_samples, int count,
                          const orvel_run_params* params) {
    for (int i = 0; i < count; ++i) {
        // An abort seen here adds no result set for utterance i, while one reported by run below
        // is still captured before returning.
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        // An unusable input still gets a result set, otherwise the results after it would move up
        // by one place.
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            orvel_session::ResultSet empty;
            empty.status = ORVEL_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(empty));
            continue;
        }
        // run() polls the abort callback before it clears anything: without
        // this, a failed run would carry the previous utterance's text.
        s.clear_result();
        const orvel_status st = run(&s, samples[i], n_samples[i], params);
        s.batch_results.push_back(s.capture_result(st));
        // The callback need not say stop twice: nothing after an aborted run
        // is run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Extracts all features first, because their lengths decide how the batch is run: as one or more
// graphs through run_batch_encode, or one utterance at a time through run_fallback.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int count,
                       const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || count <= 0)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<SenseVoiceModel*>(session->model);
    auto* s = dynamic_cast<SenseVoiceSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty() || m->frontend == nullptr)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    debug::init();

    const size_t nb = static_cast<size_t>(count);
    std::vector<std::vector<float>> feats(nb);
    std::vector<int32_t> lengths(nb, 0);
    const int64_t t0 = ggml_time_us();
    // Each task writes only its own slots in feats and lengths, which were sized beforehand, so
    // the tasks need no lock.
    const bool ok = parallel_for_all(count, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[k] == nullptr || n_samples[k] <= 0) return false;
        // No thread count is passed here, unlike in run, because the parallelism is already across
        // utterances.
        const int32_t T = m->frontend->compute(samples[k], static_cast<uint64_t>(n_samples[k]), feats[k]);
        if (T <= 0) return false;
        lengths[k] = T;
        return true;
    });
    const int64_t features_us = ggml_time_us() - t0;
    // The features computed so far are dropped, and run extracts them again for each utterance.
    if (!ok) return run_fallback(*s, samples, n_samples, count, params);
    // The count was checked to be positive, so the maximum exists.
    const int32_t T_max = *std::max_element(lengths.begin(), lengths.end());
    // Outside the host attention a padded batch's attention is one table of
    // T_max x T_max scores per head and item: past the published length the
    // utterances go one by one, through the offline run's linear memory.
    const bool linear = m->weights.host && host_attention::available() && host_conv::available();
    // Compares frame counts, not sample counts: clips with slightly different sample counts may
    // give the same number of frames and then need no padding.
    const bool padded = std::any_of(lengths.begin(), lengths.end(), [&](int32_t t) { return t != T_max; });
    const int32_t rate = m->frontend->params.sample_rate;
    const int32_t longest = *std::max_element(n_samples, n_samples + count);
    // At 16 kHz a longest clip of 640,000 samples is 40,000 ms, above the limit of 30,000, so a
    // padded batch falls back. A batch of equal lengths stays on the graph path whatever its
    // duration.
    if (!linear && padded && rate > 0 && static_cast<int64_t>(longest) * 1000 / rate > k_max_audio_ms)
        return run_fallback(*s, samples, n_samples, count, params);
    // A padded batch computes every clip at the longest one's length, so clips
    // of very different lengths cost more as one batch than one by one (2 to
    // 9 s: 72 s of frames for 44 s of audio). Consecutive clips within a
    // quarter of each other's length share a graph; the groups run in the
    // caller's order, so the results, and what an abort leaves, stay in place.
    for (int32_t first = 0; first < count;) {
        // A group starts with one clip and lo = hi, so it is never empty and the outer loop always
        // advances.
        int32_t end = first + 1, lo = lengths[static_cast<size_t>(first)], hi = lo;
        for (; end < count; ++end) {
            const int32_t t = lengths[static_cast<size_t>(end)];
            // Tests hi / lo > 5 / 4 without division. Lengths 100 and 125 give 500 > 500, which is
            // false, so they share a group; 100 and 126 give 504 > 500 and split. The extremes of
            // the whole group count, not just the neighbour: after 125 and 100, a clip of 80 gives
            // 500 > 320 and starts a new group.
            if (4 * static_cast<int64_t>(std::max(hi, t)) > 5 * static_cast<int64_t>(std::min(lo, t))) break;
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        // Moving avoids copying the feature data. The emptied entries are not read again, because
        // the next group starts at end.
        std::vector<std::vector<float>> group(std::make_move_iterator(feats.begin() + first),
                                              std::make_move_iterator(feats.begin() + end));
        const std::vector<int32_t> group_lengths(lengths.begin() + first, lengths.begin() + end);
        // The group is padded to its own longest clip, hi, not to that of the whole batch. Feature
        // time is shared by clip count: 600 us over 6 clips charges a group of 2 with 200 us. Both
        // n_samples and first are shifted so that items match the caller's numbering.
        const orvel_status st = run_batch_encode(*s, *m, group, group_lengths, hi, end - first, n_samples + first,
                                                 features_us * (end - first) / count, params, first);
        // A failing group ends the batch here, and the groups after it are not run.
        if (st != ORVEL_STATUS_OK) return st;
        first = end;
    }
    return ORVEL_STATUS_OK;
}

// Encodes one group in a single graph and decodes each item from its slice of the output. lengths
// counts feature frames without the prefix rows, and none may exceed T_max. first_index only
// shifts the item numbers shown in warnings and dump names; it does not affect the computation.
orvel_status run_batch_encode(SenseVoiceSession& s, const SenseVoiceModel& m,
                              const std::vector<std::vector<float>>& features, const std::vector<int32_t>& lengths,
                              int32_t T_max, int32_t B, const int* n_samples, int64_t features_us,
                              const orvel_run_params* params, int32_t first_index) {
    const SenseVoiceHParams& hp = m.hparams;
    const size_t nb = static_cast<size_t>(B);
    if (B < 1 || T_max < 1 || features.size() < nb || lengths.size() < nb || n_samples == nullptr)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    // Equal lengths need no masks, which lets the graph keep the flash setting that masks switch
    // off.
    const bool masks = std::any_of(lengths.begin(), lengths.begin() + B, [&](int32_t t) { return t != T_max; });

    // A rate of zero skips the duration warnings below and avoids dividing by zero.
    const int32_t rate = m.frontend != nullptr ? m.frontend->params.sample_rate : 0;
    for (int32_t i = 0; i < B && rate > 0; ++i) {
        const int64_t ms = static_cast<int64_t>(n_samples[i]) * 1000 / rate;
        if (ms > k_max_audio_ms)
            log_msg(ORVEL_LOG_LEVEL_WARN,
                    "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained "
                    "on; accuracy may degrade. Split long audio into <=%d s segments (e.g. with VAD). See "
                    "orvel_capabilities.max_audio_ms.",
                    first_index + i, static_cast<double>(ms) / 1000.0, 30, 30);
    }

    const size_t width = static_cast<size_t>(hp.d_input);
    const size_t stride = static_cast<size_t>(T_max) * width;
    // Filling with zeros both pads the short items and wipes values left from an earlier run. With
    // T_max 125 and width 560 the stride is 70,000 floats; an item of 100 frames fills 56,000 of
    // them and leaves 14,000 zeros at its end.
    s.features.assign(nb * stride, 0.0f);
    for (size_t b = 0; b < nb; ++b) {
        // Checked before the copy, since a longer item would run into the next item's slice.
        if (lengths[b] < 0 || lengths[b] > T_max) return ORVEL_STATUS_INVALID_ARGUMENT;
        // The smaller of the two sizes is taken, so a feature vector shorter than its stated
        // length is not read past its end.
        const size_t n = std::min(features[b].size(), static_cast<size_t>(lengths[b]) * width);
        std::copy_n(features[b].data(), n, s.features.data() + b * stride);
    }

    s.free_compute_ctx();
    s.compute_ctx = new_graph_ctx(kComputeCtxBytes);
    if (s.compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: compute context allocation failed \xe2\x80\x94 out of memory. "
                                       "Split long audio into shorter segments (see orvel_capabilities.max_audio_ms).");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // From here the steps follow the same order as in run: build, ensure backends, get the
    // scheduler, allocate, fill inputs, compute, read back.
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, T_max, B, masks);
    if (g.log_probs == nullptr || g.graph == nullptr || g.features == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const orvel_status bst = s.sched_backends.ensure(m.backends, "sensevoice run_batch");
    if (bst != ORVEL_STATUS_OK) return bst;
    ggml_backend_sched_t sched = s.sched_backends.sched(kEncoderGraphNodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: scheduler allocation failed \xe2\x80\x94 out of memory. Split "
                                       "long audio into shorter segments (see orvel_capabilities.max_audio_ms).");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // The longest item's length names the audio.
    const int32_t longest = *std::max_element(n_samples, n_samples + B);
    if (const orvel_status ast =
            alloc_compute_graph(sched, g.graph, "sensevoice run_batch", audio_seconds(longest, rate), "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;

    // The host layout matches the tensor's [d_input, T_max, B] order, with the width running
    // fastest, so one copy fills every item.
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    upload_prefix_rows(g, hp, params);
    ggml_tensor* pe = ggml_graph_get_tensor(g.graph, "pe.in");
    if (pe == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // One table serves all items, because the addition in the graph broadcasts it over the batch.
    // Padding sits at the end, so each frame has the same position as it would have alone.
    sanm::build_sinusoidal_pe(s.pe, hp.d_input, T_max + 4);
    ggml_backend_tensor_set(pe, s.pe.data(), 0, s.pe.size() * sizeof(float));

    std::vector<int32_t> valid(nb);
    // The prefix rows are real input and must count as valid: an item of 100 frames has 104 valid
    // rows, out of 129 when T_max is 125.
    for (size_t b = 0; b < nb; ++b) valid[b] = lengths[b] + 4;
    // The mask tensors exist only when masks were requested from the builder, so the same flag has
    // to guard filling them.
    if (masks) {
        orvel_status mst = fill_keypad_mask(g.attn_pad_mask, valid, T_max + 4, B);
        if (mst == ORVEL_STATUS_OK) mst = fill_valid_frame_mask(g.conv_pad_mask, valid, T_max + 4, B);
        if (mst != ORVEL_STATUS_OK) return mst;
    }

    configure_sched_n_threads(sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - t0;
    // This is the compute time of the whole group, not of one item; the decoding helper receives
    // the same figure.
    s.encode_us = encode_us;

    const int64_t V = hp.vocab_size;
    // Every item occupies T_max + 4 rows in the output, however short it is, which fixes the
    // distance between slices.
    const int64_t rows = static_cast<int64_t>(T_max) + 4;
    s.log_probs.resize(nb * static_cast<size_t>(rows * V));
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));

    const char* language = params != nullptr ? params->language : nullptr;
    // Slices lie rows * V floats apart. The callback gets the start of an item's slice and decides
    // how much of it is meaningful.
    return decode_batch_slices(&s, B, s.log_probs.data(), rows * V, encode_us, features_us,
                               [&](int32_t i, const float* slice) {
                                   // Only the item's own rows are decoded, for example 104 of 129;
                                   // the rest come from padding and could add stray tokens to the
                                   // text.
                                   const int32_t n_rows = lengths[static_cast<size_t>(i)] + 4;
                                   if (debug::enabled()) {
                                       // The batch-wide index keeps dump names distinct, since
                                       // each group numbers its items from zero.
                                       const std::string name = "ctc.log_probs.b" + std::to_string(first_index + i);
                                       const int64_t shape[2] = {n_rows, V};
                                       debug::dump_host_f32(name.c_str(), slice, n_rows * V, shape, 2,
                                                            "ctc.log_probs");
                                   }
                                   decode_and_populate(s, m, params, slice, n_rows, static_cast<int>(V), language,
                                                       n_samples[i]);
                                   return ORVEL_STATUS_OK;
                               });
}

} // namespace orvel::sensevoice
