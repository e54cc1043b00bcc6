// The Parakeet encoder graph for one utterance or a padded batch: pre-encoder,
// optional sqrt(d) scaling, conformer blocks and the language-prompt network.
// Builds nodes only; the caller allocates the graph and uploads its inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/conformer.h"
#include "models/parakeet/hparams.h"
#include "models/parakeet/weights.h"

namespace orvel::parakeet {

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;           // "mel.in" [T_mel, n_mels, 1, B]
    ggml_tensor* pos_emb_in = nullptr;       // "pos_emb.in" [d, P]
    ggml_tensor* chunked_mask_in = nullptr;  // "attn.chunked_mask.in" [T, T], additive
    ggml_tensor* conv_pad_mask_in = nullptr; // "conv.pad_mask.in" [T,1,1,1] or "conv.pad_mask.batch.in" [T,1,B,1]
    ggml_tensor* attn_pad_mask_in = nullptr; // "attn.pad_mask.in" [T, 1, 1, B]
    ggml_tensor* prompt_one_hot_in = nullptr; // "prompt.one_hot.in" [num_prompts, T, B]
    ggml_tensor* pre_encode_masks[3] = {nullptr, nullptr, nullptr};
    ggml_tensor* out = nullptr;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_after_ff1 = nullptr;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_tensor* block0_after_ff2 = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    int32_t mid_index = -1;
    int32_t last_index = -1;
    ggml_tensor* final = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* prompted = nullptr;
    ggml_cgraph* graph = nullptr;
    // The encoder frames of the input, and the first of them `out` holds
    // (0 unless the graph was built for some rows only).
    int64_t frames = 0;
    int64_t out_first = 0;
    // The graph's size, for the scheduler that allocates it.
    size_t graph_nodes = 0;
};

// The output rows a buffered window reads: [first, first + count), or every
// row from `first` on when count < 0.
struct EncoderRows {
    int64_t first = 0;
    int64_t count = -1;
};

// Encoder frames of a buffered-streaming window.
struct BufferedStreamMaskOverride {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t valid = 0;
};

constexpr size_t kEncoderGraphNodes = 8192;

// Graph nodes the encoder over n_mel_frames in a batch of n_batch may need
// (the fixed count plus what the pre-encoder's pieces and the row-blocked
// attention of a long input add), to size its context; the graph itself is
// sized for the nodes it has (EncoderBuild::graph_nodes).
size_t encoder_graph_nodes(const ParakeetHParams& hp, int64_t n_mel_frames, int64_t n_batch);
// Graph context bytes for that graph: `base` plus the blocks' records.
size_t encoder_ctx_bytes(const ParakeetHParams& hp, int64_t n_mel_frames, int64_t n_batch, size_t base);

// kv_type: 0 F32, 1 F16, 42 automatic. n_batch < 2 is one item; padded
// matters only with n_batch >= 2. A null mel_in, out or graph means failure
// (logged). `pos_proj`, when given, holds every block's ready position
// projection [d_head, P, n_heads] for the P the graph needs; the graph then
// has no pos_emb_in (a list of another length or P is refused).
// `rows`, for one item with host products, computes the last block for those
// rows (widened where the packed product would leave them to ggml) and `out`
// holds rows [out_first, out_first + out->ne[1]), each bit for bit as the
// whole graph gives it; elsewhere, or rows outside the frames, every row.
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* override_mask, int32_t n_batch, bool padded,
                                 const std::vector<ggml_tensor*>* pos_proj = nullptr,
                                 const EncoderRows* rows = nullptr);

// The shared pre-encoder's view of the subsampling weights.
conformer::PreEncodeView pre_encode_view(const ParakeetWeights& w);

// The convolution forms for a backend (environment switches applied).
conformer::ConvPolicy conv_policy_for(const char* backend_name, bool causal);
// Block parameters every Parakeet encoder shares; callers add their masks.
conformer::BlockParams block_params_for(const ParakeetHParams& hp, int32_t kv_type,
                                        const conformer::ConvPolicy& policy);

// The key/value cast of a session's precision: 0 F32, 1 F16, automatic otherwise.
int32_t kv_cast_type_for(int32_t precision);

// Writes the encoder taps every run shares (pre-encoder output, block-0
// stages, the middle and last block outputs) when dumps are on; absent taps
// are skipped.
void dump_encoder_taps(const EncoderBuild& eb);

// The block-0 observer: names and keeps the block's stage tensors in the
// EncoderBuild passed as user data.
void parakeet_block0_observer_cb(void* user, const char* stage, ggml_tensor* t);

} // namespace orvel::parakeet
