/*
 * Runs one mel window through the encoder graph and leaves the result in a tensor that the session
 * keeps. The order is fixed: the metadata context is reset, the graph is built in it with a copy
 * into the kept tensor as its last step, the scheduler allocates it, and only then can the mel be
 * uploaded and the graph computed. Errors return before T_enc and n_enc_frames are written.
 */
#include "models/whisper/window.h"

#include <cstdio>

#include "core/compute_alloc.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/threads.h"
#include "models/whisper/graphs.h"

namespace orvel::whisper {

namespace {

using debug::dump_if;

// The tensors hold values only after compute, so this runs last. Block 0 goes out as
// "enc.block.0.out" with stage "encoder.block0.out"; 64 bytes hold either name even for a 20-digit
// index.
void dump_encoder(const WhisperEncoderGraph& g) {
    dump_if("enc.mel.in", g.mel_in, "encoder.mel");
    dump_if("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_if("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_if("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_if("enc.embed.out", g.embed_out, "encoder.embed");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_if(name, g.block_outs[i], stage);
    }
    dump_if("enc.final", g.final, "encoder.final");
}

} // namespace

bool ensure_compute_ctx(WhisperSession* s, size_t bytes) {
    if (s->compute_ctx != nullptr && s->compute_ctx_size >= bytes) {
        // The reset drops all tensor records made in this context, so graph and view pointers from
        // the previous window are dead from here on.
        ggml_reset(s->compute_ctx);
        return true;
    }
    if (s->compute_ctx != nullptr) ggml_free(s->compute_ctx);
    // Cleared before the new context is made, so a failed creation leaves null and 0 and the next
    // call tries again instead of touching freed memory.
    s->compute_ctx = nullptr;
    s->compute_ctx_size = 0;
    s->compute_ctx = new_graph_ctx(bytes);
    if (s->compute_ctx == nullptr) return false;
    s->compute_ctx_size = bytes;
    return true;
}

orvel_status run_whisper_encoder_on_window(WhisperSession* s, WhisperModel* m, const float* mel, int n_mels,
                                           int n_frames, bool first_window, int& T_enc) {
    if (s == nullptr || m == nullptr || mel == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_compute_ctx(s, kEncoderCtxBytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    int64_t t0 = ggml_time_us();
    WhisperEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, m->hparams, n_frames, s->enc_flash);
    if (g.graph == nullptr || g.output == nullptr || g.input == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The mel must fill the input exactly; a shorter buffer would be read past.
    if (n_mels != g.input->ne[0]) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    const orvel_status bst = s->sched_backends.ensure(m->backends, "whisper run");
    if (bst != ORVEL_STATUS_OK) return bst;
    const int n_state = static_cast<int>(g.output->ne[0]), n_ctx = static_cast<int>(g.output->ne[1]);
    // Reallocates only when the shape changes; a window of the same shape overwrites the previous
    // result in place.
    if (s->enc_out.tensor == nullptr || s->enc_out.n_state != n_state || s->enc_out.n_ctx != n_ctx) {
        if (!enc_out_init(s->enc_out, s->sched_backends.primary(), n_state, n_ctx)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: enc_out_init failed");
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The view's record lives in compute_ctx but its data is enc_out's. Computing the copy as part
    // of the graph puts the result there, where it outlives the scheduler's reuse of its own
    // buffers.
    ggml_tensor* dst = ggml_view_2d(s->compute_ctx, s->enc_out.tensor, n_state, n_ctx, s->enc_out.tensor->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(s->compute_ctx, g.output, dst));
    s->timings.enc_build.add(ggml_time_us() - t0);

    ggml_backend_sched_t sched = s->sched_backends.sched(kSchedGraphNodes);
    if (sched == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: ggml_backend_sched_new failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    configure_sched_n_threads(sched, s->n_threads);
    t0 = ggml_time_us();
    // A window is at most 30 s of audio whatever the file's length.
    if (const orvel_status ast = alloc_compute_graph(sched, g.graph, "whisper run", -1.0, "encoder");
        ast != ORVEL_STATUS_OK)
        return ast;
    // The caller's mel must hold n_mels * n_frames floats: 80 by 3000 makes 240000 values, or
    // 960000 bytes.
    ggml_backend_tensor_set(g.input, mel, 0, static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames) * sizeof(float));
    s->timings.enc_alloc.add(ggml_time_us() - t0);
    t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(cst));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    s->timings.enc_compute.add(ggml_time_us() - t0);
    if (first_window) dump_encoder(g);
    T_enc = n_ctx;
    s->n_enc_frames = n_ctx;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::whisper
