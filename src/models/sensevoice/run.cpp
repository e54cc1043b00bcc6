// SenseVoice's offline run: filterbank features, one encoder graph through
// the session's scheduler, greedy CTC decoding on the host.
#include <cstdint>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/sanm.h"
#include "layers/threads.h"
#include "models/sensevoice/encoder.h"
#include "models/sensevoice/model.h"
#include "models/sensevoice/run_batch.h"
#include "models/sensevoice/transcript.h"

namespace orvel::sensevoice {

namespace {

using debug::dump_if;

// Dumps the graph's kept tensors and must run after the compute, when they hold values. Most go
// out under fixed names. The middle and last blocks use the name stored in the tensor, which is
// why those are tested for null before the name is read.
void dump_intermediates(const EncoderGraph& g) {
    dump_if("frontend.fbank.lfr.cmvn.out", g.features, "frontend.lfr.cmvn");
    dump_if("enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid");
    dump_if("enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo");
    dump_if("enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm");
    dump_if("enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix");
    dump_if("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
    dump_if("enc.encoders0.0.out", g.encoders0_out, "encoder.encoders0.0");
    dump_if("enc.encoders.0.out", g.enc_first, "encoder.encoders.0");
    if (g.enc_mid != nullptr) dump_if(ggml_get_name(g.enc_mid), g.enc_mid, "encoder.encoders.mid");
    if (g.enc_last != nullptr) dump_if(ggml_get_name(g.enc_last), g.enc_last, "encoder.encoders.last");
    dump_if("enc.after_norm.out", g.after_norm, "encoder.after_norm");
    dump_if("enc.tp_encoders.0.out", g.tp_first, "encoder.tp_encoders.0");
    if (g.tp_mid != nullptr) dump_if(ggml_get_name(g.tp_mid), g.tp_mid, "encoder.tp_encoders.mid");
    if (g.tp_last != nullptr) dump_if(ggml_get_name(g.tp_last), g.tp_last, "encoder.tp_encoders.last");
    dump_if("enc.tp_norm.out", g.tp_norm, "encoder.tp_norm");
    dump_if("ctc.logits.raw", g.logits, "ctc.logits.raw");
    dump_if("ctc.log_probs", g.log_probs, "ctc.log_probs");
}

} // namespace

// Serves both the offline and the batch run. The graph must already be allocated, because the
// values are written into the tensors' buffers. One set of indices covers the whole graph, so all
// items of a batch share the same language and itn choice.
void upload_prefix_rows(const EncoderGraph& g, const SenseVoiceHParams& hp, const orvel_run_params* params) {
    const int32_t lid = resolve_lid_idx(hp, params != nullptr ? params->language : nullptr);
    // These two rows are the same for every run; they lie inside the 16-row embedding table, so
    // they need no range check.
    const int32_t event_emo[2] = {1, 2};
    // Only an explicit ON picks withitn; null params or another toggle value picks woitn.
    const int32_t textnorm = params != nullptr && params->itn == ORVEL_TOGGLE_ON ? hp.withitn : hp.woitn;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
}

// Takes one utterance from samples to decoded result, leaving features, log-probabilities, timings
// and text in the session. The buffers in the session are reused from run to run, so a session can
// serve only one run at a time.
orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The casts give null for a model or session of another family, so such handles are refused
    // before their members are touched.
    auto* m = dynamic_cast<SenseVoiceModel*>(session->model);
    auto* s = dynamic_cast<SenseVoiceSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty() || m->frontend == nullptr)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    // Polled before the old result is cleared, so an abort seen here leaves the previous text in
    // the session. This function does not poll again later.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    debug::init();
    s->clear_result();
    s->mel_us = s->encode_us = s->decode_us = 0;
    const SenseVoiceHParams& hp = m->hparams;

    const int32_t rate = m->frontend->params.sample_rate;
    // Widened to 64 bits before multiplying, since samples times 1000 passes the 32-bit range
    // after about 134 s at 16 kHz. 480,000 samples at 16 kHz give 30,000 ms and no warning;
    // 496,000 give 31,000 ms and a warning, but the run goes on.
    const int64_t ms = rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
    if (ms > k_max_audio_ms)
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                "degrade. Split long audio into <=%d s segments (e.g. with VAD). See orvel_capabilities.max_audio_ms.",
                static_cast<double>(ms) / 1000.0, 30, 30);

    int64_t t0 = ggml_time_us();
    // With a null scheduler the helper is used only for the thread count it returns.
    const int32_t T = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features,
                                           configure_sched_n_threads(nullptr, s->n_threads));
    s->mel_us = ggml_time_us() - t0;
    if (T <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xe2\x86\x92 T_lfr=0)",
                n_samples);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }

    // The previous run's graph lives in the old context, so pointers into that graph are invalid
    // from here on.
    s->free_compute_ctx();
    s->compute_ctx = new_graph_ctx(kComputeCtxBytes);
    if (s->compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: compute context allocation failed \xe2\x80\x94 out of memory. "
                                       "Split long audio into shorter segments (see orvel_capabilities.max_audio_ms).");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T, 1, false);
    // The builder reports failure only through null fields, so both must be checked before the
    // graph is used.
    if (g.log_probs == nullptr || g.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const orvel_status bst = s->sched_backends.ensure(m->backends, "sensevoice run");
    if (bst != ORVEL_STATUS_OK) return bst;
    // Created with the same node capacity as the graph, so any graph the builder can produce fits.
    ggml_backend_sched_t sched = s->sched_backends.sched(kEncoderGraphNodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: scheduler allocation failed \xe2\x80\x94 out of memory. Split "
                                       "long audio into shorter segments (see orvel_capabilities.max_audio_ms).");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    if (const orvel_status ast =
            alloc_compute_graph(sched, g.graph, "sensevoice run", audio_seconds(n_samples, rate), "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;

    // Inputs can be filled only after the allocation above; before it the tensors have no memory
    // to write to.
    ggml_backend_tensor_set(g.features, s->features.data(), 0, s->features.size() * sizeof(float));
    upload_prefix_rows(g, hp, params);
    // Found by name, so the text must stay equal to the name set in build_encoder_graph.
    ggml_tensor* pe = ggml_graph_get_tensor(g.graph, "pe.in");
    if (pe == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: pe.in not found in graph");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The table covers the four prefix rows as well as the frames, matching the [d_input, T + 4]
    // tensor.
    sanm::build_sinusoidal_pe(s->pe, hp.d_input, T + 4);
    ggml_backend_tensor_set(pe, s->pe.data(), 0, s->pe.size() * sizeof(float));
    debug::dump_tensor("frontend.in", g.features, "frontend.in");

    configure_sched_n_threads(sched, s->n_threads);
    t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->encode_us = ggml_time_us() - t0;
    dump_intermediates(g);

    const int32_t V = hp.vocab_size;
    // For 100 frames this holds 104 rows of V values. V comes from the tokenizer and must equal
    // the output width of the CTC head, or the rows would be read at wrong offsets.
    s->log_probs.resize(static_cast<size_t>(T + 4) * static_cast<size_t>(V));
    ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
    // The decoder receives all T + 4 rows, including the four that belong to the prefix.
    decode_and_populate(*s, *m, params, s->log_probs.data(), T + 4, V, params != nullptr ? params->language : nullptr,
                        n_samples);
    return ORVEL_STATUS_OK;
}

} // namespace orvel::sensevoice
