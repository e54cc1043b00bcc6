// Voxtral Realtime's tensor catalogue: the handle records of the embedder,
// the encoder blocks, the projector and the delay-conditioned decoder, and
// their look-up with type and shape checked.
#pragma once

#include <vector>

#include "ggml.h"
#include "models/voxtral_realtime/hparams.h"
#include "orvel.h"

namespace orvel::voxtral_realtime {

struct EncBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down_w = nullptr;
    ggml_tensor* down_b = nullptr;
};

struct DecBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr; // packed at load, in its own buffer
    ggml_tensor* ada1 = nullptr;
    ggml_tensor* ada2 = nullptr;
};

struct Weights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor* proj1 = nullptr;
    ggml_tensor* proj2 = nullptr;
    ggml_tensor* token_embd = nullptr; // also the head
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* time_inv_freq = nullptr;
    // The model runs on ggml's CPU backend alone: the whole-clip encoder
    // graphs take the host kernels.
    bool host_kernels = false;
};

// Looks every tensor up in a context holding the file's tensors; creates
// none. 1 for a null context, 4 on the first missing or mismatching tensor.
orvel_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);

} // namespace orvel::voxtral_realtime
