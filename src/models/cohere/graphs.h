// Cohere ASR's graphs: Canary's builders in this family's style. The encoder
// takes direct depthwise convolution by default only on Vulkan and CUDA (the
// pre-encode too) and names its output "enc.final" before the projection and
// "enc_dec_proj.out" after it; the prompt graph records every layer's output
// as "dec.block.%d.out"; every head is the token embedding.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/canary/decoder.h"
#include "models/canary/encoder.h"
#include "models/cohere/model.h"

namespace orvel::cohere {

extern const canary::GraphStyle kCohereGraphs;

using EncoderGraph = canary::EncoderGraph;
using CrossKvGraph = canary::CrossKvGraph;
using DecoderGraph = canary::DecoderGraph;
using StepGraph = canary::StepGraph;
using StepGraphBatched = canary::StepGraphBatched;

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_cast_type, bool flash, const char* backend_name);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& kv, int32_t T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& kv, int32_t T_max, int32_t n_batch);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& kv, int32_t max_n_kv, int32_t T_enc, bool flash);
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& kv, int32_t L, int32_t T_max, int32_t B, bool flash);
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const CohereKvCache& kv, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b, int32_t n_heads, int32_t d_model,
                              int32_t layer, int32_t T_enc, bool flash);

} // namespace orvel::cohere
