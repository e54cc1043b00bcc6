// The decoder graphs every audio-LLM family builds on the causal LM blocks in
// the same way: the one-token step with its argmax taken in the graph, and the
// prompt pass and step over several prompts at once against a batched cache.
// A family describes its decoder once (an Lm) and keeps its own argument
// checks and messages; these builders know no family.
#pragma once

#include <initializer_list>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/causal_lm.h"

namespace orvel::lm_graph {

// Node budget of a decoder graph: `fixed`, or more for a decoder deep enough
// to need it (a full graph aborts in ggml). A layer adds about fifty nodes;
// the margin covers the embedding and head.
size_t node_budget(size_t fixed, int32_t n_layers);
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// Names (unless name is null) and marks a graph input.
ggml_tensor* input(ggml_tensor* t, const char* name);

bool cache_ready(const causal_lm::KvCache& c);

// A decoder as the graph builders see it.
struct Lm {
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* head = nullptr; // the rows logits are taken against: the embedding when tied
    float rms_eps = 0.0f;
    int32_t hidden = 0;
    int32_t vocab = 0;
    causal_lm::BlockParams params;
    std::vector<causal_lm::BlockView> blocks; // one a layer
    float embed_scale = 1.0f;                 // applied to the input rows when not 1
    float logits_scale = 1.0f;                // applied to the logits when not 1
    size_t prefill_nodes = kPrefillNodes;
    size_t step_nodes = kStepNodes;
    const char* tag = "lm"; // starts the messages ("qwen3_asr", ...)
    // Marks the one-token step's logits (always an output) for the dumps.
    bool dump_step_logits = false;
    // Keeps the batched prompt pass's logits as an output.
    bool keep_batched_logits = false;
};

// The final norm; the head and the logits scale over normed rows; both.
ggml_tensor* final_norm(ggml_context* ctx, const Lm& lm, ggml_tensor* rows);
ggml_tensor* head(ggml_context* ctx, const Lm& lm, ggml_tensor* normed);
ggml_tensor* logits(ggml_context* ctx, const Lm& lm, ggml_tensor* rows);

// `x` times `s`, or `x` itself when s is 1.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float s);

// The prompt's rows with the audio rows in place of the placeholders' rows:
// emb [H, prefix + n_audio + suffix], audio [H, n_audio]. A fresh tensor, never
// `audio` itself, so that it can carry its own name.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int32_t prefix, int32_t n_audio,
                          int32_t suffix);

// The block views of a family's first min(blocks.size(), n_layers) layers,
// appended to lm.blocks; view_of maps one layer's record to its view.
template <class Block, class ViewOf>
void add_blocks(Lm& lm, const std::vector<Block>& blocks, int32_t n_layers, ViewOf view_of) {
    const size_t L = std::min(blocks.size(), static_cast<size_t>(std::max(n_layers, 0)));
    lm.blocks.reserve(lm.blocks.size() + L);
    for (size_t il = 0; il < L; ++il) lm.blocks.push_back(view_of(blocks[il]));
}

// A single prompt's pass through every block of lm over x [hidden, T]
// against a single-sequence cache (opts as block_prefill takes them, its
// last_row_only for the last block alone), each block's output named
// "dec.block.<il>.out" and appended to *block_out when given. Null after
// logging "<tag> decoder: block <il> failed".
ggml_tensor* prompt_blocks(ggml_context* ctx, ggml_cgraph* gf, const Lm& lm, const causal_lm::KvCache& cache,
                           ggml_tensor* x, int32_t T, ggml_tensor* mask, ggml_tensor* positions,
                           const causal_lm::BlockOpts& opts, std::vector<ggml_tensor*>* block_out = nullptr);

// The final norm of the blocks' rows (stored in *normed, named
// "dec.out_before_head") and the logits of its last row, [V], named
// `logits_name` and marked as the graph's output.
ggml_tensor* last_row_logits(ggml_context* ctx, const Lm& lm, ggml_tensor* rows, const char* logits_name,
                             ggml_tensor** normed);

// Builds `out` into gf, then every tap that is there, each kept for the
// tensor dumps (taps no other node reads would otherwise be dropped).
void expand_with_taps(ggml_cgraph* gf, ggml_tensor* out, std::initializer_list<ggml_tensor*> taps);

struct StepGraph {
    ggml_tensor* input_id = nullptr; // I32 [1]
    ggml_tensor* position = nullptr; // I32 [1]
    ggml_tensor* kv_idx = nullptr;   // I64 [1]: the cache row the token's K/V go to
    ggml_tensor* mask = nullptr;     // F16 [max_n_kv, 1]
    ggml_tensor* argmax = nullptr;   // I32 [1]
    ggml_tensor* logits = nullptr;   // F32 [V]
    ggml_cgraph* graph = nullptr;
    int32_t max_n_kv = 0;
};

struct PrefillGraphBatched {
    ggml_tensor* input_ids = nullptr;   // I32 [T_prompt_max, n_batch]
    ggml_tensor* audio_dense = nullptr; // F32 [H, T_prompt_max * n_batch]
    ggml_tensor* keep_mask = nullptr;   // F32 [1, T_prompt_max * n_batch]: 0 where an audio row goes
    ggml_tensor* positions = nullptr;   // I32 [T_prompt_max], shared
    ggml_tensor* mask = nullptr;        // F16 [T_prompt_max, T_prompt_max], shared
    ggml_tensor* kv_idx = nullptr;      // I64 [T_prompt_max, n_batch]
    ggml_tensor* last_idx = nullptr;    // I32 [1, n_batch]: each prompt's last row
    ggml_tensor* logits = nullptr;      // F32 [V, n_batch]
    ggml_tensor* argmax = nullptr;      // I32 [n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt_max = 0;
    int32_t T_enc_max = 0;
    int32_t n_batch = 0;
};

// The first four handles, argmax and graph are the shared step loop's record.
struct StepGraphBatched {
    ggml_tensor* input_ids = nullptr; // I32 [n_batch]
    ggml_tensor* positions = nullptr; // I32 [n_batch]
    ggml_tensor* kv_idx = nullptr;    // I64 [1, n_batch]
    ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1, 1, n_batch]
    ggml_tensor* logits = nullptr;    // F32 [V, n_batch]
    ggml_tensor* argmax = nullptr;    // I32 [n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;

    causal_lm::StepBatchedIO io() const { return {input_ids, positions, kv_idx, mask, argmax, graph}; }
};

// The one-token step over a single-sequence cache; checks its arguments and
// logs "<tag> step: ..." when it refuses (graph null).
StepGraph build_step(ggml_context* ctx, const Lm& lm, const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash);

// The batched builders take arguments their caller has checked (flash on,
// sizes at least 1, a batched cache of n_batch sequences holding the rows);
// the graph is null when a block cannot be built. The batched step takes its
// sequences through the blocks in groups of host_matvec::kStepCols while the
// node budget (lm.step_nodes) holds them, so that each sequence's logits are
// those of its own one-token step, bit for bit.
PrefillGraphBatched build_prefill_batched(ggml_context* ctx, const Lm& lm, const causal_lm::KvCache& cache,
                                          int32_t T_prompt_max, int32_t T_enc_max, int32_t n_batch);
StepGraphBatched build_step_batched(ggml_context* ctx, const Lm& lm, const causal_lm::KvCache& cache, int32_t max_n_kv,
                                    int32_t n_batch);

} // namespace orvel::lm_graph
