// Parakeet's cache-aware streaming encoder: each chunk of new mel frames runs
// once through a streaming build of the encoder whose layers read and rewrite
// per-layer caches in the session (projected keys and values, or normalised
// attention inputs, and the frames entering the causal convolution).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/hparams.h"
#include "models/parakeet/weights.h"
#include "orvel.h"

namespace orvel::parakeet {

class ParakeetModel;
class ParakeetSession;

// Cache tensors of one chunk, one per layer in each list. The caller fills
// the in-lists and the position projections; the builder fills the out-lists.
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor*> channel_in;
    std::vector<ggml_tensor*> time_in;
    std::vector<ggml_tensor*> channel_out;
    std::vector<ggml_tensor*> time_out;
    std::vector<ggml_tensor*> k_in;
    std::vector<ggml_tensor*> v_in;
    std::vector<ggml_tensor*> k_out;
    std::vector<ggml_tensor*> v_out;
    std::vector<ggml_tensor*> pos_proj;
    int64_t pos_proj_len = -1;
};

// Mel frames of the chunks: the first chunk has no context, later ones carry
// in - new context frames and drop the encoder frames those produce.
struct ChunkSchedule {
    int32_t new_first = 0, new_later = 0;
    int32_t in_first = 0, in_later = 0;
    int32_t drop_first = 0, drop_later = 0;
};

// 1 with a message when a count does not fit 32 bits.
orvel_status compute_chunk_schedule(const ParakeetHParams& hp, int32_t right_context, ChunkSchedule& out);

// Additive mask [c rows][K_len = T_cache + c columns] of one chunk: 0 where
// query r may see key column O, -inf elsewhere. right_context must be >= 0.
void fill_stream_cache_mask(std::vector<float>& mask, int32_t T_cache, int32_t c, int32_t cached_frames,
                            int32_t left_context, int32_t right_context);

// Entry points for the stream session, called after the shared work of
// begin / feed / finalize is done (geometry in the session's left and right
// context, decoder reset, audio appended).
orvel_status cache_aware_stream_begin(ParakeetSession* s, ParakeetModel* m);
orvel_status cache_aware_stream_feed(ParakeetSession* s, ParakeetModel* m);
orvel_status cache_aware_stream_finalize(ParakeetSession* s, ParakeetModel* m);

// Which caches a chunk attends through: kAuto picks keys and values unless
// tensor dumps are on; kChannel always recomputes them from the channel cache.
enum class CacheMode { kAuto, kChannel };

// Encodes and decodes one chunk: mel_chunk holds n_mels rows of n_frames
// values, the last new_frames of them new; drop encoder frames are removed
// after the pre-encoder.
orvel_status emit_streaming_chunk(ParakeetSession* s, const ParakeetModel* m, const float* mel_chunk,
                                  int32_t n_frames, int32_t drop, int32_t new_frames,
                                  CacheMode mode = CacheMode::kAuto);

// kv_type: 0 F32, 1 F16, 42 automatic. An empty build (null mel_in, out or
// graph) means failure, logged.
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_chunk_frames, int32_t drop_extra,
                                           StreamingEncoderCacheIO& io, int32_t kv_type, const char* backend_name);

// Memoises every layer's position projection for P positions from the
// session's positional table.
orvel_status ensure_pos_proj_cache(ParakeetSession* s, const ParakeetModel* m, int32_t P);

} // namespace orvel::parakeet
