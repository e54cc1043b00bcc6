// Moonshine Streaming's graph builders: the framed sliding-window encoder,
// the adapter, the whole-utterance cross-attention cache fill, the two halves
// of the incremental cross path (per-window projection to host memory and the
// commit of host K/V into the cache), the decoder step against the KV cache
// and the batched cross-cache and step graphs. Each only creates tensors and
// a graph in the caller's no-allocation context; a null graph in the returned
// record means failure (logged).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/moonshine/graphs.h"
#include "models/moonshine_streaming/hparams.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/weights.h"

namespace orvel::moonshine_streaming {

constexpr int kEncoderGraphNodes = 8192;
constexpr int kAdapterGraphNodes = 4096;
constexpr int kCrossKvGraphNodes = 4096;
constexpr int kDecoderGraphNodes = 8192;
constexpr int kBatchedCrossGraphNodes = 8192;
constexpr int kBatchedStepGraphNodes = 16384;

struct EncoderBuild {
    ggml_tensor* audio_in = nullptr;
    // Per layer one of the two (the other null): the window's key ranges,
    // F32 [2, T], where the block runs the host attention; else its mask,
    // F32 [T, T].
    std::vector<ggml_tensor*> mask_in;
    std::vector<ggml_tensor*> bounds_in;
    ggml_tensor* out = nullptr;
    ggml_tensor* dbg_audio_in = nullptr;
    ggml_tensor* cmvn_out = nullptr;
    ggml_tensor* comp_out = nullptr;
    ggml_tensor* linear_out = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    std::vector<ggml_tensor*> block_out;
    ggml_tensor* final_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

struct MoonshineStreamingAdapterGraph {
    ggml_tensor* enc_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_cgraph* graph = nullptr;
};

using MoonshineStreamingCrossKvGraph = moonshine::MoonshineCrossKvGraph;

struct CrossKVProjectionBuild {
    ggml_tensor* input = nullptr;
    std::vector<ggml_tensor*> k_out;
    std::vector<ggml_tensor*> v_out;
    ggml_cgraph* graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor*> k_in;
    std::vector<ggml_tensor*> v_in;
    ggml_cgraph* graph = nullptr;
};

using MoonshineStreamingDecoderGraph = moonshine::MoonshineDecoderGraph;
using MoonshineStreamingBatchedStepGraph = moonshine::MoonshineBatchedStepGraph;

// Encoder frames for n samples: ceil(ceil((n / f) / 2) / 2); 0 when n <= 0,
// f <= 0 or n < f.
int32_t encoder_t_enc(const MoonshineStreamingHParams& hp, int32_t n_samples);

// T x T floats, row i the query frame: 0 where -right < i - j < left, else -inf.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, std::vector<float>& out);
// The same window as key ranges [lo, hi) per query row, lo then hi ([2, T]):
// the keys the mask's row leaves at 0 (an empty range where it has none).
void build_sliding_window_bounds(int32_t T, int32_t left, int32_t right, std::vector<float>& out);
// The window layers' inputs of an encoder graph, filled.
void upload_window_inputs(const EncoderBuild& eg, const MoonshineStreamingHParams& hp);

// Whether block i of n is dumped: all of them up to 8, else the first, the
// last and those nearest a quarter, half and three quarters (ties to even).
bool dump_block_index(int32_t i, int32_t n);

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int32_t n_samples, bool flash);
MoonshineStreamingAdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t T);
MoonshineStreamingCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                    const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingKvCache& cache, int32_t T);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int32_t n_frames);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingKvCache& cache, int32_t T);
MoonshineStreamingDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                      const MoonshineStreamingHParams& hp,
                                                      MoonshineStreamingKvCache& cache, int32_t n_tokens,
                                                      int32_t n_past, int32_t T, bool use_argmax, bool flash);

// The gated feed-forward is Moonshine's: one definition for both families.
using moonshine::ffn_decoder_swiglu;

MoonshineStreamingCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                            const MoonshineStreamingHParams& hp,
                                                            MoonshineStreamingKvCache& cache, int32_t T_max,
                                                            int32_t batch);
MoonshineStreamingBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                            const MoonshineStreamingHParams& hp,
                                                            MoonshineStreamingKvCache& cache, int32_t n_kv,
                                                            int32_t T_max, int32_t batch, bool flash);

} // namespace orvel::moonshine_streaming
