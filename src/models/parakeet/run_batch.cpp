// Parakeet's batch run: features in parallel, one encoder graph per group of
// utterances of similar length over their zero-padded features (masks keep
// the padding out of every real frame), then every utterance's slice decoded
// on the host into its own result (transducer searches in lock-step).
#include "models/parakeet/run_batch.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/batch.h"
#include "layers/threads.h"
#include "models/parakeet/decoder.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/model.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

namespace {

// Transcribes several utterances in one call. run_batch computes features in parallel; if one
// utterance yields none, run_fallback takes them all one by one from the samples. Otherwise
// length_groups splits them, encode_group runs one graph per group, and each member's frames are
// copied into one array in batch order before the next group overwrites the session's host vector.
// Tokens are decoded from that array first, and the results are filled afterwards through the
// shared session. A failure while encoding ends the call, while a decode failure is kept as a
// status per utterance.
constexpr size_t kComputeCtxBytes = 4194304;

void upload(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Each utterance alone through the offline path; an utterance without audio
// gets status 1. The statuses live in the result sets; the call succeeds
// unless a run is aborted.
orvel_status run_fallback(ParakeetSession& s, const ParakeetModel& m, const float* const* samples,
                          const int32_t* n_samples, int32_t n, const orvel_run_params& params) {
    // One result set is appended per utterance, so the results keep the order of the inputs. An
    // abort ends the loop early and leaves fewer than n sets.
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            orvel_session::ResultSet empty;
            empty.status = ORVEL_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(empty));
            continue;
        }
        // The single-run path does not clear the result, so without this a failed utterance could
        // be captured with the text of the one before it.
        s.clear_result();
        const orvel_status st = run_one_shot_inner(s, m, samples[i], n_samples[i], params);
        s.batch_results.push_back(s.capture_result(st));
        // The callback need not say stop twice: nothing after an aborted run
        // is run.
        if (st == ORVEL_STATUS_ABORTED) return st;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Each stage works on the rounded count of the stage before. For 1000 frames and three stages the
// symmetric rule gives 500, 250, 125 and the causal one 501, 251, 126. Zero stages return the
// input, and a single frame stays one frame under both rules.
int32_t pre_encode_frames(const ParakeetHParams& hp, int32_t mel_frames, int32_t stages) {
    const bool causal = hp.att_context_style == ATT_CHUNKED_LIMITED;
    int32_t t = mel_frames;
    for (int32_t k = 0; k < stages; ++k) t = causal ? t / 2 + 1 : (t - 1) / 2 + 1;
    return t;
}

// With the symmetric rule, lengths 1000 and 900, stage 1 and T_s = 500, row 0 is 500 ones and row
// 1 is 450 ones followed by 50 zeros.
std::vector<float> stage_valid_mask(const ParakeetHParams& hp, const std::vector<int32_t>& mel_frames,
                                    int64_t T_s, int32_t stage) {
    std::vector<float> mask(mel_frames.size() * static_cast<size_t>(T_s), 0.0f);
    for (size_t b = 0; b < mel_frames.size(); ++b) {
        // Clamped to the row, since a larger count would write ones into the next utterance's row
        // or past the end.
        const int64_t keep = std::min<int64_t>(T_s, pre_encode_frames(hp, mel_frames[b], stage));
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * static_cast<size_t>(T_s)), keep, 1.0f);
    }
    return mask;
}

// For {1000, 400, 950, 900} the visiting order is 0, 2, 3, 1. Adding 950 compares 16000 with 17550
// and adding 900 compares 24000 with 25650, so both join; adding 400 compares 32000 with 29250 and
// opens a new group. The result is {0, 2, 3} and {1}. An empty input gives no groups.
std::vector<std::vector<int32_t>> length_groups(const std::vector<int32_t>& frames) {
    std::vector<int32_t> order(frames.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    // With lengths falling, a group's first member sets its padded length and later ones cannot
    // raise it, so longest stays fixed. The stable sort keeps equal lengths in input order.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return frames[static_cast<size_t>(a)] > frames[static_cast<size_t>(b)];
    });
    std::vector<std::vector<int32_t>> groups;
    int64_t longest = 0, real = 0;
    for (int32_t i : order) {
        const int64_t f = frames[static_cast<size_t>(i)];
        const int64_t count = groups.empty() ? 0 : static_cast<int64_t>(groups.back().size());
        // Padded frames may add at most an eighth to the group's real ones.
        if (groups.empty() || 8 * (count + 1) * longest > 9 * (real + f)) {
            groups.push_back({});
            longest = f;
            real = 0;
        }
        groups.back().push_back(i);
        real += f;
    }
    // After this the first index need not be the longest member, so encode_group looks for the
    // maximum itself. The order of the groups is unchanged, and the longest utterance stays in the
    // first.
    for (auto& g : groups) std::sort(g.begin(), g.end());
    return groups;
}

namespace {

// What one length group's encoder pass hands back: each member's frame
// count and its frames of the encoder output.
struct GroupOut {
    std::vector<int32_t> enc_frames;
    // Width and padded frame count of the output; each member occupies d * T floats, whatever its
    // own frame count.
    int64_t d = 0, T = 0;
    int64_t encode_us = 0;
    bool prompted = false;
    // the prompted output before the prompt network, kept for dumps only
    std::vector<float> final_host;
    int64_t final_d = 0, final_T = 0;
};

// One encoder graph over the group's utterances (zero-padded to the longest,
// masks only when the lengths differ); the output, [item][frame][d], lands in
// the session's host encoder-output vector.
orvel_status encode_group(ParakeetSession& s, const ParakeetModel& m, const orvel_run_params& params,
                          std::vector<std::vector<float>>& feats, const std::vector<int32_t>& frames, int32_t C,
                          GroupOut& go) {
    const ParakeetHParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(feats.size());
    const size_t nb = feats.size();
    const int32_t T_max = *std::max_element(frames.begin(), frames.end());
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != T_max; });
    const orvel_status pst = pack_pad_channel_major(s.mel, feats, frames, C, T_max);
    if (pst != ORVEL_STATUS_OK) return pst;

    s.free_compute_ctx();
    ggml_init_params ip{};
    ip.mem_size = encoder_ctx_bytes(hp, T_max, n, kComputeCtxBytes);
    ip.mem_buffer = nullptr;
    // The context holds only tensor and graph descriptions; the scheduler provides the memory for
    // their data.
    ip.no_alloc = true;
    s.compute_ctx = ggml_init(ip);
    if (s.compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: the graph context could not be allocated (out of memory)");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const int32_t kv_type = kv_cast_type_for(s.precision);
    EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.weights, hp, T_max, kv_type, m.backend_name.c_str(),
                                          nullptr, n, padded);
    if (eb.mel_in == nullptr || eb.out == nullptr || eb.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const orvel_status bst = s.sched_backends.ensure(m.backends, "parakeet run_batch");
    if (bst != ORVEL_STATUS_OK) return bst;
    ggml_backend_sched_t sched = s.sched_backends.sched(eb.graph_nodes);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The longest item's length names the audio.
    const orvel_status ast = alloc_compute_graph(
        sched, eb.graph, "parakeet run_batch",
        audio_seconds(static_cast<long long>(T_max) * std::max(hp.hop_length, 1), hp.sample_rate), "batched encoder");
    if (ast != ORVEL_STATUS_OK) return ast;

    if (ggml_nelements(eb.mel_in) != static_cast<int64_t>(s.mel.size())) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: mel input holds %lld values but the features are %zu",
                static_cast<long long>(ggml_nelements(eb.mel_in)), s.mel.size());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    upload(eb.mel_in, s.mel);

    const int64_t d = eb.out->ne[0], T = eb.out->ne[1];
    if (d < 1 || T < 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    go.enc_frames.assign(nb, static_cast<int32_t>(T));
    if (padded) {
        for (size_t b = 0; b < nb; ++b) {
            // Three stages lead to the encoder's frame rate: under the symmetric rule, lengths
            // 1000 and 900 become 125 and 113 frames. The clamp matters beyond the masks, as these
            // counts later bound the copy out of the output.
            go.enc_frames[b] = static_cast<int32_t>(std::min<int64_t>(T, pre_encode_frames(hp, frames[b], 3)));
        }
        // Both masks apply at the encoder's frame rate and take the final counts, while the
        // pre-encoder masks below take the count after their own stage.
        orvel_status mst = fill_keypad_mask(eb.attn_pad_mask_in, go.enc_frames, static_cast<int32_t>(T), n);
        if (mst == ORVEL_STATUS_OK) {
            mst = fill_valid_frame_mask(eb.conv_pad_mask_in, go.enc_frames, static_cast<int32_t>(T), n);
        }
        if (mst != ORVEL_STATUS_OK) return mst;
        for (int32_t stage = 1; stage <= 3; ++stage) {
            ggml_tensor* mt = eb.pre_encode_masks[stage - 1];
            if (mt == nullptr) continue;
            upload(mt, stage_valid_mask(hp, frames, mt->ne[1], stage));
        }
    }

    if (eb.pos_emb_in != nullptr) {
        const int64_t P = eb.pos_emb_in->ne[1];
        fill_pos_table(s.pos_table, s.inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P,
                       pos_table_centre(hp, P));
        upload(eb.pos_emb_in, s.pos_table);
    }

    if (eb.prompt_one_hot_in != nullptr) {
        // One language applies to the whole batch, so the same id is repeated for the n items. A
        // failure here ends the whole call, not just this group.
        const int32_t id = resolve_prompt_id(hp, params.language);
        if (id < 0) {
            const bool has = params.language != nullptr;
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary",
                    has ? "\"" : "", has ? params.language : "<null>", has ? "\"" : "");
            return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
        }
        const int32_t P = static_cast<int32_t>(eb.prompt_one_hot_in->ne[0]);
        const int32_t Tp = static_cast<int32_t>(eb.prompt_one_hot_in->ne[1]);
        std::vector<float> one_hot;
        if (!fill_prompt_one_hot(one_hot, P, Tp, n, std::vector<int32_t>(nb, id))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, P);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        upload(eb.prompt_one_hot_in, one_hot);
    }

    configure_sched_n_threads(sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, eb.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    go.encode_us = ggml_time_us() - t0;
    go.d = d;
    go.T = T;

    s.enc_out = eb.out;
    // The next group overwrites this vector, so the caller copies the frames out before encoding
    // again. Item b starts at float b * d * T.
    s.enc_out_host.resize(static_cast<size_t>(d * T) * nb);
    ggml_backend_tensor_get(eb.out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));

    go.prompted = eb.final != nullptr && eb.prompt_one_hot_in != nullptr;
    if (go.prompted && debug::enabled()) {
        go.final_host.resize(static_cast<size_t>(ggml_nelements(eb.final)));
        ggml_backend_tensor_get(eb.final, go.final_host.data(), 0, go.final_host.size() * sizeof(float));
        go.final_d = eb.final->ne[0];
        go.final_T = eb.final->ne[1];
    }
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status run_batch(orvel_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    auto* m = dynamic_cast<ParakeetModel*>(session->model);
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty() || m->frontend == nullptr) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    orvel_run_params defaults;
    if (params == nullptr) {
        orvel_run_params_init(&defaults);
        params = &defaults;
    }
    debug::init();
    const size_t nb = static_cast<size_t>(n);

    std::vector<std::vector<float>> feats(nb);
    std::vector<int32_t> frames(nb, 0), bands(nb, 0);
    int64_t t0 = ggml_time_us();
    // Each worker writes only the entries of its own index, so these vectors need no lock.
    const bool features_ok = parallel_for_all(n, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[k] == nullptr || n_samples[k] <= 0) return false;
        int32_t mels = 0, nf = 0;
        const int32_t st = m->frontend->compute(samples[k], static_cast<uint64_t>(n_samples[k]), feats[k], mels, nf, 0);
        if (st != ORVEL_STATUS_OK || nf < 1) return false;
        frames[k] = nf;
        bands[k] = mels;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // A single unusable utterance sends them all through the fallback, which gives each its own
    // status and computes the features again.
    if (!features_ok) return run_fallback(*s, *m, samples, n_samples, n, *params);

    const int32_t C = *std::max_element(bands.begin(), bands.end());

    // Utterances of similar length share a graph: one padded pass over
    // lengths far apart costs more than the passes it replaces.
    const std::vector<std::vector<int32_t>> groups = length_groups(frames);
    std::vector<int32_t> enc_frames(nb, 0);
    std::vector<float> enc_all; // [item][frame][d], stride d * T_all
    int64_t d = 0, T_all = 0, encode_us = 0;
    const char* dump_name = nullptr;
    for (const std::vector<int32_t>& members : groups) {
        std::vector<std::vector<float>> gfeats;
        std::vector<int32_t> gframes;
        // Features are moved, not copied, so they are not held twice. From here k counts within
        // the group and members[k] is the batch index.
        for (int32_t i : members) {
            gfeats.push_back(std::move(feats[static_cast<size_t>(i)]));
            gframes.push_back(frames[static_cast<size_t>(i)]);
        }
        GroupOut go;
        const orvel_status st = encode_group(*s, *m, *params, gfeats, gframes, C, go);
        if (st != ORVEL_STATUS_OK) return st;
        encode_us += go.encode_us;
        // encode_group refuses an output width below 1, so zero can only mean that no group has
        // been stored yet.
        if (d == 0) {
            // The first group holds the longest utterance.
            d = go.d;
            T_all = go.T;
            // Each utterance gets a slot of d * T_all floats, left zero after its real frames.
            // With d = 512 and T_all = 125 a slot is 64000 floats, and utterance 3 starts at
            // 192000.
            enc_all.assign(static_cast<size_t>(d * T_all) * nb, 0.0f);
        }
        // A different width or a longer output than the first group's would not fit the slots, so
        // it is refused before the copy.
        if (go.d != d || go.T > T_all) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        if (go.prompted) dump_name = "dec.enc_out_prompted";
        for (size_t k = 0; k < members.size(); ++k) {
            const size_t i = static_cast<size_t>(members[k]);
            enc_frames[i] = go.enc_frames[k];
            // The strides differ: items lie d * go.T apart in the group's output and d * T_all
            // apart in the slots. Only real frames are copied.
            std::copy_n(s->enc_out_host.data() + static_cast<int64_t>(k) * d * go.T,
                        static_cast<int64_t>(enc_frames[i]) * d, enc_all.data() + static_cast<int64_t>(i) * d * T_all);
            if (!go.final_host.empty() &&
                static_cast<int64_t>(go.final_host.size()) >= go.final_d * go.final_T * static_cast<int64_t>(k + 1)) {
                char name[48];
                std::snprintf(name, sizeof name, "dec.enc_out.b%zu", i);
                const int64_t shape[2] = {enc_frames[i], go.final_d};
                debug::dump_host_f32(name, go.final_host.data() + static_cast<int64_t>(k) * go.final_d * go.final_T,
                                     static_cast<int64_t>(enc_frames[i]) * go.final_d, shape, 2, "decoder.enc_out");
            }
        }
    }
    feats.clear();
    feats.shrink_to_fit();
    s->encode_us = encode_us;
    // The session now holds the frames in batch order. enc_host has to be taken after the swap,
    // since before it the session's vector is the last group's output.
    s->enc_out_host.swap(enc_all);

    // Transducer searches run in lock-step, one product per weight for all
    // utterances still searching (a lone search is a chain of matrix-vector
    // steps bound by reading the weights). CTC heads decode side by side.
    std::vector<std::vector<TdtToken>> decoded(nb);
    std::vector<orvel_status> dec_status(nb, ORVEL_STATUS_OK);
    std::vector<int64_t> dec_us(nb, 0);
    const float* enc_host = s->enc_out_host.data();
    if (m->host.head_kind == static_cast<uint32_t>(HEAD_CTC)) {
        // Threads are shared out between utterances: 8 threads and 3 utterances give 3 workers
        // with 2 threads each, 4 threads and 10 utterances give 4 workers with 1 each.
        const int32_t threads = default_n_threads(s->n_threads);
        const int32_t workers = std::max<int32_t>(1, std::min<int32_t>(threads, n));
        const int32_t per_utt = std::max<int32_t>(1, threads / workers);
        // True is returned even when a decode fails: the failure is kept in dec_status and the
        // other utterances are still decoded.
        parallel_for_all(n, workers, [&](int32_t i) {
            const size_t k = static_cast<size_t>(i);
            const int64_t t_dec = ggml_time_us();
            dec_status[k] = decode_tokens(*m, enc_host + static_cast<int64_t>(i) * d * T_all, enc_frames[k],
                                          static_cast<int32_t>(d), per_utt, decoded[k]);
            dec_us[k] = ggml_time_us() - t_dec;
            return true;
        });
    } else {
        const int64_t t_dec = ggml_time_us();
        const orvel_status st = decode_transducer_batch(m->host, enc_host, d * T_all, enc_frames,
                                                        static_cast<int32_t>(d), s->n_threads, decoded, dec_status);
        // A failure of the search as a whole replaces the status of each utterance; otherwise the
        // separate statuses stand.
        if (st != ORVEL_STATUS_OK) dec_status.assign(nb, st);
        // Lock-step searching yields no time per utterance, so the total is split evenly: 900000
        // us over 3 utterances is 300000 each.
        dec_us.assign(nb, (ggml_time_us() - t_dec) / n);
    }

    // The tokens are ready by now, so the callback runs no search: it dumps the input, then
    // returns a stored decode failure or sets the time and fills the result. Dumping first means a
    // failed utterance's input is written too.
    return decode_batch_slices(session, n, enc_host, d * T_all, encode_us, mel_us,
                               [&](int32_t i, const float* slice) {
                                   const size_t k = static_cast<size_t>(i);
                                   dump_decoder_input(slice, enc_frames[k], static_cast<int32_t>(d), i, dump_name);
                                   if (dec_status[k] != ORVEL_STATUS_OK) return dec_status[k];
                                   s->decode_us = dec_us[k];
                                   return populate_decoded(*s, *m, *params, decoded[k]);
                               });
}

} // namespace orvel::parakeet
