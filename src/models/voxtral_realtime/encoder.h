// Voxtral Realtime's audio encoder graphs: the causal convolutional embedder,
// the sliding-window transformer blocks and the projector that turns ds
// embedder frames into one decoder-width audio token. The whole clip, a
// batch of clips, and the two incremental pieces a live stream runs (the
// embedder over a chunk of new mel frames with its convolution state, and
// the blocks over new frames against a ring of cached keys and values).
//
// Builders only describe graphs; callers allocate them with the session's
// scheduler, fill the inputs and compute. A refused build is logged and
// leaves the graph null.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "models/voxtral_realtime/hparams.h"
#include "models/voxtral_realtime/weights.h"

namespace orvel::voxtral_realtime {

constexpr size_t kEncoderNodes = 8192;
constexpr size_t kEmbedderChunkNodes = 2048;
constexpr size_t kEncoderChunkNodes = 8192;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;    // F32 [num_mel_bins, n] frame-major
    ggml_tensor* positions = nullptr; // I32 [T_emb]
    ggml_tensor* attn_mask = nullptr; // F16 [T_emb, T_emb]
    ggml_tensor* out = nullptr;       // the projector output
    ggml_tensor* embedder_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
    int32_t T_emb = 0;
    int32_t T_out = 0;
};

struct EncoderGraphBatched {
    ggml_tensor* mel_in = nullptr;    // F32 [num_mel_bins, n, n_batch]
    ggml_tensor* positions = nullptr; // I32 [T_emb], shared
    ggml_tensor* attn_mask = nullptr; // F16 [T_emb, T_emb], shared
    ggml_tensor* out = nullptr;       // F32 [h, T_out, n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t T_emb = 0;
    int32_t T_out = 0;
    int32_t n_batch = 0;
};

struct EmbedderChunkGraph {
    ggml_tensor* mel_in = nullptr;      // F32 [num_mel_bins, n_new_mel]
    ggml_tensor* conv0_cache = nullptr; // F32 [num_mel_bins, 2]: the two mel frames before the chunk
    ggml_tensor* conv1_cache = nullptr; // F32 [d, 1]: the last convolution-0 frame before it
    ggml_tensor* out = nullptr;         // F32 [d, n_new_mel / 2]
    ggml_tensor* conv1_cache_next = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor* embed_in = nullptr;  // F32 [d, n_new]
    ggml_tensor* positions = nullptr; // I32 [n_new], absolute
    ggml_tensor* mask = nullptr;      // F16 [read_len, n_new]
    ggml_tensor* proj_out = nullptr;  // F32 [h, n_new / ds]
    ggml_tensor* enc_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_tokens = 0;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool flash);
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new_mel);
// The ring holds, per layer, n_ctx rows of n_heads * head_dim F32 values
// (layer L's rows from L * n_ctx). The new frames' K and V go to rows
// write_slot ... write_slot + n_new - 1; attention reads rows read_start ...
// read_start + read_len - 1, the new ones included.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);

// The whole-clip mask: 0 where the key is at most W - 1 frames before the
// query (or the query itself), -inf elsewhere; row-major [query][key].
std::vector<float> sliding_window_mask(int32_t T, int32_t W);
// The same mask written into `mask` ([T, T] F16, allocated) a row at a time,
// so no host copy of the whole square is made beside the graph's.
void upload_sliding_window_mask(ggml_tensor* mask, int32_t T, int32_t W);

} // namespace orvel::voxtral_realtime
