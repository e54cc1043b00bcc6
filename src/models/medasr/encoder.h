// The MedASR encoder graph for one utterance or a padded batch: two-stage
// convolutional subsampling, conformer blocks with weighted residuals and
// rotary attention, output norm and CTC projection. Builds nodes only; the
// caller allocates the graph and uploads its inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/medasr/hparams.h"
#include "models/medasr/weights.h"

namespace orvel::medasr {

constexpr size_t kEncoderGraphNodes = 8192;
constexpr size_t kComputeCtxBytes = 4u << 20;

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;    // "mel.in" (M, T, 1, B), frame-major
    ggml_tensor* positions = nullptr; // "enc.positions" I32 (T2)
    std::vector<ggml_tensor*> bn_scale; // "enc.block.%d.conv_bn.scale" (h)
    std::vector<ggml_tensor*> bn_shift; // "enc.block.%d.conv_bn.bias" (h)
    ggml_tensor* attn_pad_mask = nullptr; // "enc.attn_pad_mask" (T2, 1, 1, B)
    ggml_tensor* conv_pad_mask = nullptr; // "enc.conv_pad_mask" (T2, 1, B, 1)
    ggml_tensor* out = nullptr;           // raw logits, or the subsampling output without blocks
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsampling_out = nullptr; // (h, T2, B)
    ggml_tensor* dense_0_out = nullptr;
    ggml_tensor* conv_0_out = nullptr;
    ggml_tensor* conv_1_out = nullptr;
    ggml_tensor* block0_post_ff1 = nullptr;
    ggml_tensor* block0_post_attn = nullptr;
    ggml_tensor* block0_post_conv = nullptr;
    ggml_tensor* block0_post_ff2 = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* out_norm = nullptr;      // "enc.out_norm.out" (h, T2, B)
    ggml_tensor* logits_raw = nullptr;    // "enc.ctc_logits.raw" (V, T2, B)
    ggml_tensor* logits = nullptr;        // "enc.ctc_logits" (T2, V, B)
    bool flash = false;                   // whether attention went through flash
};

// n_frames mel frames per item; batch < 1 counts as 1; masks only with
// batch > 1. A null mel input, output or graph means failure (logged).
EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int n_frames,
                                 const char* backend_name, int batch, bool with_masks);

namespace testing {
// Score floats (T x T x heads x items) past which attention outside the
// flash form goes in blocks of query rows (0 restores the default); returns
// the previous value. Process-wide; tests only.
int64_t set_plain_table_floats(int64_t n);
} // namespace testing

} // namespace orvel::medasr
