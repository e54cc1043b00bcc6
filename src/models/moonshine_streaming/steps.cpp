/*
 * Carries out the stages from samples to text: padded audio is encoded to frames in host memory,
 * the adapter turns those into rows of decoder width, and a greedy loop picks tokens until
 * end-of-stream or the budget. The stages share the session's compute context and scheduler, so
 * results pass between them in host vectors or the KV cache, not as graph tensors.
 * ensure_kv_cache_for_T must come before the cross projection, and that before
 * decode_from_kv_cache. Encoder time is added to encode_us, adapter and decoder time to decode_us,
 * and only when a stage succeeds.
 */
#include "models/moonshine_streaming/steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/moonshine/run_internal.h"

namespace orvel::moonshine_streaming {

namespace {

// The encoder graph, built over all its layers at once, gets 16 MiB of compute context; the
// adapter and a single decoding step get 4 MiB each.
constexpr size_t kEncoderCtxBytes = 0x1000000;
constexpr size_t kAdapterCtxBytes = 0x400000;
constexpr size_t kStepCtxBytes = 0x400000;

using moonshine::dump_if;

// One decoding step: a graph built for this token, its result the next
// token; n_past advances by one.
orvel_status decoder_step(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, ggml_backend_sched_t sched,
                          int32_t T, int32_t& n_past, int32_t token, bool is_first, const char* dump_name,
                          int32_t& next) {
    if (!ensure_compute_ctx(s, kStepCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // n_past is built into the graph, so a graph made for one position can't serve the next and
    // each token needs a new one.
    MoonshineStreamingDecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv, 1, n_past, T, !is_first, s.dec_flash);
    if (g.logits == nullptr || g.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    return moonshine::compute_decoder_step(s, s.kv, sched, g, "moonshine_streaming decode", dump_block_index, n_past,
                                           token, is_first, dump_name, next);
}

} // namespace

// A failed backend setup and a missing scheduler both come back as null after one log line, so
// callers only test for null. The call also readies the session's backends, which
// ensure_kv_cache_for_T uses without checking; a stage that came through here must precede it.
ggml_backend_sched_t session_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    ggml_backend_sched_t sched = nullptr;
    if (s.sched_backends.ensure(m.backends, "moonshine_streaming") == ORVEL_STATUS_OK)
        sched = s.sched_backends.sched(kSchedGraphNodes);
    if (sched == nullptr) log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
    return sched;
}

std::vector<float> right_pad_pcm(const float* samples, int32_t n, int32_t frame_len) {
    std::vector<float> out;
    if (samples == nullptr || n <= 0) return out;
    size_t total = static_cast<size_t>(n);
    // A partial last frame is filled up because the encoder rejects lengths that aren't a multiple
    // of frame_len. With frame_len 80, 1000 samples become (12 + 1) x 80 = 1040, the last 40 of
    // them zero; 960 samples stay 960. A frame_len of zero or less gives a plain copy.
    if (frame_len > 0 && n % frame_len != 0)
        total = (static_cast<size_t>(n) / frame_len + 1) * static_cast<size_t>(frame_len);
    out.assign(total, 0.0f);
    std::memcpy(out.data(), samples, static_cast<size_t>(n) * sizeof(float));
    return out;
}

std::string decode_text(const MoonshineStreamingModel& m, const std::vector<int32_t>& tokens) {
    return moonshine::decode_text(m.tok, tokens);
}

orvel_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                                   int32_t n, bool dump, std::vector<float>& out_frames, int32_t& out_T) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // The graph is built for exactly n samples, so the caller pads first, normally with
    // right_pad_pcm. On this and the other error returns out_frames and out_T are left untouched,
    // which is why callers start T at 0.
    if (pcm == nullptr || n <= 0 || hp.frame_len <= 0 || n % hp.frame_len != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                hp.frame_len);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s, kEncoderCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    EncoderBuild eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n, s.enc_flash);
    if (eg.audio_in == nullptr || eg.out == nullptr || eg.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status ast = alloc_compute_graph(sched, eg.graph, "moonshine_streaming encode_window",
                                                     audio_seconds(n, hp.sample_rate), "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;
    // Inputs can be written only now that allocation has given them memory, and both uploads must
    // finish before the graph is computed.
    ggml_backend_tensor_set(eg.audio_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    upload_window_inputs(eg, hp);
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, eg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming encode_window: encoder compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The intermediate tensors are read at once, since their memory belongs to the scheduler and
    // the next graph may take it over.
    if (dump) {
        dump_if("enc.audio.in", eg.dbg_audio_in, "encoder.audio.in");
        dump_if("enc.embedder.cmvn.out", eg.cmvn_out, "encoder.embedder.cmvn");
        dump_if("enc.embedder.comp.out", eg.comp_out, "encoder.embedder.comp");
        dump_if("enc.embedder.linear.out", eg.linear_out, "encoder.embedder.linear");
        dump_if("enc.embedder.conv1.out", eg.conv1_out, "encoder.embedder.conv1");
        dump_if("enc.embedder.conv2.out", eg.conv2_out, "encoder.embedder.conv2");
        const int32_t L = static_cast<int32_t>(eg.block_out.size());
        char name[64], stage[64];
        for (int32_t i = 0; i < L; ++i) {
            if (!dump_block_index(i, L)) continue;
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            std::snprintf(stage, sizeof stage, "encoder.block%d.out", i);
            dump_if(name, eg.block_out[static_cast<size_t>(i)], stage);
        }
        dump_if("enc.final", eg.final_out, "encoder.final");
    }
    out_T = eg.T;
    // Copied to the host as T rows of enc_d_model floats, since the adapter is a separate graph on
    // the same scheduler: 4 frames at a width of 320 give 1280 floats.
    out_frames.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(eg.T));
    ggml_backend_tensor_get(eg.out, out_frames.data(), 0, out_frames.size() * sizeof(float));
    s.encode_us += ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// first_position is the absolute position of frames[0], so a caller can adapt a later stretch of
// audio without redoing the frames before it; the offline and batch runs pass 0 with the whole
// utterance. The sum in the range check is taken in 64 bits so that it can't overflow. With 1024
// position rows, 4 frames starting at 1020 end at row 1023 and pass, while 5 are refused.
orvel_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* frames,
                                  int32_t n, int32_t first_position, bool dump, std::vector<float>& out) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // Polling here lets an abort raised during encoding take effect before the next graph is
    // built.
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    if (frames == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // get_rows aborts the process on a position without a row.
    if (first_position < 0 || static_cast<int64_t>(first_position) + n > hp.max_position_embeddings) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming adapter: positions %d .. %lld exceed the %d position rows",
                first_position, static_cast<long long>(first_position) + n - 1, hp.max_position_embeddings);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    const int64_t t0 = ggml_time_us();
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_compute_ctx(s, kAdapterCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming adapter: compute context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    MoonshineStreamingAdapterGraph g = build_adapter_graph(s.compute_ctx, m.weights, hp, n);
    if (g.graph == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Clears the assignments of the graph that last used this scheduler, usually the encoder's,
    // before memory is laid out for this one.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming adapter: graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // The caller's frames are read at encoder width, n x enc_d_model floats, while the result
    // below is sized by dec_d_model; the two widths may differ.
    ggml_backend_tensor_set(g.enc_in, frames, 0, static_cast<size_t>(n) * hp.enc_d_model * sizeof(float));
    // One position index per frame: first_position 1020 with n = 4 uploads 1020, 1021, 1022, 1023.
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        pos[static_cast<size_t>(i)] = first_position + i;
    ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming adapter: compute failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (dump) {
        dump_if("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        dump_if("adapter.out", g.out, "adapter.out");
    }
    out.resize(static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    // The adapter counts as decode time, so encode_us covers the encoder alone.
    s.decode_us += ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// Tries the cheapest way first: reuse the cache as it is, then renew only its cross part, then
// allocate everything again. Whichever succeeds, the cross part holds nothing valid for this audio
// until it has been projected anew.
orvel_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // A cache left by a batch holds only the batch's position cap; it serves
    // a single decode only when that covers this decode's budget.
    if (s.kv.ready() && s.kv.n_cross == T && s.kv.n_ctx >= generation_budget(hp, T)) {
        // Rewinding the counters is enough for the self part, because decoding writes it again
        // from position 0. The cross part still holds the previous audio, so the flag is cleared
        // to stop a decode from using it. For example, 10 seconds of audio have a budget of 65 +
        // 24 = 89 tokens, which a cache of 2048 positions covers.
        s.kv.n_past_self = s.kv.n_past = 0;
        s.kv.cross_ready = false;
        return ORVEL_STATUS_OK;
    }
    // Sized for all positions and not for this decode's budget, so a later, longer decode can keep
    // the self part.
    const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    // A live stream decodes at every new cross length: the self part (all the
    // positions) stays, only the cross part is made anew.
    if (moonshine::kv_cache_renew_cross(s.kv, s.sched_backends.primary(), n_ctx, T, hp.dec_d_model, hp.dec_n_layers,
                                        kv_type_for(s.precision), "moonshine_streaming"))
        return ORVEL_STATUS_OK;
    // The old cache is released before the new one is requested, so that both never occupy memory
    // together.
    if (s.kv.ready()) s.kv.free();
    if (!moonshine_streaming::kv_cache_init(s.kv, s.sched_backends.primary(), n_ctx, T, hp.dec_d_model, hp.dec_n_layers,
                                            kv_type_for(s.precision))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    return ORVEL_STATUS_OK;
}

// Decodes greedily from position 0 over the T projected frames and appends to the session's
// result. An abort or a failed step returns before anything is stored, so no partial transcript is
// left behind by this call.
orvel_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T,
                                  bool dump) {
    const MoonshineStreamingHParams& hp = m.hparams;
    if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
    if (!s.kv.cross_ready) return ORVEL_STATUS_INVALID_ARGUMENT;
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int64_t t0 = ggml_time_us();
    // Also the limit on n_past. The first step runs whatever B is and leaves n_past at 1 with one
    // token chosen; each loop turn adds one to both. With B = 89 the loop runs at most 88 times,
    // for 89 tokens in total.
    const int32_t B = generation_budget(hp, T);
    const int32_t eos = hp.eos_token_id;
    std::vector<int32_t> tokens;
    int32_t n_past = 0;
    int32_t cur = -1;
    orvel_status st = decoder_step(s, m, sched, T, n_past, hp.decoder_start_token_id, dump, nullptr, cur);
    if (st != ORVEL_STATUS_OK) return st;
    // The end-of-stream id is never stored, so neither the text nor the token count includes it.
    if (cur != eos) tokens.push_back(cur);
    while (cur != eos && n_past < B) {
        if (poll_abort(s)) return ORVEL_STATUS_ABORTED;
        int32_t next = -1;
        // The first step chose token 0 at n_past 0, so n_past 20 is the step that chooses token
        // 20, counting from zero.
        st = decoder_step(s, m, sched, T, n_past, cur, false, dump && n_past == 20 ? "dec.logits_raw.gen20" : nullptr,
                          next);
        if (st != ORVEL_STATUS_OK) return st;
        cur = next;
        if (cur != eos) tokens.push_back(cur);
    }
    // The loop can also end by reaching B, and a last token other than end-of-stream is what tells
    // the two apart. The tokens are kept, and run turns the flag into its own status.
    if (cur != eos) {
        s.truncated = true;
        // B is already limited by the position cap, so a B below the cap means the budget was the
        // tighter bound: 89 against 4096 reports the budget, 4096 against 4096 the cap.
        const bool by_budget = hp.max_position_embeddings < 1 || B < hp.max_position_embeddings;
        log_msg(ORVEL_LOG_LEVEL_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                "transcript may be incomplete. See orvel_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), by_budget ? "generation budget" : "position cap", B);
    }
    // Taken before the text is assembled, so detokenising isn't counted as decode time.
    s.decode_us += ggml_time_us() - t0;
    // If the very first choice is end-of-stream, no segment is added and has_result isn't set
    // here, yet the call still succeeds.
    if (!tokens.empty()) {
        // The transcript is decoded from the whole sequence in one go, not joined from the
        // per-token strings below.
        const std::string text = decode_text(m, tokens);
        for (int32_t id : tokens) {
            orvel_session::TokenEntry te;
            te.id = id;
            te.text = m.tok.decode(&id, 1);
            // Greedy decoding records no score and this family gives no timestamps, so confidence
            // and times stay zero; word is -1 because no word entries are made.
            te.confidence = 0.0f;
            te.t0_ms = te.t1_ms = 0;
            te.segment = 0;
            te.word = -1;
            s.tokens.push_back(std::move(te));
        }
        orvel_session::SegmentEntry seg;
        seg.text = text;
        seg.t0_ms = seg.t1_ms = 0;
        seg.first_word = 0;
        seg.n_words = 0;
        // The one segment spans all tokens from index 0, which fits only if s.tokens was empty on
        // entry; run sees to that by calling clear_result first.
        seg.first_token = 0;
        seg.n_tokens = static_cast<int32_t>(tokens.size());
        s.segments.push_back(seg);
        s.text = text;
        s.timestamp_kind = 0;
        s.has_result = true;
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::moonshine_streaming
