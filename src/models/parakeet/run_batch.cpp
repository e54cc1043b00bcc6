// Parakeet's batch run: features in parallel, one encoder graph over the
// zero-padded batch (masks keep the padding out of every real frame), then
// each utterance's slice decoded on the host into its own result.
#include "models/parakeet/run_batch.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/batch.h"
#include "layers/threads.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/model.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

namespace {

constexpr size_t kComputeCtxBytes = 4194304;

void upload(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Each utterance alone through the offline path; an utterance without audio
// gets status 1. The statuses live in the result sets; the call succeeds.
orvel_status run_fallback(ParakeetSession& s, const ParakeetModel& m, const float* const* samples,
                          const int32_t* n_samples, int32_t n, const orvel_run_params& params) {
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
        s.clear_result();
        const orvel_status st = run_one_shot_inner(s, m, samples[i], n_samples[i], params);
        s.batch_results.push_back(s.capture_result(st));
    }
    return ORVEL_STATUS_OK;
}

} // namespace

int32_t pre_encode_frames(const ParakeetHParams& hp, int32_t mel_frames, int32_t stages) {
    const bool causal = hp.att_context_style == ATT_CHUNKED_LIMITED;
    int32_t t = mel_frames;
    for (int32_t k = 0; k < stages; ++k) t = causal ? t / 2 + 1 : (t - 1) / 2 + 1;
    return t;
}

std::vector<float> stage_valid_mask(const ParakeetHParams& hp, const std::vector<int32_t>& mel_frames,
                                    int64_t T_s, int32_t stage) {
    std::vector<float> mask(mel_frames.size() * static_cast<size_t>(T_s), 0.0f);
    for (size_t b = 0; b < mel_frames.size(); ++b) {
        const int64_t keep = std::min<int64_t>(T_s, pre_encode_frames(hp, mel_frames[b], stage));
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * static_cast<size_t>(T_s)), keep, 1.0f);
    }
    return mask;
}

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
    const ParakeetHParams& hp = m->hparams;
    const size_t nb = static_cast<size_t>(n);

    std::vector<std::vector<float>> feats(nb);
    std::vector<int32_t> frames(nb, 0), bands(nb, 0);
    int64_t t0 = ggml_time_us();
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
    if (!features_ok) return run_fallback(*s, *m, samples, n_samples, n, *params);

    const int32_t T_max = *std::max_element(frames.begin(), frames.end());
    const int32_t C = *std::max_element(bands.begin(), bands.end());
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != T_max; });
    const orvel_status pst = pack_pad_channel_major(s->mel, feats, frames, C, T_max);
    if (pst != ORVEL_STATUS_OK) return pst;
    feats.clear();
    feats.shrink_to_fit();

    s->free_compute_ctx();
    ggml_init_params ip{};
    ip.mem_size = kComputeCtxBytes;
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    s->compute_ctx = ggml_init(ip);
    if (s->compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: ggml_init for compute_ctx failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t kv_type = kv_cast_type_for(s->precision);
    EncoderBuild eb = build_encoder_graph(s->compute_ctx, m->weights, hp, T_max, kv_type, m->backend_name.c_str(),
                                          nullptr, n, padded);
    if (eb.mel_in == nullptr || eb.out == nullptr || eb.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const orvel_status bst = s->sched_backends.ensure(m->backends, "parakeet run_batch");
    if (bst != ORVEL_STATUS_OK) return bst;
    ggml_backend_sched_t sched = s->sched_backends.sched(kEncoderGraphNodes);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, eb.graph)) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    if (ggml_nelements(eb.mel_in) != static_cast<int64_t>(s->mel.size())) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: mel input holds %lld values but the features are %zu",
                static_cast<long long>(ggml_nelements(eb.mel_in)), s->mel.size());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    upload(eb.mel_in, s->mel);

    const int64_t d = eb.out->ne[0], T = eb.out->ne[1];
    if (d < 1 || T < 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    std::vector<int32_t> enc_frames(nb, static_cast<int32_t>(T));
    if (padded) {
        for (size_t b = 0; b < nb; ++b) {
            enc_frames[b] = static_cast<int32_t>(std::min<int64_t>(T, pre_encode_frames(hp, frames[b], 3)));
        }
        orvel_status mst = fill_keypad_mask(eb.attn_pad_mask_in, enc_frames, static_cast<int32_t>(T), n);
        if (mst == ORVEL_STATUS_OK) {
            mst = fill_valid_frame_mask(eb.conv_pad_mask_in, enc_frames, static_cast<int32_t>(T), n);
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
        fill_pos_table(s->pos_table, s->inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P,
                       pos_table_centre(hp, P));
        upload(eb.pos_emb_in, s->pos_table);
    }

    if (eb.prompt_one_hot_in != nullptr) {
        const int32_t id = resolve_prompt_id(hp, params->language);
        if (id < 0) {
            const bool has = params->language != nullptr;
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary",
                    has ? "\"" : "", has ? params->language : "<null>", has ? "\"" : "");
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

    if (eb.chunked_mask_in != nullptr) {
        std::vector<float> mask;
        fill_chunked_mask(mask, eb.chunked_mask_in->ne[0], hp.att_context_left, hp.att_context_right);
        upload(eb.chunked_mask_in, mask);
    }

    configure_sched_n_threads(sched, s->n_threads);
    t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, eb.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - t0;
    s->encode_us = encode_us;

    s->enc_out = eb.out;
    s->enc_out_host.resize(static_cast<size_t>(d * T) * nb);
    ggml_backend_tensor_get(eb.out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));

    const bool prompted = eb.final != nullptr && eb.prompt_one_hot_in != nullptr;
    const char* dump_name = prompted ? "dec.enc_out_prompted" : nullptr;
    if (prompted && debug::enabled()) {
        std::vector<float> fin(static_cast<size_t>(ggml_nelements(eb.final)));
        ggml_backend_tensor_get(eb.final, fin.data(), 0, fin.size() * sizeof(float));
        const int64_t df = eb.final->ne[0], Tf = eb.final->ne[1];
        char name[48];
        for (size_t b = 0; b < nb && static_cast<int64_t>(fin.size()) >= df * Tf * static_cast<int64_t>(nb); ++b) {
            std::snprintf(name, sizeof name, "dec.enc_out.b%zu", b);
            const int64_t shape[2] = {enc_frames[b], df};
            debug::dump_host_f32(name, fin.data() + static_cast<int64_t>(b) * df * Tf,
                                 static_cast<int64_t>(enc_frames[b]) * df, shape, 2, "decoder.enc_out");
        }
    }

    return decode_batch_slices(session, n, s->enc_out_host.data(), d * T, encode_us, mel_us,
                               [&](int32_t i, const float* slice) {
                                   return decode_and_populate(*s, *m, *params, slice,
                                                              enc_frames[static_cast<size_t>(i)],
                                                              static_cast<int32_t>(d), i, dump_name);
                               });
}

} // namespace orvel::parakeet
