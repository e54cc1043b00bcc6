// The whole SenseVoice network as one graph: prefix rows, position table,
// SAN-M blocks, CTC head and log-softmax, for one utterance or a padded batch.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/sensevoice/hparams.h"
#include "models/sensevoice/weights.h"

namespace orvel::sensevoice {

// Tensors belong to the caller's context; null when absent.
struct EncoderGraph {
    ggml_tensor* features = nullptr;      // F32 [d_input, T, B]
    ggml_tensor* lid_idx = nullptr;       // I32 [1]
    ggml_tensor* event_emo_idx = nullptr; // I32 [2]
    ggml_tensor* textnorm_idx = nullptr;  // I32 [1]
    ggml_tensor* pe = nullptr;            // F32 [d_input, T + 4]
    ggml_tensor* attn_pad_mask = nullptr; // F32 [T + 4, 1, 1, B], batch masks only
    ggml_tensor* conv_pad_mask = nullptr; // F32 [1, T + 4, B], batch masks only
    ggml_tensor* log_probs = nullptr;     // F32 [vocab, T + 4, B]

    ggml_tensor* lid_emb = nullptr;
    ggml_tensor* event_emo_emb = nullptr;
    ggml_tensor* textnorm_emb = nullptr;
    ggml_tensor* with_prefix = nullptr;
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
    ggml_tensor* logits = nullptr;

    ggml_cgraph* graph = nullptr;
};

// Compute-context bytes of one encoder graph (metadata only).
constexpr size_t kComputeCtxBytes = 8u * 1024u * 1024u;

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                 int n_lfr_frames, int n_batch, bool batch_masks);

} // namespace orvel::sensevoice
