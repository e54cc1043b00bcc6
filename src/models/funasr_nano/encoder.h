// The Fun-ASR-Nano audio graphs: the SAN-M encoder over stacked filterbank
// frames (no prefix rows, no head) and the adaptor that maps its rows to the
// language model's width. Neither changes the row count.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/funasr_nano/hparams.h"
#include "models/funasr_nano/weights.h"

namespace orvel::funasr_nano {

// Tensors belong to the caller's context; null when absent.
struct EncoderGraph {
    ggml_tensor* features = nullptr; // F32 [d_input, T], "frontend.in"
    ggml_tensor* pe = nullptr;       // F32 [d_input, T], "pe.in"
    ggml_tensor* output = nullptr;   // F32 [d_model, T], the tp-norm output

    ggml_tensor* features_out = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* encoders0_out = nullptr;
    ggml_tensor* enc_first = nullptr;
    ggml_tensor* enc_mid = nullptr;
    ggml_tensor* enc_last = nullptr;
    ggml_tensor* after_norm = nullptr;
    ggml_tensor* tp_first = nullptr;
    ggml_tensor* tp_mid = nullptr;
    ggml_tensor* tp_last = nullptr;
    ggml_tensor* tp_norm = nullptr;

    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* input = nullptr;  // F32 [encoder_dim, T], "adaptor.enc_in"
    ggml_tensor* output = nullptr; // F32 [llm_dim, T], "adaptor.out"
    ggml_tensor* linear1_out = nullptr;
    ggml_tensor* linear2_out = nullptr;
    ggml_tensor* block0_out = nullptr; // null without adaptor blocks
    ggml_cgraph* graph = nullptr;
};

// Compute-context bytes for each graph (tensor metadata only).
size_t encoder_ctx_bytes();
size_t adaptor_ctx_bytes();

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, int T);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, int T);

// Audio positions the prompt reserves for T stacked frames: one per eight
// with the low frame rate (rounded up), else T.
int compute_fake_token_len(int T, bool low_frame_rate);

} // namespace orvel::funasr_nano
