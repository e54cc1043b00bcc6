// Qwen3-ASR's audio encoder: mel frames cut into fixed chunks, a three-layer
// stride-2 convolution stem per chunk with a position code that restarts in
// every chunk, then transformer blocks over all rows of the utterance and a
// two-layer projector into the decoder's width.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/qwen3_asr/hparams.h"
#include "models/qwen3_asr/weights.h"

namespace orvel::qwen3_asr {

struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t last_chunk_aftercnn = 0;
    int32_t padded_tokens = 0;
    int32_t n_audio_tokens = 0;
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;   // F32 [chunk_frames, n_mels, 1, n_chunks]
    ggml_tensor* pos_emb = nullptr;  // F32 [d_model, per_chunk_aftercnn]
    ggml_tensor* attn_mask = nullptr; // [R, R], F16 with flash attention
    ggml_tensor* out = nullptr;      // F32 [output_dim, R]
    ggml_tensor* subsample_out = nullptr;
    ggml_tensor* pos_add_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_last_out = nullptr; // null with a single block
    ggml_tensor* ln_post_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_cgraph* graph = nullptr;
    EncoderTiming timing;
};

struct EncoderGraphBatched {
    ggml_tensor* mel_in = nullptr;    // F32 [2 n_window, n_mels, 1, n_batch * n_chunks_max]
    ggml_tensor* pos_emb = nullptr;   // F32 [d_model, per_chunk_aftercnn]
    ggml_tensor* attn_mask = nullptr; // [S, S, 1, n_batch]
    ggml_tensor* out = nullptr;       // F32 [output_dim, S, n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t rows_per_slot = 0;
};

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp);

// out: n_chunks blocks of n_mels x chunk_frames floats, each mel row's frames
// of the chunk first, the last chunk zero-padded on the right.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& timing,
                     std::vector<float>& out);

// length rows of channels values: sines in the first half, cosines in the
// second; all zero when channels is odd or either size is not positive.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, float max_timescale);

// Every row attends to every row of the utterance: n_audio_tokens squared zeros.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming& timing, const QwenAsrHParams& hp);

// With `host` (the plan is ggml's CPU backend alone) the block takes the
// shared fast form where it can; the mask is then read as F32.
ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& block,
                             int32_t d_model, int32_t n_heads, bool use_flash, bool host = false);

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash);

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool use_flash);

} // namespace orvel::qwen3_asr
