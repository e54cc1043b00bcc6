// The GigaAM encoder graph for one utterance or a padded batch: two padded
// stride-2 convolutions (time / 4), then conformer blocks whose attention
// rotates the normalised input (NeoX rotary) before the query and key
// projections and whose convolution module normalises with a layer norm.
// Builds nodes only; the caller allocates the graph and uploads its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/gigaam/hparams.h"
#include "models/gigaam/weights.h"

namespace orvel::gigaam {

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;        // "mel.in" (T, M, B)
    ggml_tensor* out = nullptr;           // "enc.out", or the subsampling output without blocks
    ggml_tensor* attn_pad_mask = nullptr; // "enc.attn_pad_mask" (T', 1, 1, B), additive
    ggml_tensor* conv_pad_mask = nullptr; // "enc.conv_pad_mask" (T', 1, B, 1)
    ggml_tensor* sub_mask1 = nullptr;     // "enc.pre_encode.mask_s1" (T1, 1, B)
    ggml_tensor* sub_mask2 = nullptr;     // "enc.pre_encode.mask_s2" (T', 1, B)
    ggml_tensor* subsample_out = nullptr; // "enc.subsample.out" (d, T', B)
    ggml_tensor* positions = nullptr;     // "enc.positions" I32 (T')
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    ggml_tensor* enc_out = nullptr;       // the same tensor as out
    ggml_tensor* rnnt_encoded = nullptr;  // "rnnt.encoded" (d, T', B), what the decoders read
    int32_t mid_index = -1;
    int32_t last_index = -1;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_cgraph* graph = nullptr;
};

constexpr size_t kEncoderGraphNodes = 8192;
// Metadata of one encoder graph (tensors and the graph itself, no data).
constexpr size_t kComputeCtxBytes = 0x400000;

// Masks exist only for batch > 1 with with_masks. Flash attention is used
// for a backend name without "CPU" and no pad mask. A null graph means
// failure (logged).
EncoderBuild build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int n_frames,
                                 const char* backend_name, int batch, bool with_masks);

namespace testing {
// Score floats (T x T x heads x items) past which one utterance's attention
// takes the flash form on the CPU too, and a padded batch's goes in blocks of
// query rows (0 restores the default); returns the previous value.
// Process-wide; tests only.
int64_t set_plain_table_floats(int64_t n);
} // namespace testing

} // namespace orvel::gigaam
