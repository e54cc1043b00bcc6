/*
 * Forwards each graph request to the Canary builder of the same name, adding the constant
 * kCohereGraphs where the builder takes a style. The family's differences in graph building
 * therefore sit in that one record, and the wrappers hold no state. Tensors and graph nodes belong
 * to the context the caller passes in.
 */
#include "models/cohere/graphs.h"

namespace orvel::cohere {

namespace {

// Starts from GraphStyle's defaults and changes only the fields named here, so a field added to
// GraphStyle keeps its default for this family until it is set. Being constexpr, it lets the
// record be built at compile time.
constexpr canary::GraphStyle cohere_style() {
    canary::GraphStyle s;
    s.tag = "cohere";
    s.dw_by_backend = true;
    s.mid_before_half = true;
    s.native_name = "enc.final";
    s.final_name = "enc_dec_proj.out";
    s.every_layer_out = true;
    return s;
}

} // namespace

// A constexpr object at namespace scope would normally be private to this source file. The extern
// declaration in graphs.h, included above, gives it external linkage, so that include must stay.
constexpr canary::GraphStyle kCohereGraphs = cohere_style();

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_cast_type, bool flash, const char* backend_name) {
    return canary::build_encoder_graph(ctx, w, hp, n_mel_frames, kv_cast_type, flash, backend_name, kCohereGraphs);
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& kv, int32_t T_enc) {
    return canary::build_cross_kv_graph(ctx, w, hp, kv, T_enc, kCohereGraphs);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& kv, int32_t T_max, int32_t n_batch) {
    return canary::build_cross_kv_graph_batched(ctx, w, hp, kv, T_max, n_batch, kCohereGraphs);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax, bool flash) {
    return canary::build_decoder_graph_kv(ctx, w, hp, kv, n_tokens, n_past, T_enc, argmax, flash, kCohereGraphs);
}

StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& kv, int32_t max_n_kv, int32_t T_enc, bool flash) {
    return canary::build_step_graph(ctx, w, hp, kv, max_n_kv, T_enc, flash, kCohereGraphs);
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& kv, int32_t L, int32_t T_max, int32_t B, bool flash) {
    return canary::build_step_graph_batched(ctx, w, hp, kv, L, T_max, B, flash, kCohereGraphs);
}

// The one wrapper that passes no style: the attention step depends only on its arguments.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const CohereKvCache& kv, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b, int32_t n_heads, int32_t d_model,
                              int32_t layer, int32_t T_enc, bool flash) {
    return canary::mha_cross_cached(ctx, x, kv, q_w, q_b, o_w, o_b, n_heads, d_model, layer, T_enc, flash);
}

} // namespace orvel::cohere
