/*
 * Turns audio into stacked mel rows, builds the encoder graph over them and reduces one of its
 * outputs to a first token guess. The frames produced by the mel step fix T, from which the graph
 * derives its attention blocks, its padding and its mask. Halfway through the layers a CTC head
 * feeds its prediction back into the stream and also yields a blank probability for each frame.
 * Chosen layer outputs are joined for the consumer of the encoder, and an optional BPE head adds
 * logits which the last function pools in windows and collapses into ids.
 */
#include "models/granite_nar/encoder.h"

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

namespace orvel::granite_nar {

namespace {

using graph::named;

// Marked as an input so that the allocator gives it memory the caller can fill before the run.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, const char* name) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* dumped(ggml_tensor* t, const char* name) {
    named(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, bool host) {
    return host_gemm::linear(ctx, w, x, b, host);
}

} // namespace

// On failure T is 0 and out is empty, since both are reset before any check. The samples must be
// non-null and give at least two frames.
orvel_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int64_t n_samples,
                                       int32_t n_threads, std::vector<float>& out, int32_t& T) {
    T = 0;
    out.clear();
    if (samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    const int32_t st = frontend.compute(samples, static_cast<uint64_t>(n_samples), mel, n_mels, frames, n_threads);
    if (st != ORVEL_STATUS_OK) return static_cast<orvel_status>(st);
    // Frames are stacked in pairs, so an odd last one is dropped: 301 frames become 300 and give
    // 150 rows.
    frames -= frames % 2;
    if (frames < 2 || n_mels < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The buffer may hold more columns per mel band than there are valid frames, so the step
    // between bands is taken from its real size and not from frames.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    if (stride < frames) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)",
                static_cast<int>(stride), frames);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    out = granite_conformer::stack_frame_pairs(mel.data(), n_mels, stride, frames, &T);
    return ORVEL_STATUS_OK;
}

std::vector<int32_t> precompute_attention_dists(int32_t context_size, int32_t max_pos_emb) {
    return granite_conformer::attention_distances(context_size, max_pos_emb);
}

std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t valid) {
    return granite_conformer::last_block_mask(context_size, valid);
}

// Returns a record with a null graph on any failure. The caller has to fill zero_pad too whenever
// it is set.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t T) {
    EncoderGraph g;
    const int32_t C = hp.enc_context_size, L = hp.enc_n_layers;
    if (ctx == nullptr || T < 1 || C < 1 || L < 1 || w.enc_blocks.size() != static_cast<size_t>(L)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar encoder: invalid (T=%d, context_size=%d, n_layers=%d)", T, C, L);
        return {};
    }
    const int64_t E = hp.enc_hidden;
    // Rounded up, with the sum in 64 bits so that a large T cannot overflow. T = 450 and C = 200
    // give 3 blocks with 50 valid rows in the last; T = 400 gives 2 blocks with all 200 valid. The
    // valid count therefore lies between 1 and C.
    const int32_t NB = static_cast<int32_t>((static_cast<int64_t>(T) + C - 1) / C);
    const int32_t valid = T - C * (NB - 1);
    g.n_blocks = NB;
    g.last_valid = valid;
    g.mel_in = input(ctx, GGML_TYPE_F32, hp.enc_input_dim, T, 1, "enc.mel_in");
    g.attention_dists = input(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C, 1, 1, "enc.attention_dists");
    g.last_block_mask = input(ctx, GGML_TYPE_F32, C, C, NB, "enc.last_block_mask");
    const int64_t T_pad = static_cast<int64_t>(NB) * C;
    // Padding rows exist only when T does not fill its last block: 150 of them for T = 450 and C =
    // 200, none for T = 400.
    if (T_pad > T) g.zero_pad = input(ctx, GGML_TYPE_F32, E, T_pad - T, 1, "enc.zero_pad");

    const bool host = w.host_kernels;
    ggml_tensor* x = linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in, host);
    g.input_linear_out = dumped(x, "enc.input_linear.out");

    const size_t n_caps = hp.enc_layer_indices.size();
    std::vector<ggml_tensor*> caps(n_caps, nullptr);
    // The last block of the first half: 7 for 16 layers. A single layer gives -1, so the feedback
    // never runs and the check for ctc_logits further down rejects the model.
    const int32_t mid = L / 2 - 1;
    char name[64];
    // Reads the input tensors out of g, so it has to come after they have been created.
    const granite_conformer::BlockInputs in = granite_conformer::block_inputs(g, hp, C, NB, T);
    const granite_conformer::CtcFeedbackWeights ctc = granite_conformer::ctc_feedback_weights(w);
    for (int32_t i = 0; i < L; ++i) {
        granite_conformer::BlockTaps taps;
        x = granite_conformer::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(i)], in, host,
                                             i == 0 ? &taps : nullptr);
        if (x == nullptr) return {};
        if (i == 0) {
            g.block0_post_ff1 = dumped(taps.post_ff1, "enc.block.0.post_ff1");
            g.block0_post_attn = dumped(taps.post_attn, "enc.block.0.post_attn");
            g.block0_post_conv = dumped(taps.post_conv, "enc.block.0.post_conv");
            g.block0_post_ff2 = dumped(taps.post_ff2, "enc.block.0.post_ff2");
            g.block0_out = dumped(x, "enc.block.0.out");
        }
        if (i == mid || i == L - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            // Block 0 may be the middle one as well: a tensor keeps one name.
            ggml_tensor* t = i == 0 ? x : dumped(x, name);
            if (i == mid) g.block_before_mid_out = t;
            if (i == L - 1) g.block_last_out = t;
        }
        if (i == mid) {
            ggml_tensor* probs = nullptr;
            // From here on x carries the feedback, so the next block sees the changed stream,
            // while block_before_mid_out keeps the tensor from before it.
            x = granite_conformer::ctc_feedback(ctx, x, ctc, host, &g.ctc_logits, &probs);
            ggml_set_name(g.ctc_logits, "enc.ctc_logits");
            ggml_set_output(g.ctc_logits);
            g.ctc_logits_dump = g.ctc_logits;
            debug::mark_tensor_for_dump(g.ctc_logits);
            // Takes class 0 of every frame by viewing one element per row with the full row
            // stride. Such a view is not contiguous, so it must be copied before it can be
            // reshaped to one dimension.
            ggml_tensor* blank = ggml_view_2d(ctx, probs, 1, T, probs->nb[1], 0);
            g.mid_blank_probs = ggml_reshape_1d(ctx, ggml_cont(ctx, blank), T);
            ggml_set_name(g.mid_blank_probs, "enc.mid_blank_probs");
            ggml_set_output(g.mid_blank_probs);
        }
        // This runs after the feedback, so a capture of the middle block includes it. An index
        // listed twice fills both of its places.
        for (size_t c = 0; c < n_caps; ++c)
            if (capture_block(hp.enc_layer_indices[c], L) == i) caps[c] = x;
        if (i == L / 2) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            // With two layers this block is also the last one and already has its name, so it is
            // not dumped a second time.
            g.block_mid_out = i == L - 1 ? x : dumped(x, name);
        }
    }
    // The BPE head is optional; without it bpe_logits stays null and the loop that expands the
    // graph skips it.
    if (w.ctc_bpe_w != nullptr) {
        g.bpe_logits = linear(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x, host);
        ggml_set_name(g.bpe_logits, "enc.ctc_bpe_logits");
        ggml_set_output(g.bpe_logits);
    }
    ggml_tensor* cat = nullptr;
    // Captures are joined along the feature dimension in the order of the index list, not in layer
    // order: three captures of width 1024 give rows of 3072. An index that matched no block leaves
    // a gap and fails the build.
    for (size_t c = 0; c < n_caps; ++c) {
        if (caps[c] == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar encoder: missing capture for layer index %d",
                    hp.enc_layer_indices[c]);
            return {};
        }
        cat = cat == nullptr ? caps[c] : ggml_concat(ctx, cat, caps[c], 0);
    }
    if (cat == nullptr || g.ctc_logits == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar encoder: no captured layers or no middle block");
        return {};
    }
    // A lone capture is a block output already named for dumping: the
    // concatenation gets a node of its own so both names hold.
    if (n_caps == 1) cat = ggml_scale(ctx, cat, 1.0f);
    g.cat_out = named(cat, "enc.cat_out");
    ggml_set_output(g.cat_out);
    debug::mark_tensor_for_dump(g.cat_out);

    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return {};
    }
    // Every tensor that is read or dumped is made a root of its own, since the BPE logits or the
    // blank probabilities, for example, do not feed cat_out and would otherwise not be computed.
    for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.bpe_logits, g.mid_blank_probs, g.input_linear_out, g.block0_out,
                           g.block_before_mid_out, g.block_mid_out, g.block_last_out, g.block0_post_ff1,
                           g.block0_post_attn, g.block0_post_conv, g.block0_post_ff2})
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    g.zero_pad = granite_conformer::read_by(g.graph, g.zero_pad);
    return g;
}

// Pools the logits of each window, weighted by importance, takes the best class and applies the
// CTC collapse. bpe_logits holds T rows of V values. Unusable input leaves out empty, which a
// caller cannot tell from an all-blank result.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const std::vector<float>& bpe_logits,
                                        int32_t V, int32_t T, int32_t window, int32_t blank_id,
                                        std::vector<int32_t>& out) {
    out.clear();
    if (V <= 0 || T <= 0 || window <= 0) return;
    if (importance.size() < static_cast<size_t>(T)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
                importance.size(), T);
        return;
    }
    if (bpe_logits.size() < static_cast<size_t>(V) * static_cast<size_t>(T)) return;
    if (V < 2) return;
    // Rounded up, so a short last window still counts: T = 10 with a window of 4 gives three
    // windows, the last covering frames 8 and 9.
    const int64_t n_win = (static_cast<int64_t>(T) + window - 1) / window;
    std::vector<double> pooled(static_cast<size_t>(V));
    // Matches no class, so the first window can always emit its label.
    int64_t prev = -1;
    for (int64_t j = 0; j < n_win; ++j) {
        const int64_t t0 = j * window, t1 = std::min<int64_t>(t0 + window, T);
        double S = 0.0;
        for (int64_t t = t0; t < t1; ++t) S += importance[static_cast<size_t>(t)];
        int64_t label = blank_id;
        // A window with almost no importance is taken as blank, which also avoids dividing by a
        // sum near zero.
        if (S > 1e-9) {
            std::fill(pooled.begin(), pooled.end(), 0.0);
            for (int64_t t = t0; t < t1; ++t) {
                // The weights of a window add up to 1: importances of 0.2 and 0.6 become 0.25 and
                // 0.75.
                const double wt = importance[static_cast<size_t>(t)] / S;
                const float* row = bpe_logits.data() + static_cast<size_t>(t) * static_cast<size_t>(V);
                for (int32_t v = 0; v < V; ++v) pooled[static_cast<size_t>(v)] += wt * row[v];
            }
            // Equal maxima resolve to the last, as ggml's argmax does.
            label = 0;
            for (int32_t v = 1; v < V; ++v)
                if (pooled[static_cast<size_t>(v)] >= pooled[static_cast<size_t>(label)]) label = v;
        }
        // A repeated label is emitted once, but a blank in between resets prev: windows 5, 5,
        // blank, 5 emit the label twice. With blank at class 0 the token ids start at class 1, so
        // label 5 is written as 4.
        if (label != blank_id && label != prev)
            out.push_back(static_cast<int32_t>(blank_id == 0 ? label - 1 : label));
        prev = label;
    }
}

} // namespace orvel::granite_nar
