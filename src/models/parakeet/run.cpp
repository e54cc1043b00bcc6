// Parakeet's offline run: features, one encoder graph through the session's
// scheduler, the head's greedy decoder on the host, and the transcript.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/model.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

namespace {

// Turns one recording into a transcript held by the session. After argument checks,
// run_one_shot_inner computes features, builds and allocates the encoder graph, fills its inputs,
// computes it and copies the output to host memory, where decode_and_populate searches it for
// tokens and fills the result. The order is fixed: an input has no storage until the graph is
// allocated, and the output must be copied out before the scheduler can be dropped. Buffers are
// kept in the session for reuse, so one session serves one run at a time.
constexpr size_t kComputeCtxBytes = 4194304;
// Features kept between runs for reuse: up to about five minutes of audio.
constexpr size_t kKeptMelFloats = size_t{1} << 22;
// The position table likewise (at 512 wide, about five minutes of audio too).
constexpr size_t kKeptPosFloats = size_t{1} << 22;
// A compute buffer kept for the next run while the decoder runs.
constexpr size_t kKeptComputeBytes = size_t{256} << 20;

using debug::dump_if;

// The tensor must already have storage for v.size() floats. The data is copied, so v may be
// changed or released afterwards.
void upload(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

} // namespace

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // A null model pointer also casts to null, so the check below covers a session without a model
    // as well as one of another family.
    auto* m = dynamic_cast<ParakeetModel*>(session->model);
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    orvel_run_params defaults;
    if (params == nullptr) {
        orvel_run_params_init(&defaults);
        params = &defaults;
    }
    // run_one_shot_inner does not clear the result itself, so this has to come first.
    session->clear_result();
    return run_one_shot_inner(*s, *m, samples, n_samples, *params);
}

orvel_status run_one_shot_inner(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n,
                                const orvel_run_params& params) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return ORVEL_STATUS_ABORTED;
    }
    debug::init();
    if (m.frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHParams& hp = m.hparams;

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_mel_frames = 0;
    const int32_t fst = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_mel_frames, 0);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: MelFrontend::compute failed (%s)",
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    s.mel_us = ggml_time_us() - t0;

    // The last run's graph lives in this context. It is made anew because both the graph and the
    // bytes it needs depend on the frame count.
    s.free_compute_ctx();
    s.compute_ctx = new_graph_ctx(encoder_ctx_bytes(hp, n_mel_frames, 1, kComputeCtxBytes));
    if (s.compute_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: the graph context could not be allocated (out of memory)");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }

    const int32_t kv_type = kv_cast_type_for(s.precision);
    // One item and no padding masks, since a single recording has no padded frames.
    EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.weights, hp, n_mel_frames, kv_type, m.backend_name.c_str(),
                                          nullptr, 1, false);
    if (eb.mel_in == nullptr || eb.out == nullptr || eb.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    // Sessions compute on backends of their own, made on first use from the
    // model's plan, so two sessions of one model never share a backend.
    const orvel_status bst = s.sched_backends.ensure(m.backends, "parakeet run");
    if (bst != ORVEL_STATUS_OK) return bst;
    ggml_backend_sched_t sched = s.sched_backends.sched(eb.graph_nodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: ggml_backend_sched_new failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // This gives the graph's tensors their memory, so the uploads below have to come after it.
    const orvel_status ast = alloc_compute_graph(sched, eb.graph, "parakeet run", audio_seconds(n, hp.sample_rate), "encoder");
    if (ast != ORVEL_STATUS_OK) return ast;

    // The features are mel-major [n_mels][frames], the graph input's layout.
    if (ggml_nelements(eb.mel_in) != static_cast<int64_t>(s.mel.size())) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: mel input holds %lld values but the features are %zu",
                static_cast<long long>(ggml_nelements(eb.mel_in)), s.mel.size());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    upload(eb.mel_in, s.mel);
    debug::dump_tensor("enc.mel.in", eb.mel_in, "encoder.mel");
    // The graph holds its own copy: a long file's features (some 3 MB a
    // minute) need not stay beside it while the encoder runs.
    if (s.mel.size() > kKeptMelFloats) std::vector<float>().swap(s.mel);

    // Only a graph with a prompt input needs a language. One that resolves to no id ends the run
    // here, before the encoder has cost anything.
    if (eb.prompt_one_hot_in != nullptr) {
        const int32_t id = resolve_prompt_id(hp, params.language);
        if (id < 0) {
            const bool has = params.language != nullptr;
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: language %s%s%s not in prompt dictionary", has ? "\"" : "",
                    has ? params.language : "<null>", has ? "\"" : "");
            return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // ne[0] bounds the prompt ids and ne[1] is the frame count. With P = 128, id 127 is the
        // last that fits.
        const int32_t P = static_cast<int32_t>(eb.prompt_one_hot_in->ne[0]);
        const int32_t T = static_cast<int32_t>(eb.prompt_one_hot_in->ne[1]);
        std::vector<float> one_hot;
        if (!fill_prompt_one_hot(one_hot, P, T, 1, {id})) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", id, P);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        upload(eb.prompt_one_hot_in, one_hot);
    }

    if (eb.pos_emb_in != nullptr) {
        // P counts table rows and ne[0] is their width. At 512 wide the kept limit of 4194304
        // floats is 8192 rows, or about 4096 frames at two rows a frame.
        const int64_t P = eb.pos_emb_in->ne[1];
        fill_pos_table(s.pos_table, s.inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P,
                       pos_table_centre(hp, P));
        upload(eb.pos_emb_in, s.pos_table);
        debug::dump_tensor("enc.pos_emb", eb.pos_emb_in, "encoder.pos_emb");
        // The graph holds its own copy: a long file's table (two rows a
        // frame, some 3 MB a minute at 512 wide) need not stay beside it.
        if (s.pos_table.size() > kKeptPosFloats) std::vector<float>().swap(s.pos_table);
    }

    configure_sched_n_threads(sched, s.n_threads);
    t0 = ggml_time_us();
    // The call returns once the backends have finished, so the time taken after it covers the
    // whole encoder and the output can be read.
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, eb.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)",
                static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    // decode_and_populate sets this only when the search succeeds; zero keeps an earlier run's
    // time from showing after a failure.
    s.decode_us = 0;

    // The taps hold values only after the compute, and are read before the scheduler that owns
    // their memory can be dropped.
    dump_encoder_taps(eb);
    dump_if("enc.final", eb.final, "encoder.final");
    dump_if("enc.prompted", eb.prompted, "encoder.prompted");

    s.enc_out = eb.out;
    // ggml lists the fastest dimension first: d values per frame, T frames, so frame t starts at
    // float t * d of the host copy.
    const int64_t d = eb.out->ne[0], T = eb.out->ne[1];
    if (d < 1 || T < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]",
                static_cast<int>(d), static_cast<int>(T));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_out_host.resize(static_cast<size_t>(d * T));
    ggml_backend_tensor_get(eb.out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));

    const bool prompted = eb.prompt_one_hot_in != nullptr;
    if (prompted && debug::enabled() && eb.final != nullptr) {
        // With a prompt, eb.final is the output before the prompt was applied and eb.out is what
        // the decoder reads. The first is dumped here under the plain name, the second later under
        // the prompted one. The dump's shape has the slowest dimension first, the reverse of
        // ggml's order.
        std::vector<float> fin(static_cast<size_t>(ggml_nelements(eb.final)));
        ggml_backend_tensor_get(eb.final, fin.data(), 0, fin.size() * sizeof(float));
        const int64_t shape[2] = {T, d};
        debug::dump_host_f32("dec.enc_out", fin.data(), static_cast<int64_t>(fin.size()), shape, 2, "decoder.enc_out");
    }

    // A long file's compute buffer (the encoder's activations) is given back
    // before the decoder runs on the host copy, so the two never add up.
    size_t buffer = 0;
    // Each backend holds its own part of the buffer, so the parts are added up before the
    // comparison. Exactly 256 MiB is still kept.
    for (ggml_backend_t b : s.sched_backends.backends()) buffer += ggml_backend_sched_get_buffer_size(sched, b);
    if (buffer > kKeptComputeBytes) {
        // The tensor's data goes with the scheduler, so the session must not keep pointing at it.
        s.enc_out = nullptr;
        s.sched_backends.drop_sched();
    }

    // Item -1 marks a run outside a batch and leaves the dump name without a suffix.
    return decode_and_populate(s, m, params, s.enc_out_host.data(), static_cast<int32_t>(T), static_cast<int32_t>(d),
                               -1, prompted ? "dec.enc_out_prompted" : nullptr);
}

// A null or empty name falls back to the plain one, and an item of 0 or more is appended:
// "dec.enc_out_prompted" with item 2 becomes "dec.enc_out_prompted.b2".
void dump_decoder_input(const float* enc, int32_t n_frames, int32_t d_model, int32_t item, const char* dump_name) {
    if (!debug::enabled()) return;
    const bool named = dump_name != nullptr && *dump_name != '\0';
    std::string name = named ? dump_name : "dec.enc_out";
    if (item >= 0) name += ".b" + std::to_string(item);
    const int64_t shape[2] = {n_frames, d_model};
    debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(n_frames) * d_model, shape, 2,
                         named ? "decoder.enc_out_prompted" : "decoder.enc_out");
}

// Picks the greedy search by head kind; enc holds n_frames rows of d_model floats. It touches no
// session and writes to the caller's vector, which lets the batch run call it from several threads
// with one output each.
orvel_status decode_tokens(const ParakeetModel& m, const float* enc, int32_t n_frames, int32_t d_model,
                           int32_t n_threads, std::vector<TdtToken>& decoded) {
    switch (m.host.head_kind) {
    case HEAD_TDT: return decode_tdt_greedy(m.host, enc, n_frames, d_model, n_threads, decoded);
    case HEAD_RNNT: return decode_rnnt_greedy(m.host, enc, n_frames, d_model, n_threads, decoded);
    case HEAD_CTC: return decode_ctc_greedy(m.host, enc, n_frames, d_model, n_threads, decoded);
    default:
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet run: unknown head kind %u", m.host.head_kind);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
}

orvel_status populate_decoded(ParakeetSession& s, const ParakeetModel& m, const orvel_run_params& params,
                              const std::vector<TdtToken>& decoded) {
    // A positive kind from the model sets the finest timestamps; zero or less falls back to token
    // level.
    const int32_t finest = m.caps.max_timestamp_kind > 0 ? m.caps.max_timestamp_kind : ORVEL_TIMESTAMPS_TOKEN;
    return populate_result(s, m.tok, decoded, encoder_frame_ms(m.hparams), finest, params);
}

// A failed search returns before decode_us and the result are written, so the caller gets only the
// status.
orvel_status decode_and_populate(ParakeetSession& s, const ParakeetModel& m, const orvel_run_params& params,
                                 const float* enc, int32_t n_frames, int32_t d_model, int32_t item,
                                 const char* dump_name) {
    dump_decoder_input(enc, n_frames, d_model, item, dump_name);
    std::vector<TdtToken> decoded;
    const int64_t t0 = ggml_time_us();
    const orvel_status st = decode_tokens(m, enc, n_frames, d_model, s.n_threads, decoded);
    if (st != ORVEL_STATUS_OK) return st;
    s.decode_us = ggml_time_us() - t0;
    return populate_decoded(s, m, params, decoded);
}

} // namespace orvel::parakeet
