// Voxtral Realtime's audio encoder graphs: the causal convolutional embedder,
// the sliding-window transformer blocks and the projector that turns ds
// embedder frames into one decoder-width audio token. The whole clip, a
// batch of clips, and the two incremental pieces a live stream runs (the
// embedder over a chunk of new mel frames with its convolution state, and
// the blocks over new frames against a ring of cached keys and values).
//
// The whole-clip graphs attend in blocks of query rows, each against the keys
// its window reaches, so their memory grows with the clip, not its square.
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
// Query rows per attention block of the whole-clip graphs: a multiple of
// ggml's 64-key flash tile, so each block's keys start on the tile edges
// the whole clip's keys have and a block's rows get the whole clip's bits.
constexpr int32_t kAttnBlockRows = 256;
constexpr int32_t kAttnKeyAlign = 64;
// Graph nodes one attention block adds (a generous count), and the most
// blocks per attention: longer clips take longer blocks, so the node budget
// (and the context sized by it) stays bounded at any length.
constexpr size_t kAttnBlockNodes = 16;
constexpr int32_t kMaxAttnBlocks = 1024;

// How the whole-clip graphs split the attention's T query rows: the first
// `head` rows against keys [0, head) (the whole clip when it is short),
// then `n_blocks` blocks of `rows` and a last one of `tail` rows (0: none),
// each against the keys from `lag` frames before its first row on.
struct AttnBlocks {
    int32_t T = 0;
    int32_t head = 0;
    int32_t rows = 0;
    int32_t n_blocks = 0;
    int32_t tail = 0;
    int32_t lag = 0;
};
// `rows` a positive multiple of kAttnKeyAlign (else, 0 for instance, the
// whole clip is one block), raised by whole tiles where the clip would take
// more than kMaxAttnBlocks blocks; T and W positive.
AttnBlocks attn_blocks(int32_t T, int32_t W, int32_t rows = kAttnBlockRows);

// The attention masks of the whole-clip graphs, [keys, rows] each: F32
// where the graph takes the host kernels (ggml's CPU backend alone, the
// flash plan), else F16.
struct AttnMasks {
    AttnBlocks blocks;
    ggml_tensor* head = nullptr; // [head, head]
    ggml_tensor* band = nullptr; // [lag + rows, rows], null without full blocks
    ggml_tensor* tail = nullptr; // [lag + tail, tail], null without a last block
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;    // F32 [num_mel_bins, n] frame-major
    ggml_tensor* positions = nullptr; // I32 [T_emb]
    ggml_tensor* attn_mask = nullptr; // [head, head]: masks.head ([T_emb, T_emb] for a short clip)
    AttnMasks masks;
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
    ggml_tensor* attn_mask = nullptr; // [head, head], shared: masks.head
    AttnMasks masks;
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

// `block_rows` as attn_blocks takes it.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool flash, int32_t block_rows = kAttnBlockRows);
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool flash,
                                                int32_t block_rows = kAttnBlockRows);
// The node budget of a whole-clip graph (one clip or a batch) of
// n_mel_frames, and the compute context it needs in MiB.
size_t encoder_graph_nodes(const HParams& hp, int32_t n_mel_frames, int32_t block_rows = kAttnBlockRows);
int32_t encoder_ctx_mib(const HParams& hp, int32_t n_mel_frames, int32_t block_rows = kAttnBlockRows);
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
// The same mask written into `mask` ([T, T] F16 or F32, allocated) a row at a time,
// so no host copy of the whole square is made beside the graph's.
void upload_sliding_window_mask(ggml_tensor* mask, int32_t T, int32_t W);
// One block's mask ([keys, rows] F16 or F32, allocated): query row i sees key j
// when 0 <= lag + i - j < W. lag 0 is the whole-clip mask.
void upload_window_block_mask(ggml_tensor* mask, int32_t lag, int32_t W);
// Every mask of a whole-clip graph.
void upload_attn_masks(const AttnMasks& masks, int32_t W);

} // namespace orvel::voxtral_realtime
