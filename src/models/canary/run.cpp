// Canary's offline run: features, the encoder once, the cross keys, one pass
// over the task prompt, then greedy decoding one token at a time.
#include "models/canary/run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/compute_alloc.h"
#include "core/backends.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/conformer.h"
#include "layers/threads.h"
#include "models/canary/decoder.h"
#include "models/canary/encoder.h"
#include "models/canary/prompt.h"

namespace orvel::canary {

namespace {

constexpr size_t kMiB = 1048576;
// Counts the token chosen by the prompt pass too, so at most 511 decoding steps follow it.
constexpr int32_t kMaxNewTokens = 512;

// Tests only; atomic so sessions on other threads read it safely.
std::atomic<int32_t> g_step_fault{0};

// One scheduler serves the encoder, cross and decoder graphs of a session in turn, so it is sized
// for the largest of them and never below kSchedGraphNodes.
size_t sched_nodes(const EncDecHParams& hp) {
    return std::max({kSchedGraphNodes, encoder_graph_nodes(hp), cross_kv_graph_nodes(hp, true),
                     decoder_graph_nodes(hp, true)});
}

// These helpers move a single value between the host and a tensor's first element. The tensor
// needs a buffer by then, so they are called only after its graph has been allocated.
void set_i32(ggml_tensor* t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }
void set_i64(ggml_tensor* t, int64_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }
int32_t get_i32(const ggml_tensor* t) {
    int32_t v = -1;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

// The scheduler's computation, with the test-only fault of one decoding step.
ggml_status compute_step(ggml_backend_sched_t sched, ggml_cgraph* g, int32_t step) {
    // Steps are numbered from 1 for the first one after the prompt pass: a fault of 3 fails the
    // third step, and 0 switches the fault off.
    const int32_t fault = g_step_fault.load(std::memory_order_relaxed);
    if (fault > 0 && step == fault) return GGML_STATUS_FAILED;
    return ggml_backend_sched_graph_compute(sched, g);
}

// Makes sure the session has its own backends, then returns their scheduler; null when ensure()
// fails. encode() comes through here before run_offline() needs sched_backends.primary() for the
// cache.
ggml_backend_sched_t session_sched(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp, const char* tag) {
    if (s.sched_backends.ensure(m.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    return s.sched_backends.sched(sched_nodes(hp));
}

// The encoder over mel-major features into out as T_enc rows; `tag`
// prefixes messages. The offline run dumps the taps (when dumping) and keeps
// the position table in the session.
orvel_status encode(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp, const std::vector<float>& mel,
                    int32_t n_frames, std::vector<float>& out, int32_t& T_enc, int64_t& encode_us,
                    const RunStyle& style, bool offline) {
    const bool dump = offline && debug::enabled();
    const bool keep_tables = offline;
    const char* tag = offline ? style.run_tag : style.encode_tag;
    // The context is sized for the usual graph; the extra nodes that an input of n_frames needs
    // are priced apart and added as bytes.
    const size_t nodes = encoder_graph_nodes(hp, n_frames);
    if (!new_compute_ctx(s, 8, encoder_graph_nodes(hp),
                         conformer::row_block_ctx_bytes(static_cast<int64_t>(nodes - encoder_graph_nodes(hp))))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag,
                offline ? style.encoder_ctx_oom : style.batch_encode_ctx_oom);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, kv_cast_type_for(s.precision),
                                                s.enc_flash, m.backend_name.c_str(), *style.graphs);
    if (eg.mel_in == nullptr || eg.out == nullptr || eg.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The upload below copies mel.size() floats, so a mismatch has to stop here or the write would
    // not fit the tensor.
    if (ggml_nelements(eg.mel_in) != static_cast<int64_t>(mel.size())) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: encoder input holds %lld values but the features are %zu", tag,
                static_cast<long long>(ggml_nelements(eg.mel_in)), mel.size());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_t sched = session_sched(s, m, hp, tag);
    // A long input's graph may outgrow the session's usual size.
    const size_t graph_nodes = static_cast<size_t>(ggml_graph_size(eg.graph));
    if (sched != nullptr && graph_nodes > sched_nodes(hp)) sched = s.sched_backends.sched(graph_nodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (dump) {
        // Marking comes before allocation, because the allocator decides then which intermediate
        // results later nodes may overwrite. Taps that this graph lacks are null.
        for (ggml_tensor* t : {eg.pre_encode_out, eg.block0_out, eg.mid_out, eg.last_out, eg.native, eg.final})
            if (t != nullptr) debug::mark_tensor_for_dump(t);
    }
    // Inputs can be written only once this has given them memory. The third argument turns frames
    // back into samples: 3000 frames at a hop of 160 are 480000 samples.
    if (const orvel_status ast = alloc_compute_graph(
            sched, eg.graph, tag,
            audio_seconds(static_cast<long long>(n_frames) * std::max(hp.hop_length, 1), hp.sample_rate), "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    if (dump) debug::dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
    if (eg.pos_emb_in != nullptr) {
        // The offline run keeps its table in the session; the batch run's
        // stay local.
        std::vector<float> table, inv_freq;
        // A relative table for T frames has 2T - 1 rows, so (ne[1] + 1) / 2 recovers T: 249 rows
        // give 125.
        fill_pos_table(table, inv_freq, static_cast<int32_t>(eg.pos_emb_in->ne[0]),
                       static_cast<int32_t>((eg.pos_emb_in->ne[1] + 1) / 2));
        if (static_cast<int64_t>(table.size()) != ggml_nelements(eg.pos_emb_in)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: position table does not match the encoder", tag);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(eg.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
        if (dump) debug::dump_tensor("enc.pos_emb", eg.pos_emb_in, "encoder.pos_emb");
        if (keep_tables) {
            s.pos_table = std::move(table);
            s.inv_freq = std::move(inv_freq);
        }
    }
    configure_sched_n_threads(sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, eg.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s (%d)", tag, style.encoder_compute, static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Added, not assigned, so a caller encoding several inputs can collect one total;
    // run_offline() zeroes its counter first.
    encode_us += ggml_time_us() - t0;
    if (dump && style.dump_encoder != nullptr) style.dump_encoder(eg, hp);
    // Valid only until the next new_compute_ctx(), which frees the context it lies in. The decoder
    // therefore works from the host copy made below.
    s.enc_out = eg.out;
    const int64_t d = eg.out->ne[0], T = eg.out->ne[1];
    if (d < 1 || T < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: encoder output has degenerate shape [%d, %d]", tag, static_cast<int>(d),
                static_cast<int>(T));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Stored frame after frame: d 1024 and T 125 give 128000 floats. The copy has to be made
    // before the scheduler takes the next graph, which may reuse this memory.
    out.resize(static_cast<size_t>(d * T));
    ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
    T_enc = static_cast<int32_t>(T);
    return ORVEL_STATUS_OK;
}

// The decoder context of a session: its n_ctx when it asks for less than the
// position table, else the whole table.
int32_t decoder_context(const EncDecSession& s, const EncDecHParams& hp) {
    // With a table of 1024, a request for 400 gives 400, while 0 or 2000 gives 1024; a model
    // without a table size also counts as 1024.
    const int32_t cap = hp.max_position > 0 ? hp.max_position : 1024;
    return s.n_ctx >= 1 && s.n_ctx < cap ? s.n_ctx : cap;
}

// Publishes the decoded tokens as the session's one segment.
void finish(EncDecSession& s, const EncDecModel& m, bool keep_special, const std::vector<int32_t>& tokens,
            int64_t decode_t0) {
    // The time is stored even when nothing was decoded. An empty token list leaves has_result and
    // the segments as they are.
    s.decode_us = ggml_time_us() - decode_t0;
    if (tokens.empty()) return;
    s.text = tokens_to_text(m, tokens, keep_special);
    orvel_session::SegmentEntry seg;
    seg.text = s.text;
    s.segments.assign(1, seg);
    s.timestamp_kind = 0;
    s.has_result = true;
}

} // namespace

// Asks the caller's callback whether to stop and records a yes in s.aborted. run_offline() polls
// at its start and before each decoding step, so an abort raised while the encoder runs is seen no
// earlier than the first step.
bool poll_abort(orvel_session& s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return true;
    }
    return false;
}

// Replaces the session's graph context, so tensors of the previous graph must not be used after
// the call. The size is the larger of a floor in MiB and what `nodes` needs, plus extra_bytes; a
// floor of 4 is 4194304 bytes. False means the context is null.
bool new_compute_ctx(EncDecSession& s, size_t mib, size_t nodes, size_t extra_bytes) {
    s.free_compute_ctx();
    s.compute_ctx = new_graph_ctx(std::max(mib * kMiB, graph_ctx_bytes(nodes)) + extra_bytes);
    return s.compute_ctx != nullptr;
}

namespace testing {
// Process-wide: it reaches the decoding steps of every session until it is set back to 0.
void set_decode_step_fault(int32_t k) { g_step_fault.store(k, std::memory_order_relaxed); }
} // namespace testing

std::string tokens_to_text(const EncDecModel& m, const std::vector<int32_t>& ids, bool keep_special) {
    std::vector<int32_t> kept;
    kept.reserve(ids.size());
    for (int32_t id : ids)
        if (keep_special || !m.tok.is_control(id)) kept.push_back(id);
    std::string text = m.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    // Decoded text can begin with the space that precedes its first word; one such space is
    // dropped, so " Hello" becomes "Hello".
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return text;
}

// Resolves the parameters into ids and picks the layout by hp.prompt_format. Null params mean
// English transcription with punctuation. A null `log` silences the messages but not the status,
// and `prompt` is empty after a failure.
orvel_status make_run_prompt(const CanaryModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                             const char* log) {
    const CanaryHParams& hp = m.hparams;
    prompt.clear();
    const char* src = params != nullptr && params->language != nullptr ? params->language : "en";
    const bool translating = params != nullptr && params->task == ORVEL_TASK_TRANSLATION;
    const char* task = translating ? "translate" : "asr";
    // A target language is looked at only for translation; otherwise the target is the source,
    // which makes both ids equal.
    const char* tgt = translating && params->target_language != nullptr ? params->target_language : src;
    const int32_t src_id = find_language_id(hp, src);
    const int32_t tgt_id = find_language_id(hp, tgt);
    if (src_id < 0) {
        if (log != nullptr)
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: source language '%s' has no token id (model supports %zu langs)", log,
                    src, hp.lang_codes.size());
        return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (tgt_id < 0) {
        if (log != nullptr)
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: target language '%s' has no token id (model supports %zu langs)", log,
                    tgt, hp.lang_codes.size());
        return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (translating && !translation_pair_allowed(hp, src, tgt)) {
        if (log != nullptr)
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: translation pair '%s>%s' is not advertised", log, src, tgt);
        return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const bool pnc = params == nullptr || params->pnc != ORVEL_TOGGLE_OFF;
    if (hp.prompt_format == "canary2") {
        prompt = build_prompt_canary2(m, hp, src_id, tgt_id, pnc);
    } else if (hp.prompt_format == "canary") {
        // Checked ahead of the builder, which would return an empty prompt and so end in the
        // general INVALID_ARGUMENT below. The canary2 layout has no task token and needs no such
        // check.
        if ((translating || src_id != tgt_id) && hp.translate < 0) {
            if (log != nullptr)
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: the model has no translate token and cannot translate", log);
            return ORVEL_STATUS_UNSUPPORTED_TASK;
        }
        prompt = build_prompt_canary(hp, src_id, tgt_id, task, pnc);
    }
    // An unknown prompt_format also lands here, since neither branch filled the vector.
    if (prompt.empty()) {
        if (log != nullptr)
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to build prompt for format='%s'", log, hp.prompt_format.c_str());
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    return ORVEL_STATUS_OK;
}

namespace {

void dump_canary_encoder(const EncoderGraph& eg, const EncDecHParams& hp) {
    char name[64];
    debug::dump_tensor("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
    // The dump names carry the block index: 17 layers give blocks 0, 8 and 16.
    const int32_t taps[3] = {0, hp.enc_n_layers / 2, hp.enc_n_layers - 1};
    const ggml_tensor* outs[3] = {eg.block0_out, eg.mid_out, eg.last_out};
    for (int i = 0; i < 3; ++i) {
        if (outs[i] == nullptr) continue;
        std::snprintf(name, sizeof name, "enc.block.%d.out", taps[i]);
        debug::dump_tensor(name, outs[i], "encoder.block");
    }
    if (eg.native != nullptr) debug::dump_tensor("enc.native", eg.native, "encoder.native");
    if (eg.final != nullptr) debug::dump_tensor("enc.final", eg.final, "encoder.final");
}

void dump_canary_decoder(const DecoderGraph& dg, const EncDecHParams&) {
    char name[64];
    if (dg.embed_norm != nullptr) debug::dump_tensor("dec.embed_norm", dg.embed_norm, "decoder.embed");
    for (int32_t l = 0; l < kMaxDumpLayers; ++l) {
        const ggml_tensor* taps[3] = {dg.self_attn_out[l], dg.cross_attn_out[l], dg.ffn_out[l]};
        const char* what[3] = {"self_attn", "cross_attn", "ffn"};
        for (int i = 0; i < 3; ++i) {
            // Null marks a tap that this graph did not fill.
            if (taps[i] == nullptr) continue;
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, what[i]);
            debug::dump_tensor(name, taps[i], "decoder.layer");
        }
    }
    if (dg.logits_raw != nullptr) debug::dump_tensor("dec.logits_raw", dg.logits_raw, "decoder.logits");
    debug::dump_tensor("dec.logits", dg.logits, "decoder.logits");
}

orvel_status canary_prompt(const EncDecModel& m, const orvel_run_params* params, std::vector<int32_t>& prompt,
                           const char* log) {
    // Requires a CanaryModel: run() proves the type by dynamic_cast before it passes kCanaryRun
    // on, and another caller has to ensure the same.
    return make_run_prompt(static_cast<const CanaryModel&>(m), params, prompt, log);
}

} // namespace

// Filled by position, so the order has to follow RunStyle exactly; neighbouring messages are plain
// strings, and a swapped pair would still compile. run_offline() and encode() take their wording,
// prompt builder and dump hooks from here.
const RunStyle kCanaryRun = {
    "canary run",
    "canary run_batch",
    "canary encode_one_to_host",
    &kCanaryGraphs,
    "",
    "model has no MelFrontend",
    "compute context allocation failed",
    "compute context allocation failed",
    "encoder compute failed",
    "cross-KV compute context allocation failed",
    "cross-KV graph allocation failed",
    "decoder-prompt compute context allocation failed",
    "decoder-prompt graph allocation failed",
    "step compute context allocation failed",
    true,
    false,
    false,
    &canary_prompt,
    &dump_canary_encoder,
    &dump_canary_decoder,
};

orvel_status encode_to_host(EncDecSession& s, const EncDecModel& m, const EncDecHParams& hp,
                            const std::vector<float>& mel, int32_t n_mel_frames, std::vector<float>& out,
                            int32_t& T_enc, int64_t& encode_us, const RunStyle& style) {
    // Callers find 0 frames after a failure, as encode() sets T_enc only on success. Passing false
    // for `offline` turns the dumps off and keeps the position table out of the session.
    T_enc = 0;
    if (n_mel_frames <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    return encode(s, m, hp, mel, n_mel_frames, out, T_enc, encode_us, style, false);
}

orvel_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel,
                                int32_t n_mel_frames, std::vector<float>& out, int32_t& T_enc, int64_t& encode_us) {
    return encode_to_host(s, m, m.hparams, mel, n_mel_frames, out, T_enc, encode_us, kCanaryRun);
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Either cast gives null for an object of another family, and a null session->model fails the
    // same way.
    auto* m = dynamic_cast<CanaryModel*>(session->model);
    auto* sp = dynamic_cast<CanarySession*>(session);
    if (m == nullptr || sp == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    return run_offline(*sp, *m, m->hparams, samples, n_samples, params, kCanaryRun);
}

// Takes one utterance through features, encoder, prompt, cache, cross keys and values, prompt
// pass, and then one of two decoding loops. Each graph replaces the compute context of the one
// before, so results travel through s.mel, s.enc_out_host and s.kv. Failures up to and including
// the prompt pass return at once; after it they go into `fail`, so that finish() can publish the
// tokens already decoded.
orvel_status run_offline(EncDecSession& s, const EncDecModel& m_ref, const EncDecHParams& hp, const float* samples,
                         int n_samples, const orvel_run_params* params_in, const RunStyle& style) {
    if (samples == nullptr || n_samples < 1 || m_ref.backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    const EncDecModel* m = &m_ref;
    const char* tag = style.run_tag;
    const GraphStyle& gs = *style.graphs;
    orvel_run_params defaults;
    orvel_run_params_init(&defaults);
    const orvel_run_params& params = params_in != nullptr ? *params_in : defaults;

    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    debug::init();
    const bool dumping = debug::enabled();
    if (m->frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", tag, style.no_frontend);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, n_mels, n_frames, 0);
    if (fst != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: MelFrontend::compute failed (%s)", tag,
                orvel_status_string(static_cast<orvel_status>(fst)));
        return static_cast<orvel_status>(fst);
    }
    s.mel_us = ggml_time_us() - t0;

    const int32_t t_pred = canary_predict_t_enc(n_frames, hp.subsampling_factor);
    // Refused before the encoder runs. With a limit of 5000 and subsampling by 8, 40000 frames
    // predict 5000 and pass, while 40001 predict 5001 and fail; a limit below 1 switches the test
    // off.
    if (hp.pos_emb_max_len >= 1 && t_pred > hp.pos_emb_max_len) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: input too long \xe2\x80\x94 %d encoder frames exceed the %d the model supports "
                "(~%.0f s max). See orvel_capabilities.max_audio_ms.",
                tag, t_pred, hp.pos_emb_max_len, static_cast<double>(m->caps.max_audio_ms) / 1000.0);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }

    s.encode_us = 0;
    int32_t T_enc = 0;
    orvel_status st = encode(s, *m, hp, s.mel, n_frames, s.enc_out_host, T_enc, s.encode_us, style, true);
    if (st != ORVEL_STATUS_OK) return st;

    std::vector<int32_t> prompt;
    st = style.prompt(*m, &params, prompt, tag);
    if (st != ORVEL_STATUS_OK) return st;
    const int32_t P = static_cast<int32_t>(prompt.size());

    const int32_t n_ctx = decoder_context(s, hp);
    // The prompt pass writes P rows of every layer's cache.
    if (n_ctx < P) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: the decoder context of %d positions cannot hold the %d-token prompt; raise "
                "orvel_session_params.n_ctx.",
                tag, n_ctx, P);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    CanaryKvCache& kv = s.kv;
    // A batch run's cache has other rows; only a single-utterance cache of
    // this length and context is reused.
    if (kv.allocated() && kv.T_enc == T_enc && kv.n_batch == 1 && kv.n_ctx == n_ctx) {
        kv.filled = 0;
        kv.filled_copy = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        // primary() can be asked for here because encode() has already passed through
        // session_sched().
        if (!kv_cache_init_tagged(kv, s.sched_backends.primary(), n_ctx, T_enc, hp.dec_d_model, hp.dec_n_layers, 1,
                                  kv_type_for(s.precision), gs.tag, style.kv_type_note)) {
            if (style.kv_sizes_in_messages) {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "%s: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) "
                        "\xe2\x80\x94 out of memory. Lower orvel_session_params.n_ctx or shorten the audio.",
                        tag, n_ctx, T_enc, hp.dec_d_model, hp.dec_n_layers);
            } else {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "%s: KV cache allocation failed \xe2\x80\x94 out of memory. Lower "
                        "orvel_session_params.n_ctx or shorten the audio.",
                        tag);
            }
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }

    // decode_us runs from here, so it covers the cross keys and the prompt pass as well as the
    // steps.
    const int64_t dec_t0 = ggml_time_us();
    // Asked for again at the usual size, since encode() may have asked for a larger one for a long
    // input.
    ggml_backend_sched_t sched = session_sched(s, *m, hp, tag);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    // Cross keys and values of every layer.
    if (!new_compute_ctx(s, 4, cross_kv_graph_nodes(hp, false))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.cross_ctx_oom);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        const CrossKvGraph cg = build_cross_kv_graph(s.compute_ctx, m->weights, hp, kv, T_enc, gs);
        if (cg.graph == nullptr || cg.enc_in == nullptr ||
            ggml_nelements(cg.enc_in) != static_cast<int64_t>(s.enc_out_host.size())) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: build_cross_kv_graph failed", tag);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // A reset has to precede each new graph: it drops the previous graph's assignments, which
        // the scheduler would otherwise still hold.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, cg.graph)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.cross_alloc_oom);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(cg.enc_in, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
        configure_sched_n_threads(sched, s.n_threads);
        const ggml_status cst = ggml_backend_sched_graph_compute(sched, cg.graph);
        if (cst != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: cross_kv compute failed (%d)", tag, static_cast<int>(cst));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // Set only after the compute, when the cross tensors really hold this utterance.
        kv.cross_ready = true;
    }

    // The prompt in one pass.
    int32_t first = -1;
    if (!new_compute_ctx(s, 4, decoder_graph_nodes(hp, false))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.prompt_ctx_oom);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    {
        // P tokens starting at position 0. With dumping on, the first token is picked on the host
        // from the logits, not from the graph's argmax.
        const DecoderGraph dg =
            build_decoder_graph_kv(s.compute_ctx, m->weights, hp, kv, P, 0, T_enc, !dumping, s.dec_flash, gs);
        if (dg.logits == nullptr || dg.graph == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: build_decoder_graph_kv (prompt) failed", tag);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (dumping) {
            debug::mark_tensor_for_dump(dg.logits);
            for (ggml_tensor* t : {dg.embed_norm, dg.logits_raw})
                if (t != nullptr) debug::mark_tensor_for_dump(t);
            for (int32_t l = 0; l < kMaxDumpLayers; ++l)
                for (ggml_tensor* t : {dg.self_attn_out[l], dg.cross_attn_out[l], dg.ffn_out[l], dg.block_out[l]})
                    if (t != nullptr) debug::mark_tensor_for_dump(t);
        }
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, dg.graph)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.prompt_alloc_oom);
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        std::vector<int32_t> pos(static_cast<size_t>(P));
        // Positions and cache rows coincide: the prompt takes 0 to P - 1, and the first decoding
        // step takes P.
        for (int32_t i = 0; i < P; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_tensor* cm = P >= 2 ? ggml_get_tensor(s.compute_ctx, "dec.causal_mask") : nullptr;
        if (cm != nullptr && cm->type == GGML_TYPE_F32 && ggml_nelements(cm) == static_cast<int64_t>(P) * P) {
            std::vector<float> mask(static_cast<size_t>(P) * P);
            // Row i may look at columns up to i. For P = 3, row 1 is 0, 0, -1e9; added to the
            // scores before the softmax, -1e9 leaves the later token practically no weight.
            for (int32_t i = 0; i < P; ++i)
                for (int32_t j = 0; j < P; ++j) mask[static_cast<size_t>(i) * P + j] = j <= i ? 0.0f : -1e9f;
            ggml_backend_tensor_set(cm, mask.data(), 0, mask.size() * sizeof(float));
        }
        configure_sched_n_threads(sched, s.n_threads);
        const ggml_status cst = ggml_backend_sched_graph_compute(sched, dg.graph);
        if (cst != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: decoder prompt compute failed (%d)", tag, static_cast<int>(cst));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (dumping && style.dump_decoder != nullptr) style.dump_decoder(dg, hp);
        kv.filled = P;
        kv.filled_copy = P;
        // Comes before truncated() and finish() write the new outcome, which a later clearing
        // would wipe.
        s.clear_result();
        if (dg.argmax != nullptr && !dumping) {
            first = get_i32(dg.argmax);
        } else {
            // The last row of the logits (or log-probabilities: the same
            // order); of equal maxima the last wins, as on the device. The
            // row is as wide as the head, which a tied head may pad beyond
            // the tokenizer.
            const int64_t V = dg.logits->ne[0];
            std::vector<float> row(static_cast<size_t>(V));
            // Skips the first P - 1 rows: P 9 and a width of 5248 start the read at 8 * 5248 * 4 =
            // 167936 bytes.
            ggml_backend_tensor_get(dg.logits, row.data(), static_cast<size_t>(P - 1) * row.size() * sizeof(float),
                                    row.size() * sizeof(float));
            first = argmax_last(row.data(), V);
        }
    }

    // Each token fed back takes one cache row. With n_ctx 1024 and P 9 the cap of 512 decides;
    // with n_ctx 100 the 91 free rows do. A budget below 2 skips both loops, since the first token
    // already exists.
    const int32_t budget = std::min(kv.n_ctx - P, kMaxNewTokens);
    const int32_t eos = hp.eos;
    std::vector<int32_t> tokens;
    // The end token stops decoding but is never stored in tokens.
    if (first != eos) tokens.push_back(first);
    int32_t last = first;
    orvel_status fail = ORVEL_STATUS_OK;
    const BackendKind kind = family_backend_kind(m->backends);
    // These kinds get a fresh graph for each token, built for its own n_past. The others run one
    // graph of fixed length and hide the unused rows with a mask.
    const bool per_token = kind == BackendKind::Unknown || kind == BackendKind::Cpu || kind == BackendKind::Accel;
    // Once per run: the flag and the warning that the output was cut off.
    bool warned = false;
    const auto truncated = [&] {
        s.truncated = true;
        if (warned) return;
        warned = true;
        if (style.terse_decode_end) {
            log_msg(ORVEL_LOG_LEVEL_WARN,
                    "%s: output truncated at %d tokens \xe2\x80\x94 decode reached the context/budget before "
                    "end-of-stream; transcript may be incomplete.",
                    tag, static_cast<int>(tokens.size()));
        } else {
            log_msg(ORVEL_LOG_LEVEL_WARN,
                    "%s: output truncated at %d tokens \xe2\x80\x94 decode reached the generation budget / decoder "
                    "context (%d) before end-of-stream; the transcript may be incomplete.",
                    tag, static_cast<int>(tokens.size()), kv.n_ctx);
        }
    };
    // Logs and sets `fail` only; the loop that calls it has to break by itself.
    const auto step_failed = [&](int32_t step, ggml_status cst, int32_t n_past) {
        if (style.terse_decode_end) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step compute failed (%d, n_past=%d)", tag, static_cast<int>(cst),
                    n_past);
        } else {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: decoder step %d: compute failed", tag, step);
        }
        fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
    };

    if (per_token) {
        // The largest one-token graph sets the scheduler's buffers aside once.
        if (new_compute_ctx(s, 4, decoder_graph_nodes(hp, false))) {
            const DecoderGraph rg = build_decoder_graph_kv(s.compute_ctx, m->weights, hp, kv, 1, kv.n_ctx - 1, T_enc,
                                                           true, s.dec_flash, gs);
            if (rg.graph != nullptr) ggml_backend_sched_reserve(sched, rg.graph);
        }
        // i numbers the token being produced, the prompt pass having made number 1, so the step is
        // i - 1. Decoding stops at eos or once budget tokens exist.
        for (int32_t i = 2; budget >= 2 && last != eos; ++i) {
            if (poll_abort(s)) {
                fail = ORVEL_STATUS_ABORTED;
                break;
            }
            // The row and position of the token fed in: with P 9, i = 2 gives 9 and i = 3 gives
            // 10.
            const int32_t n_past = P + i - 2;
            if (n_past >= kv.n_ctx) {
                if (style.terse_decode_end) {
                    truncated();
                } else {
                    log_msg(ORVEL_LOG_LEVEL_WARN, "%s: KV cache full at n_past=%d", tag, n_past);
                }
                break;
            }
            // The graph is built for one n_past, so each step drops the old one and builds its
            // own.
            if (!new_compute_ctx(s, 4, decoder_graph_nodes(hp, false))) {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "%s: decoder step %d: compute context allocation failed \xe2\x80\x94 out of memory.", tag,
                        i - 1);
                fail = ORVEL_STATUS_OUT_OF_MEMORY;
                break;
            }
            const DecoderGraph g =
                build_decoder_graph_kv(s.compute_ctx, m->weights, hp, kv, 1, n_past, T_enc, true, s.dec_flash, gs);
            if (g.graph == nullptr || g.argmax == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: decoder step %d: graph build failed", tag, i - 1);
                fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
                break;
            }
            ggml_backend_sched_reset(sched);
            if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "%s: decoder step %d: graph allocation failed \xe2\x80\x94 out of memory.", tag, i - 1);
                fail = ORVEL_STATUS_OUT_OF_MEMORY;
                break;
            }
            set_i32(g.token_ids, last);
            set_i32(g.pos_ids, n_past);
            const ggml_status cst = compute_step(sched, g.graph, i - 1);
            if (cst != GGML_STATUS_SUCCESS) {
                step_failed(i - 1, cst, n_past);
                break;
            }
            // Advanced only after success, so a failed step's row is not counted as filled.
            kv.filled = n_past + 1;
            kv.filled_copy = n_past + 1;
            last = get_i32(g.argmax);
            if (last == eos) break;
            tokens.push_back(last);
            if (i >= budget) break;
        }
    } else if (budget >= 2 && last != eos) {
        // The first of 1024, 2048, 4096 and so on that holds P + budget, cut to the context: P 600
        // with budget 512 needs 1112 and gets 2048 if n_ctx allows. The cut still leaves enough
        // rows, since budget is at most n_ctx - P.
        int32_t n_kv = 1024;
        while (n_kv < P + budget) n_kv *= 2;
        n_kv = std::min(n_kv, kv.n_ctx);
        StepGraph sg;
        if (!new_compute_ctx(s, 8, decoder_graph_nodes(hp, false))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s \xe2\x80\x94 out of memory.", tag, style.step_ctx_oom);
            fail = ORVEL_STATUS_OUT_OF_MEMORY;
        } else {
            // Built and allocated once for all steps, so what changes from step to step (token,
            // row, position, mask) has to arrive as input. Failures set `fail` instead of
            // returning, which lets the first token still reach finish().
            sg = build_step_graph(s.compute_ctx, m->weights, hp, kv, n_kv, T_enc, s.dec_flash, gs);
            if (sg.graph == nullptr || sg.argmax == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: build_step_graph failed", tag);
                fail = ORVEL_STATUS_GGUF_LOAD_ERROR;
            } else {
                ggml_backend_sched_reset(sched);
                if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
                    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step graph allocation failed \xe2\x80\x94 out of memory.",
                            tag);
                    fail = ORVEL_STATUS_OUT_OF_MEMORY;
                }
            }
        }
        if (fail == ORVEL_STATUS_OK) {
            const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
            // Half-precision mask over all n_kv rows: 0 lets a row be seen and -INFINITY hides it.
            // With P 9, entries 0 to 8 start open and the rest hidden, so rows not yet written
            // cannot affect attention.
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
            for (int32_t j = 0; j < std::min(P, n_kv); ++j) mask[static_cast<size_t>(j)] = zero;
            const int32_t limit = std::max(n_kv, P);
            // k is the row and position of the token fed in, and j numbers the token being
            // produced, like i in the other loop: P 9 starts at k = 9, j = 2.
            for (int32_t k = P, j = 2;; ++j, ++k) {
                if (poll_abort(s)) {
                    fail = ORVEL_STATUS_ABORTED;
                    break;
                }
                if (k >= limit) {
                    if (style.terse_decode_end) {
                        truncated();
                    } else {
                        log_msg(ORVEL_LOG_LEVEL_WARN, "%s: hit max_n_kv=%d at n_past=%d", tag, n_kv, limit);
                    }
                    break;
                }
                // Every input again: the allocator lends an input's memory to
                // later nodes once it has been read.
                set_i32(sg.token_id, last);
                set_i32(sg.pos_id, k);
                set_i64(sg.kv_idx, k);
                // Opened before the compute because the new token also attends to itself. Entries
                // stay open, so the visible range grows by one each step.
                mask[static_cast<size_t>(k)] = zero;
                ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                const ggml_status cst = compute_step(sched, sg.graph, j - 1);
                if (cst != GGML_STATUS_SUCCESS) {
                    step_failed(j - 1, cst, k);
                    break;
                }
                kv.filled = k + 1;
                kv.filled_copy = k + 1;
                last = get_i32(sg.argmax);
                if (last == eos) break;
                tokens.push_back(last);
                if (j >= budget) break;
            }
        }
    }

    // No eos and no error means the output was cut off. An abort or a failed step is reported by
    // its own status instead.
    if (fail == ORVEL_STATUS_OK && last != eos) truncated();
    // Called even on failure, so the tokens decoded so far are published before the error is
    // returned.
    finish(s, *m, style.keep_special_tokens || params.keep_special_tokens, tokens, dec_t0);
    if (fail != ORVEL_STATUS_OK) return fail;
    return s.truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace orvel::canary
