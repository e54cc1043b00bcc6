// The relative-position attention's core for ggml's CPU backend as one
// operator: content scores (q + bias_u) . k, plus the position scores and
// masks the graph supplies, scaled, soft-max, times the values, written as
// [d_model, T_q, B] for the output projection. Everything stays F32 (ggml's
// flash kernel rounds keys, values and the mask to F16), and the work splits
// over ggml's own compute threads in equal runs of (item, head, query row)
// rows.
//
// A query row's result depends only on that row, the keys and values, and
// its masks: not on the other rows, the batch's padding (masked keys add
// exact zeros) or the thread count.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace orvel::host_attention {

// Largest key count, and key count times head width, of one pass over every
// key; longer inputs go through the keys (and the position columns the
// operator makes) in tiles of that size, each query row keeping a running
// soft-max, so the operator's memory stays bounded at any length. Heads
// wider than kMaxHeadDim keep ggml's attention.
constexpr long long kMaxKeys = 8192;
constexpr long long kMaxHeadDim = 256;
constexpr long long kMaxKeyFloats = 1 << 19;

struct Inputs {
    ggml_tensor* q = nullptr;      // projected queries [d_model, T_q, B], F32
    ggml_tensor* bias_u = nullptr; // [d_head, H], F32, contiguous
    ggml_tensor* k = nullptr;      // projected keys [d_model, T_kv, B], F32
    ggml_tensor* v = nullptr;      // projected values [d_model, T_kv, B], F32
    ggml_tensor* pos = nullptr;    // position scores [T_kv, T_q, H, B], F32 (a strided view is fine)
    // Instead of `pos`: the position projections [d_head, P, H] (F32 rows,
    // any strides) and bias_v [d_head, H]; query row i's score for key j is
    // then (q_i + bias_v) . proj[pos_first - i + j], computed in the operator
    // (only the scores read, no table of them). Needs pos_first >= T_q - 1
    // and pos_first + T_kv <= P.
    ggml_tensor* pos_proj = nullptr;
    ggml_tensor* bias_v = nullptr;
    long long pos_first = 0;
    // Additive masks, each repeatable to [T_kv, T_q, H, B] (opt).
    ggml_tensor* chunk_mask = nullptr;
    ggml_tensor* pad_mask = nullptr;
    // Key ranges [2, T_q] F32, contiguous (opt): query row i sees keys
    // lo <= j < hi only (whole numbers, lo then hi), as if an additive mask
    // held -inf elsewhere, without a [T_kv, T_q] table.
    ggml_tensor* key_bounds = nullptr;
    float scale = 1.0f;
    // Rotary positions (opt, plain attention only): a table of
    // host_rope::table's form, F32 [d_head, T] with T = T_q = T_kv. Query
    // row i and key row j are rotated by table rows i and j as the operator
    // reads them, to the bits of rotating q and k with host_rope::neox first.
    ggml_tensor* rope = nullptr;
    // With neither `pos` nor `pos_proj`, and no bias_u: plain scaled
    // dot-product attention, softmax(scale * (q k^T + masks)) v, over this
    // many heads of d_model / n_heads (the rotary encoders rotate their
    // queries and keys before they get here).
    long long n_heads = 0;
};

// True when this processor runs the operator (AVX2 with FMA).
bool available();

// True when attend() takes these inputs.
bool takes(const Inputs& in);

// softmax(scale * ((q + bias_u) k^T + pos + chunk_mask + pad_mask)) v per head
// (pos from pos_proj when given, keys outside key_bounds at -inf),
// as [d_model, T_q, B]; a row whose every key is masked gives zeros. Null
// when takes() is false.
ggml_tensor* attend(ggml_context* ctx, const Inputs& in);

namespace testing {
// Keys per tile from now on (rounded up to a panel of 16; 0 restores the
// one-pass bounds); returns the previous setting. Process-wide; tests only,
// set between graphs.
long long set_tile_keys(long long n);
} // namespace testing

} // namespace orvel::host_attention
