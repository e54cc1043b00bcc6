// Moonshine's offline run: encoder, cross-attention cache, then greedy
// decoding from the decoder start token, rebuilding a one-token graph per
// step on the CPU and reusing one fixed step graph on GPU-class backends.
#include <algorithm>
#include <cmath>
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
#include "models/moonshine/graphs.h"
#include "models/moonshine/model.h"
#include "models/moonshine/run_internal.h"

namespace orvel::moonshine {

namespace {

// 8 MiB for the encoder and the fixed step graph, 4 MiB for the others. The contexts are
// no-allocation ones, so they hold tensor and graph records only, and their use grows with the
// node count, not with the length of the audio.
constexpr size_t kEncoderCtxBytes = 0x800000;
constexpr size_t kCrossCtxBytes = 0x400000;
constexpr size_t kStepCtxBytes = 0x400000;
constexpr size_t kFixedStepCtxBytes = 0x800000;

// Host argmax with ggml's tie rule: the last of equal maxima.
int32_t argmax_last(const std::vector<float>& v) {
    // Starting at 0 and comparing with >= makes {1, 3, 3} give index 2. An empty vector gives 0.
    int32_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] >= v[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

// One step of the per-token path: a graph built for this token, its result
// the next token; n_past advances by one.
orvel_status decoder_step(MoonshineSession& s, const MoonshineModel& m, ggml_backend_sched_t sched, int32_t& n_past,
                          int32_t token, bool is_first, const char* dump_name, int32_t& next) {
    // Remaking the context frees the previous step's graph, so nothing from that graph may be read
    // after this call.
    if (!ensure_compute_ctx(s, kStepCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // One token at position n_past. The same n_past goes to compute_decoder_step below, which
    // uploads it as the position and then advances it.
    MoonshineDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv, 1, n_past, s.T_enc,
                                                     !is_first, s.dec_flash);
    if (g.logits == nullptr || g.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    return compute_decoder_step(s, s.kv, sched, g, "moonshine run", nullptr, n_past, token, is_first, dump_name, next);
}

orvel_status run_inner(MoonshineSession& s, const MoonshineModel& m, const float* samples, int32_t n) {
    const MoonshineHParams& hp = m.hparams;
    const int32_t kv_type = kv_type_for(s.precision);
    const int64_t t_start = ggml_time_us();

    // A clip shorter than the stem is the caller's input, not a graph fault.
    if (encoder_t_enc(hp, n) <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: input too short (n_samples=%d produces T_enc<=0)", n);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    if (!ensure_compute_ctx(s, kEncoderCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: compute context allocation failed (encoder) — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    MoonshineEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n, s.enc_flash);
    if (eg.audio_in == nullptr || eg.out == nullptr || eg.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, "moonshine run");
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status ast =
            alloc_compute_graph(sched, eg.graph, "moonshine run", audio_seconds(n, hp.sample_rate), "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;
    // The input tensors have no storage until the scheduler has allocated the graph, so the upload
    // has to follow the allocation.
    upload_encoder_inputs(eg, samples, n);
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, eg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: encoder compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The dumps have to run here, while the encoder graph exists; the context made for the
    // cross-attention graph frees these tensors.
    dump_if("enc.audio.in", eg.dbg_audio_in, "encoder.audio.in");
    dump_if("enc.conv1.out", eg.conv1_out, "encoder.conv1");
    dump_if("enc.groupnorm.out", eg.groupnorm_out, "encoder.groupnorm");
    dump_if("enc.conv2.out", eg.conv2_out, "encoder.conv2");
    dump_if("enc.conv3.out", eg.conv3_out, "encoder.conv3");
    {
        char name[64], stage[64];
        for (size_t i = 0; i < eg.block_out.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
            dump_if(name, eg.block_out[i], stage);
        }
    }
    dump_if("enc.final", eg.final_out, "encoder.final");

    const int32_t T_enc = eg.T_enc;
    const int32_t d = hp.dec_d_model;
    // The encoder output passes through host memory because its tensor goes with the encoder's
    // compute context. The size uses the decoder width: d = 288 and 40 frames make 11520 floats.
    s.enc_out_host.resize(static_cast<size_t>(d) * static_cast<size_t>(T_enc));
    ggml_backend_tensor_get(eg.out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    s.T_enc = T_enc;

    if (s.kv.ready() && s.kv.n_cross == T_enc) {
        // Resetting the counters is enough to reuse the self part: decoding writes its rows again
        // from position 0, and what an earlier run left behind them is not cleared.
        s.kv.n_past_self = s.kv.n_past = 0;
        s.kv.cross_ready = false;
    } else {
        // The cross tensors are sized by the frame count, so another T_enc means a new cache, here
        // with the self part remade as well.
        if (s.kv.ready()) s.kv.free();
        const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
        if (!kv_cache_init(s.kv, s.sched_backends.primary(), n_ctx, T_enc, d, hp.dec_n_layers, kv_type)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: KV cache allocation failed — out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
    }

    if (!ensure_compute_ctx(s, kCrossCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // Nothing is read back from this graph: its results stay in the cross tensors of s.kv, where
    // the decoder graphs find them.
    MoonshineCrossKvGraph cg = build_cross_kv_graph(s.compute_ctx, m.weights, hp, s.kv, T_enc);
    if (cg.graph == nullptr || cg.enc_in == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status ast = alloc_compute_graph(sched, cg.graph, "moonshine run", -1.0, "cross_kv");
        ast != ORVEL_STATUS_OK)
        return ast;
    ggml_backend_tensor_set(cg.enc_in, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, cg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: cross_kv compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Set only after the compute succeeded; every earlier return leaves it false.
    s.kv.cross_ready = true;
    // The encode time covers the cache setup and the cross-attention graph as well as the encoder.
    s.encode_us = ggml_time_us() - t_start;

    // Decoding.
    const int64_t t_dec = ggml_time_us();
    const int32_t q = hp.max_position_embeddings;
    const int32_t eos = hp.eos_token_id;
    std::vector<int32_t> tokens;
    int32_t n_past = 0;
    int32_t cur = -1;
    // The first step takes the per-token path on every backend. It puts the start token at
    // position 0 and leaves n_past at 1. Neither the start token nor the end token enters tokens.
    orvel_status st = decoder_step(s, m, sched, n_past, hp.decoder_start_token_id, true, nullptr, cur);
    if (st != ORVEL_STATUS_OK) return st;
    if (cur != eos) tokens.push_back(cur);

    const BackendKind kind = family_backend_kind(m.backends);
    // Debugging forces this path even on a GPU, because the dumps are made in compute_decoder_step
    // and the fixed step graph has none.
    const bool per_token =
        kind == BackendKind::Unknown || kind == BackendKind::Cpu || kind == BackendKind::Accel || debug::enabled();
    if (per_token) {
        // Each pass feeds the last token at position n_past. With q = 4 the first step leaves
        // n_past at 1, so at most three passes follow and at most four tokens come out.
        while (cur != eos && n_past < q) {
            // Polled once per token. An abort returns before publish_text, so the tokens decoded
            // so far are dropped.
            if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
            int32_t next = -1;
            st = decoder_step(s, m, sched, n_past, cur, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, next);
            if (st != ORVEL_STATUS_OK) return st;
            cur = next;
            if (cur != eos) tokens.push_back(cur);
        }
    } else {
        // The cache holds n_ctx rows per layer; the graph never reads past them.
        const int32_t max_n_kv = std::min(step_kv_len(q), s.kv.n_ctx);
        // This frees the graph of the first step, whose token is already in cur; the K/V rows it
        // wrote live in the cache's own buffer and stay.
        if (!ensure_compute_ctx(s, kFixedStepCtxBytes)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
            return ORVEL_STATUS_OUT_OF_MEMORY;
        }
        // Built and allocated once: the shapes are fixed by max_n_kv, and between steps only the
        // four inputs change.
        MoonshineStepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, max_n_kv, s.T_enc, s.dec_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: build_step_graph failed");
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (const orvel_status ast = alloc_compute_graph(sched, sg.graph, "moonshine run", -1.0, "step");
            ast != ORVEL_STATUS_OK)
            return ast;
        // A mask entry of minus infinity gives its cache row no weight after the softmax, and zero
        // leaves the row visible. All rows start hidden, so unwritten or stale ones have no
        // effect.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
        // Opens the rows already written, which after the first step is row 0 alone.
        for (int32_t i = 0; i < n_past && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = zero;
        configure_sched_n_threads(sched, s.n_threads);
        while (cur != eos && n_past < q) {
            if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
            // Keeps the mask index below in range when the graph has fewer rows than the position
            // cap. Leaving here without an end token counts as truncation.
            if (n_past >= max_n_kv) {
                log_msg(ORVEL_LOG_LEVEL_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
                break;
            }
            // The row index is uploaded as 64 bits, unlike the 32-bit position, so it needs a
            // variable of its own; sizeof then gives the matching byte count.
            const int64_t row = n_past;
            // Opens the row this step writes, so that the token can attend to itself: at n_past =
            // 3, entries 0 to 3 are zero and the rest stay hidden.
            mask[static_cast<size_t>(n_past)] = zero;
            ggml_backend_tensor_set(sg.tok_in, &cur, 0, sizeof cur);
            ggml_backend_tensor_set(sg.pos_in, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(sg.kv_idx_in, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask_in, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (ggml_backend_sched_graph_compute(sched, sg.graph) != GGML_STATUS_SUCCESS) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            // Advanced only after a successful compute, and before cur is overwritten with the
            // token for the next position.
            ++n_past;
            s.kv.n_past_self = s.kv.n_past = n_past;
            ggml_backend_tensor_get(sg.argmax, &cur, 0, sizeof cur);
            if (cur != eos) tokens.push_back(cur);
        }
    }

    // Judged by the last token, not by the count: an end token produced by the very last permitted
    // step is still a complete result.
    const bool truncated = cur != eos;
    if (truncated) {
        s.truncated = true;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "orvel_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), q);
    }
    s.decode_us = ggml_time_us() - t_dec;
    // Truncated text is published too; the return status and s.truncated tell the caller that it
    // may be incomplete.
    publish_text(s, m, tokens);
    return truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
}

} // namespace


// A session without a callback never aborts here. A positive answer is also recorded in s.aborted,
// and the caller still has to return the aborted status itself.
bool poll_abort(orvel_session& s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return true;
    }
    return false;
}

// Runs a step graph already built for one token at n_past. On success next holds the new token,
// and both n_past and the cache counters have moved on by one; on failure none of them has
// changed. The caller supplies a graph with either argmax or logits set.
orvel_status compute_decoder_step(orvel_session& s, MoonshineKvCache& kv, ggml_backend_sched_t sched,
                                  const MoonshineDecoderGraph& g, const char* tag, bool (*dump_block)(int32_t, int32_t),
                                  int32_t& n_past, int32_t token, bool is_first, const char* dump_name,
                                  int32_t& next) {
    if (const orvel_status ast = alloc_compute_graph(sched, g.graph, tag, -1.0, "step"); ast != ORVEL_STATUS_OK)
        return ast;
    ggml_backend_tensor_set(g.tok_in, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_in, &n_past, 0, sizeof n_past);
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: decoder compute failed (n_past=%d)", tag, n_past);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the first step dumps the decoder's inner tensors; later ones dump just the logits, and
    // only when given a name. All of it is read before the caller replaces the graph.
    if (is_first) {
        dump_if("dec.token_emb", g.dbg_token_emb, "decoder.embedding");
        dump_if("dec.embed_sum", g.dbg_embed_sum, "decoder.embed_sum");
        const int32_t L = static_cast<int32_t>(g.dbg_block_out.size());
        char name[64], stage[64];
        for (int32_t i = 0; i < L; ++i) {
            // Without a filter every block is dumped; with one, only the blocks it accepts, judged
            // by index and block count.
            if (dump_block != nullptr && !dump_block(i, L)) continue;
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%d.out", i);
            dump_if(name, g.dbg_block_out[static_cast<size_t>(i)], stage);
        }
        dump_if("dec.out_before_head", g.dbg_out_before_head, "decoder.output_before_head");
        dump_if("dec.logits_raw", g.dbg_logits_raw, "decoder.logits_raw");
        dump_if("dec.logits", g.dbg_logits, "decoder.logits");
    } else if (dump_name != nullptr) {
        dump_if(dump_name, g.logits, "decoder.logits_raw.gen");
    }
    // When the graph computes the argmax itself, only four bytes come back instead of a full row
    // of logits.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    } else {
        const int64_t V = g.logits->ne[0], rows = g.logits->ne[1];
        std::vector<float> last(static_cast<size_t>(V));
        // Only the last row predicts the next token: with 3 rows the read starts at 2 * nb[1],
        // with a single row at 0.
        ggml_backend_tensor_get(g.logits, last.data(), static_cast<size_t>(rows - 1) * g.logits->nb[1],
                                last.size() * sizeof(float));
        next = argmax_last(last);
    }
    ++n_past;
    // The cache counters mirror the caller's n_past, so the two agree after every completed step.
    kv.n_past_self = kv.n_past = n_past;
    return ORVEL_STATUS_OK;
}

// Null stands for either failure, the backends or the scheduler. The scheduler belongs to the
// session and is used for the encoder, cross-attention and step graphs of a run.
ggml_backend_sched_t session_sched(MoonshineSession& s, const MoonshineModel& m, const char* tag) {
    if (s.sched_backends.ensure(m.backends, tag) != ORVEL_STATUS_OK) return nullptr;
    ggml_backend_sched_t sched = s.sched_backends.sched(kSchedGraphNodes);
    if (sched == nullptr) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", tag);
    return sched;
}

void upload_encoder_inputs(const MoonshineEncoderGraph& eg, const float* samples, int32_t n) {
    // The graph has to be built for exactly n samples, since audio_in is sized at build time.
    ggml_backend_tensor_set(eg.audio_in, samples, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eg.T_enc));
    // The positions are simply the frame indices: T_enc = 4 gives 0, 1, 2, 3.
    for (int32_t i = 0; i < eg.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eg.pos_in, pos.data(), 0, pos.size() * sizeof(int32_t));
}

std::string decode_text(const orvel::Tokenizer& tok, const std::vector<int32_t>& tokens) {
    std::string text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // Drops one leading space, so " hello" becomes "hello" while a second space would stay. The
    // empty test guards the look at text[0].
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return text;
}

orvel_session::ResultSet batch_result(const orvel::Tokenizer& tok, const std::vector<int32_t>& tokens,
                                      bool truncated, int64_t encode_us, int64_t decode_us) {
    orvel_session::ResultSet r;
    r.status = truncated ? ORVEL_STATUS_OUTPUT_TRUNCATED : ORVEL_STATUS_OK;
    // With no tokens the text and segments stay empty, yet the status is still set, so an
    // utterance that ended at once is not an error.
    if (!tokens.empty()) {
        r.text = decode_text(tok, tokens);
        orvel_session::SegmentEntry seg;
        seg.text = r.text;
        r.segments.push_back(seg);
        r.has_result = true;
    }
    r.timestamp_kind = 0;
    r.mel_us = 0;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}

// An empty token list leaves the session as clear_result left it, and the run still returns its
// normal status. Otherwise the whole text becomes a single segment.
void publish_text(MoonshineSession& s, const MoonshineModel& m, const std::vector<int32_t>& tokens) {
    if (tokens.empty()) return;
    const std::string text = decode_text(m, tokens);
    orvel_session::SegmentEntry seg;
    seg.text = text;
    s.segments.push_back(seg);
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    (void)params;
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<MoonshineModel*>(session->model);
    auto* s = dynamic_cast<MoonshineSession*>(session);
    // The casts refuse a session or model of another family, and a null model fails the same way.
    if (m == nullptr || s == nullptr || m->backends.backends.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Polled before clear_result, so a run aborted at this point leaves the previous result in
    // place.
    if (poll_abort(*s)) return ORVEL_STATUS_ABORTED;
    debug::init();
    session->clear_result();
    // Zeroed up front so that a run that stops early does not report the times of the one before.
    s->mel_us = s->encode_us = s->decode_us = 0;
    return run_inner(*s, *m, samples, n_samples);
}

} // namespace orvel::moonshine
