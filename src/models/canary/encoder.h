// The Canary encoder graph (FastConformer over 128-bin log-mel features,
// optionally projected into the decoder width), its relative-position table,
// and the graphs that turn the encoder output into every decoder layer's
// cross-attention keys and values in the KV cache. Builders add nodes only;
// the caller allocates the graph and uploads its inputs.
//
// A GraphStyle names the family in messages and holds what a family built
// from the same layers does differently, so that it reuses these builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/conformer.h"
#include "models/canary/hparams.h"
#include "models/canary/model.h"
#include "models/canary/weights.h"

namespace orvel::canary {

constexpr int32_t kMaxDumpLayers = 64;

struct GraphStyle {
    const char* tag = "canary";
    // Direct depthwise convolution: false keeps it on unless switched off,
    // in the blocks only; true turns it on only for backends named with
    // "Vulkan" or "CUDA" (unless switched), in the pre-encode as well.
    bool dw_by_backend = false;
    // The middle block tapped for dumps: n_layers / 2, or the one before it
    // (block 0 for a one-block encoder).
    bool mid_before_half = false;
    // Names of the encoder output before and after the projection.
    const char* native_name = "enc.native";
    const char* final_name = "enc.final";
    // Every decoder layer's output named "dec.block.%d.out" and recorded
    // (the first kMaxDumpLayers), in place of three sub-block taps of three
    // layers.
    bool every_layer_out = false;
};

extern const GraphStyle kCanaryGraphs;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;     // "mel.in" [n_mel_frames, 128]
    ggml_tensor* pos_emb_in = nullptr; // "pos_emb.in" [d, 2T' - 1]
    ggml_tensor* out = nullptr;        // [D, T_enc]
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    ggml_tensor* native = nullptr; // before the projection
    ggml_tensor* final = nullptr;  // after it ("enc.final")
    ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor* enc_in = nullptr; // "dec.encoder_out"
    ggml_cgraph* graph = nullptr;
};

// Graph sizes: the fixed floors, raised for deep models so that every node
// fits (ggml aborts on a full graph).
size_t encoder_graph_nodes(const EncDecHParams& hp);
// The encoder graph over n_mel_frames: the above plus what the row-blocked
// attention of a long input adds (see conformer::row_block_nodes).
size_t encoder_graph_nodes(const EncDecHParams& hp, int64_t n_mel_frames);
size_t cross_kv_graph_nodes(const EncDecHParams& hp, bool batched);
// Bytes of a no-allocation context holding a graph of `nodes` nodes and as
// many tensors.
size_t graph_ctx_bytes(size_t nodes);

// kv_cast_type: 0 F32, 1 F16, conformer::kKvCastAuto otherwise. Every
// handle null (and the reason logged) on failure.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_cast_type, bool flash, const char* backend_name,
                                 const GraphStyle& style = kCanaryGraphs);

// The convolution forms of an encoder on the named backend.
conformer::ConvPolicy conv_policy(const char* backend_name, const GraphStyle& style);

// The key/value cast of a session precision: 0 F32, 1 F16, automatic otherwise.
int32_t kv_cast_type_for(int32_t precision);

// Relative positions T' - 1 down to -(T' - 1): 2T' - 1 rows of d columns,
// sin in the even and cos in the odd columns (a last odd column stays 0).
void fill_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t n_frames);

// Writes every decoder layer's cross keys and values of a [D, T_enc] encoder
// output into the single-utterance cache. Refuses (empty record, logged) a
// cache that is not allocated, batched or sized for another T_enc.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                  const CanaryKvCache& kv, int32_t T_enc, const GraphStyle& style = kCanaryGraphs);
// The same for [D, T_max, n_batch] into the batched cache.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                          const CanaryKvCache& kv, int32_t T_max, int32_t n_batch,
                                          const GraphStyle& style = kCanaryGraphs);

// F16 and quantised weights accumulate in F32; the bias is added when given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

} // namespace orvel::canary
