// The Parakeet model and session objects, and the entry points the
// descriptor hands to the core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/parakeet/decoder.h"
#include "models/parakeet/encoder.h"
#include "models/parakeet/hparams.h"
#include "models/parakeet/host_decoder.h"
#include "models/parakeet/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::parakeet {

extern const orvel::Arch arch;

class ParakeetModel : public orvel_model {
public:
    ParakeetModel();
    ~ParakeetModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    ParakeetHParams hparams;
    ParakeetWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_context* fused_bn_ctx = nullptr;
    ggml_backend_buffer_t fused_bn_buf = nullptr;
    ggml_context* promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buf = nullptr;
    std::unique_ptr<orvel::MelFrontend> frontend;
    HostDecoderWeights host;
};

class ParakeetSession : public orvel_session {
public:
    ParakeetSession() = default;
    ~ParakeetSession() override;

    // Frees the compute context of the previous graph and clears the handle
    // into it; whatever graph was kept for reuse is gone with it.
    void free_compute_ctx();

    ggml_context* compute_ctx = nullptr;
    // Counts the compute contexts freed: a graph kept for reuse is valid
    // while the count is the one it was built under.
    uint64_t compute_gen = 0;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    ggml_tensor* enc_out = nullptr;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_out_host;
    // streaming: the stream's samples from trimmed_samples on (both modes
    // drop the front no later chunk or window reads)
    std::vector<float> stream_pcm;
    std::vector<TdtToken> stream_tokens;
    // buffered windows: the window audio and its masks, reused across windows
    std::vector<float> stream_window;
    std::vector<float> stream_mask;
    std::vector<float> stream_pad_mask;
    // The last window's raw log-mel, from which the next window takes the
    // frames both cover; tied to stream_pcm, cleared whenever that is.
    orvel::MelWindowCache stream_mel_cache;
    orvel_run_params stream_run_params{};
    ggml_context* cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buf = nullptr;
    std::vector<ggml_tensor*> cache_last_channel;
    std::vector<ggml_tensor*> cache_last_time;
    std::vector<ggml_tensor*> cache_last_k;
    std::vector<ggml_tensor*> cache_last_v;
    ggml_context* pos_proj_ctx = nullptr;
    ggml_backend_buffer_t pos_proj_buf = nullptr;
    std::vector<ggml_tensor*> pos_proj;
    int32_t pos_proj_len = -1;
    // The projections above were made from the buffered windows' table,
    // whose centre differs from the cache-aware chunks' at the same length.
    bool pos_proj_buffered = false;
    int32_t cached_frames = 0;
    int64_t consumed_mel_frames = 0;
    int64_t trimmed_samples = 0;
    int32_t right_context = 0;
    int32_t left_context = 0;
    int32_t chunk_new_mel_first = 0;
    int32_t chunk_new_mel = 0;
    int32_t chunk_in_mel_first = 0;
    int32_t chunk_in_mel = 0;
    int32_t chunk_drop_first = 0;
    int32_t chunk_drop = 0;
    bool first_chunk = true;
    int32_t chunk_index = 0;
    bool caches_allocated = false;
    LstmState dec_state;
    int32_t last_token = -1;
    // The streaming decoder's graphs, kept across windows and streams.
    TransducerGraphs stream_decode_graphs;
    int64_t decoded_frames = 0;
    int32_t buf_left_frames = 0;
    int32_t buf_chunk_frames = 0;
    int32_t buf_right_frames = 0;
    int32_t buf_left_samples = 0;
    int32_t buf_chunk_samples = 0;
    int32_t buf_right_samples = 0;
    int64_t buf_consumed_samples = 0;
    int64_t buf_left_ctx_samples = 0;
    int64_t buf_decode_samples = 0;
    int64_t buf_carried_samples = 0;
    bool buf_first_window_done = false;
    int32_t buf_window_index = 0;
    // The last window's graph, allocated on the scheduler: once windows are
    // full every one has the same shape, so the next one only uploads its
    // inputs. Valid while compute_gen equals buf_graph_gen.
    EncoderBuild buf_graph;
    uint64_t buf_graph_gen = 0;
    int32_t buf_graph_mel_frames = -1;
    BufferedStreamMaskOverride buf_graph_override;
    // The scheduler whose buffers were reserved for a full window of this
    // many samples; the growing windows before it fit there.
    ggml_backend_sched_t buf_reserved_sched = nullptr;
    int64_t buf_reserved_samples = 0;
    // Windows compute the last block for their decoded frames only; off,
    // every frame (tests compare the two).
    bool buf_trim_rows = true;
    bool buf_graph_trimmed = false;
    bool buffered_mode = false;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::parakeet
