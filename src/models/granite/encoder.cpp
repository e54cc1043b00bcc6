/*
 * Turns audio samples into stacked mel rows and builds the ggml graph that encodes them.
 * compute_mel_encoder_input yields the rows and their count T, and build_encoder_graph sizes its
 * inputs from T. The caller then uploads the rows, the distances from precompute_attention_dists
 * and the mask from encoder_block_mask, using the n_blocks and last_block_real the graph record
 * reports so that the mask fits the graph. When zero_pad is set, it is an input to fill as well.
 */
#include "models/granite/encoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "frontend/mel.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/granite_conformer.h"
#include "layers/shaw_attention.h"

namespace orvel::granite {

using graph::named;

namespace {

// Room for the nodes of the whole stack; ggml aborts when a graph outgrows its capacity, so much
// deeper encoders would need a larger value.
constexpr size_t kGraphNodes = 16384;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, bool host) {
    return host_gemm::linear(ctx, w, x, b, host);
}

} // namespace

// The outputs are cleared first, so each error return leaves no rows and T = 0.
orvel_status compute_mel_encoder_input(const orvel::MelFrontend& frontend, const float* samples, int32_t n_samples,
                                       int32_t n_threads, std::vector<float>& out, int32_t& T) {
    out.clear();
    T = 0;
    if (samples == nullptr || n_samples <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    const int32_t st = frontend.compute(samples, static_cast<uint64_t>(n_samples), mel, n_mels, frames, n_threads);
    if (st != 0) return static_cast<orvel_status>(st);
    // Frames are consumed in pairs, so an odd last one is dropped: 301 frames become 300, giving T
    // = 150.
    if (frames % 2 != 0) --frames;
    if (frames < 2 || n_mels < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The distance between mel bins in the buffer, taken from its size because it can exceed the
    // frame count. With 80 mels and 24080 values it is 301 even after frames was cut to 300;
    // stepping by 300 would shift every bin after the first.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    if (stride < frames) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)",
                static_cast<int>(stride), frames);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    out = granite_conformer::stack_frame_pairs(mel.data(), n_mels, stride, frames, &T);
    return ORVEL_STATUS_OK;
}

std::vector<int32_t> precompute_attention_dists(int32_t context_size, int32_t max_pos_emb) {
    return granite_conformer::attention_distances(context_size, max_pos_emb);
}

std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t r) {
    return granite_conformer::last_block_mask(context_size, r);
}

// One C x C slice per block, added up as a single array. For C = 200, three blocks and r = 50, a
// slice has 40000 values and the last starts at 80000. When r equals C the last block is full and
// its slice stays zero, as it does for r below 1. Sizes below 1 give an empty vector.
std::vector<float> encoder_block_mask(int32_t context_size, int32_t n_blocks, int32_t r) {
    if (context_size < 1 || n_blocks < 1) return {};
    const size_t CC = static_cast<size_t>(context_size) * static_cast<size_t>(context_size);
    std::vector<float> m(CC * static_cast<size_t>(n_blocks), 0.0f);
    if (r > 0 && r < context_size) {
        const std::vector<float> last = precompute_last_block_mask(context_size, r);
        std::copy(last.begin(), last.end(), m.begin() + static_cast<std::ptrdiff_t>(CC * (n_blocks - 1)));
    }
    return m;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T,
                                 bool use_flash) {
    (void)use_flash;
    EncoderGraph g;
    const int32_t C = hp.enc_context_size;
    // The loop below indexes enc_blocks by layer number, so its size must match the count in the
    // hyper-parameters.
    if (ctx == nullptr || T < 1 || C < 1 || w.enc_blocks.size() != static_cast<size_t>(hp.enc_n_layers)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite encoder: nothing to build for T = %d", T);
        return g;
    }
    const int64_t D = hp.enc_hidden;
    const bool host = w.host_kernels;
    // Rounds up to whole blocks. T = 450 with C = 200 gives 3 blocks, Tp = 600, 50 real rows in
    // the last block and 150 rows of padding; T = 400 gives 2 full blocks and no padding input.
    const int32_t n_blocks = static_cast<int32_t>((static_cast<int64_t>(T) + C - 1) / C);
    const int64_t Tp = static_cast<int64_t>(n_blocks) * C;
    g.n_blocks = n_blocks;
    g.last_block_real = static_cast<int32_t>(T - static_cast<int64_t>(C) * (n_blocks - 1));

    g.mel_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
    ggml_set_input(g.mel_in);
    g.attention_dists =
        named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C), "enc.attention_dists");
    ggml_set_input(g.attention_dists);
    g.last_block_mask = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, n_blocks), "enc.last_block_mask");
    ggml_set_input(g.last_block_mask);
    if (T < Tp) {
        g.zero_pad = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, Tp - T), "enc.zero_pad");
        ggml_set_input(g.zero_pad);
    }

    ggml_tensor* x = named(linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in, host), "enc.input_linear.out");
    g.input_linear_out = x;

    // With 16 layers the CTC feedback follows the eighth block. With a single layer bypass_at is
    // 0, which the 1-based n never equals, so there is no feedback.
    const int32_t n_layers = hp.enc_n_layers, bypass_at = n_layers / 2;
    const std::vector<int32_t> wanted = distinct_cat_layers(hp.cat_hidden_layers);
    std::vector<ggml_tensor*> captures;
    char name[64];
    // Built from the input tensors in g, so those must be created before this call.
    const granite_conformer::BlockInputs in = granite_conformer::block_inputs(g, hp, C, n_blocks, T);
    const granite_conformer::CtcFeedbackWeights ctc = granite_conformer::ctc_feedback_weights(w);
    for (int32_t b = 0; b < n_layers; ++b) {
        x = granite_conformer::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(b)], in, host);
        if (x == nullptr) return g;
        const int32_t n = b + 1;
        // Captured before the feedback is added: a capture of the middle block holds that block's
        // plain output. The wanted numbers count from 1, like n.
        if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) captures.push_back(x);
        if (n == bypass_at) x = granite_conformer::ctc_feedback(ctx, x, ctc, host);
        if (b == 0) g.block0_out = named(x, "enc.block.0.out");
        // Here b counts from 0, so the middle tap is the first block after the feedback: block
        // index 8 of 16 layers.
        if (b == bypass_at || b == n_layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", b);
            if (b != 0) named(x, name);
            if (b == bypass_at) g.block_mid_out = x;
            if (b == n_layers - 1) g.block_last_out = x;
        }
    }

    ggml_tensor* out = x;
    // Joined along dimension 0, the features. Captures come in block order whatever the order of
    // the list, and the last block's output ends the row: hidden = 1024 with one capture gives
    // rows of 2048, the width the projector expects.
    if (!captures.empty()) {
        out = captures[0];
        for (size_t i = 1; i < captures.size(); ++i) out = ggml_concat(ctx, out, captures[i], 0);
        out = ggml_concat(ctx, out, x, 0);
    }
    g.out = named(out, "enc.out");
    ggml_set_output(g.out);
    debug::mark_tensor_for_dump(g.out);

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    for (ggml_tensor* tap : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out}) {
        if (tap == nullptr) continue;
        debug::mark_tensor_for_dump(tap);
        ggml_build_forward_expand(g.graph, tap);
    }
    // A padding input that no node reads would get no memory from the scheduler, so its handle is
    // kept only if the graph uses it. The caller must test it for null before uploading.
    g.zero_pad = granite_conformer::read_by(g.graph, g.zero_pad);
    return g;
}

} // namespace orvel::granite
