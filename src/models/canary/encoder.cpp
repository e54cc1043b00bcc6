/*
 * Builds the graphs that turn mel frames into encoder states and encoder states into the decoder's
 * cached cross-attention keys and values, along with the sizes and position table they need. The
 * encoder graph runs first; its output is the input of a cross graph, whose copies fill the
 * CanaryKvCache that the decoder reads. Graph building only records operations, so callers
 * allocate, upload the inputs and compute. The convolution policy picks kernels from the backend
 * name and the GraphStyle. On refusal the returned record has a null graph.
 */
#include "models/canary/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"

namespace orvel::canary {

namespace {

// These floors outweigh the per-layer formulas for ordinary depths: 30 encoder blocks give 30 *
// 512 + 1024, exactly 16384, and 32 blocks raise it to 17408. The cross floors hold up to 252
// decoder layers, or 508 when batched.
constexpr size_t kEncoderNodesFloor = 16384;
constexpr size_t kCrossNodesFloor = 4096;
constexpr size_t kCrossBatchedNodesFloor = 8192;
// Generous per-layer node counts (a conformer block builds about 150).
constexpr size_t kNodesPerEncoderBlock = 512;
// With the plain product, a layer makes two multiplications, two bias additions, two views and two
// copies, eight nodes in total, so 16 leaves room for a product that builds more.
constexpr size_t kNodesPerCrossLayer = 16;

ggml_tensor* new_input(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The cross tensors must hold exactly the layers, width, batch and frames a
// graph writes, or its views would reach past them.
bool cross_cache_fits(const CanaryKvCache& kv, const EncDecHParams& hp, int32_t T, int32_t B) {
    // The tests run from cheap to detailed, and the tensors are checked for null before their
    // elements are counted. Batch and frame count are compared on their own as well, because 2
    // utterances of 100 frames and 1 of 200 have the same number of elements but different
    // layouts.
    if (!kv.allocated() || kv.cross_k == nullptr || kv.cross_v == nullptr) return false;
    const int64_t want = static_cast<int64_t>(hp.dec_n_layers) * hp.dec_d_model * B * T;
    return kv.T_enc == T && kv.n_batch == B && ggml_nelements(kv.cross_k) == want &&
           ggml_nelements(kv.cross_v) == want;
}

} // namespace

// The style with its default field values, which the decoder builders take when the caller passes
// none.
const GraphStyle kCanaryGraphs{};

size_t encoder_graph_nodes(const EncDecHParams& hp) {
    const size_t n = hp.enc_n_layers > 0 ? static_cast<size_t>(hp.enc_n_layers) : 0;
    return std::max(kEncoderNodesFloor, n * kNodesPerEncoderBlock + 1024);
}

// Adds room for the row blocks, whose number depends on the input length. The frame count is
// estimated as the mel count over the subsampling factor plus one, so 1000 mel frames at factor 8
// give 126. The max guards against division by zero.
size_t encoder_graph_nodes(const EncDecHParams& hp, int64_t n_mel_frames) {
    const int64_t frames = n_mel_frames / std::max(hp.subsampling_factor, 1) + 1;
    return encoder_graph_nodes(hp) +
           static_cast<size_t>(conformer::row_block_nodes(frames, hp.enc_n_heads, 1, hp.enc_n_layers));
}

size_t cross_kv_graph_nodes(const EncDecHParams& hp, bool batched) {
    const size_t n = hp.dec_n_layers > 0 ? static_cast<size_t>(hp.dec_n_layers) : 0;
    return std::max(batched ? kCrossBatchedNodesFloor : kCrossNodesFloor, n * kNodesPerCrossLayer + 64);
}

// Covers tensor descriptors, the graph structure and some slack, but no tensor data. The context
// must therefore be created with no_alloc, with the data placed in backend buffers.
size_t graph_ctx_bytes(size_t nodes) {
    return nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + 4096;
}

// For weights not stored as F32, the product is asked to accumulate in F32, which limits the
// rounding loss on backends that would otherwise use half precision. A null bias gives the bare
// product.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type != GGML_TYPE_F32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// The cross keys and values of every encoder row, once per utterance: on
// the CPU backend alone the packed product, whose columns stay F32 (ggml's
// F16 product rounds the encoder output to F16 first).
ggml_tensor* cross_linear(ggml_context* ctx, const CanaryWeights& w, ggml_tensor* wt, ggml_tensor* b, ggml_tensor* x) {
    // The buffer is tested for null before its kind is queried. The packed product reads the
    // weights directly through the CPU, so weights in device memory take the ordinary graph
    // product.
    const bool host = w.host_products && wt->buffer != nullptr && ggml_backend_buffer_is_host(wt->buffer);
    return host ? host_gemm::linear(ctx, wt, x, b, true) : linear(ctx, wt, b, x);
}

int32_t kv_cast_type_for(int32_t precision) {
    return precision == ORVEL_PRECISION_F32 ? 0 : (precision == ORVEL_PRECISION_F16 ? 1 : conformer::kKvCastAuto);
}

// Builds sinusoids for relative offsets from T - 1 down to -(T - 1), one row per offset: 3 frames
// give 5 rows for 2, 1, 0, -1, -2. Sines sit in even columns and cosines in odd ones. Both vectors
// are resized here, so a caller can reuse them between inputs. Non-positive sizes give an empty
// table.
void fill_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t n_frames) {
    const size_t D = d > 0 ? static_cast<size_t>(d) : 0;
    const int64_t T = n_frames > 0 ? n_frames : 0;
    const size_t R = T > 0 ? static_cast<size_t>(2 * T - 1) : 0;
    const size_t half = D / 2;
    inv_freq.resize(half);
    // -ln(10000) as the single-precision constant the model was trained with.
    const float step = -9.2103405f / static_cast<float>(d > 0 ? d : 1);
    // The frequencies fall geometrically from 1: for width 4 they are 1 and about 0.01.
    for (size_t i = 0; i < half; ++i) inv_freq[i] = std::exp(static_cast<float>(2 * i) * step);
    // Zero filling matters for an odd width, where the sine and cosine pairs leave the last column
    // unwritten.
    table.assign(R * D, 0.0f);
    for (size_t j = 0; j < R; ++j) {
        // The subtraction is done in signed 64-bit integers because j is unsigned, and the second
        // half of the rows needs negative offsets. The middle row has offset 0 and alternates 0
        // and 1.
        const float p = static_cast<float>(T - 1 - static_cast<int64_t>(j));
        float* row = table.data() + j * D;
        for (size_t i = 0; i < half; ++i) {
            const float a = p * inv_freq[i];
            row[2 * i] = std::sin(a);
            row[2 * i + 1] = std::cos(a);
        }
    }
}

// Gathers the convolution choices for one backend. With dw_by_backend, the direct depthwise form
// is the default just for names containing "Vulkan" or "CUDA", matched by case; otherwise it is
// the default everywhere. The two environment variable names are handed over together with that
// default.
conformer::ConvPolicy conv_policy(const char* backend_name, const GraphStyle& style) {
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    bool dw_default = true;
    if (style.dw_by_backend) {
        // The null test has to come first, since strstr may not be given a null string.
        dw_default = backend_name != nullptr &&
                     (std::strstr(backend_name, "Vulkan") != nullptr || std::strstr(backend_name, "CUDA") != nullptr);
    }
    policy.direct_dw = conformer::resolve_conv_direct("ORVEL_CONV_DIRECT_DW", "ORVEL_CONV_NO_DIRECT_DW", dw_default);
    policy.causal = false;
    policy.host_kernels = host_ops::runs_on_host(backend_name);
    // On ggml's CPU backend the pre-encode takes its channels-last form,
    // whose stages the host kernels finish in one pass each; elsewhere the
    // style decides.
    policy.direct_dw_pre_encode = policy.host_kernels ? !env::flag("ORVEL_CONV_NO_DIRECT_DW")
                                                      : style.dw_by_backend && policy.direct_dw;
    return policy;
}

// Chains the pre-encode stage, the conformer blocks and an optional projection, and returns the
// tensors to fill and to read. Arguments and geometry are checked before any node is made. Test
// the graph field for success: some early returns leave other fields already set.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_cast_type, bool flash, const char* backend_name,
                                 const GraphStyle& style) {
    const char* tag = style.tag;
    EncoderGraph eg;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", tag,
                static_cast<void*>(ctx), n_mel_frames);
        return eg;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", tag,
                hp.subsampling_factor, hp.num_mels);
        return eg;
    }
    // A record with fewer blocks than the count says would be indexed past
    // its end.
    if (w.blocks.empty() || w.blocks.size() != static_cast<size_t>(hp.enc_n_layers)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: %zu blocks loaded but n_layers=%d", tag, w.blocks.size(),
                hp.enc_n_layers);
        return eg;
    }

    conformer::ConvPolicy policy = conv_policy(backend_name, style);
    // Both conditions are needed: the backend must run on the host, and the weights must be marked
    // for host products.
    policy.host_products = policy.host_kernels && w.host_products;

    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
    if (mel == nullptr) return eg;
    ggml_set_name(mel, "mel.in");
    ggml_set_input(mel);

    ggml_tensor* x = conformer::build_pre_encode(ctx, pre_encode_view(w), mel, policy, "enc.pre_encode", tag, nullptr);
    if (x == nullptr) return eg;
    eg.pre_encode_out = x;
    debug::mark_tensor_for_dump(x);

    const int64_t d = hp.enc_d_model;
    // The length is read from the built tensor rather than computed from the mel count, so the
    // position input matches whatever the subsampling produced. For 126 frames it has 251 columns,
    // the row count fill_pos_table makes when called with 126.
    const int64_t T = x->ne[1];
    ggml_tensor* pos = new_input(ctx, "pos_emb.in", d, 2 * T - 1);
    if (pos == nullptr) return eg;

    conformer::BlockParams bp;
    bp.d_model = hp.enc_d_model;
    bp.n_heads = hp.enc_n_heads;
    bp.conv_kernel = hp.conv_kernel;
    bp.kv_cast_type = kv_cast_type;
    bp.flash = flash;
    bp.direct_pw = policy.direct_pw;
    bp.direct_dw = policy.direct_dw;
    bp.host_kernels = policy.host_kernels;
    bp.host_products = policy.host_products;
    bp.att_context_left = -1;
    bp.att_context_right = -1;
    bp.conv_context_left = -1;
    bp.conv_context_right = -1;
    bp.conv_norm_is_ln = false;
    bp.row_blocks = true; // the graph is sized for them (encoder_graph_nodes)

    const size_t n = w.blocks.size();
    // For 32 blocks the middle is 15 with mid_before_half and 16 without. The inner test keeps a
    // single block at index 0 instead of letting the unsigned subtraction wrap.
    const size_t mid = style.mid_before_half ? (n / 2 >= 1 ? n / 2 - 1 : 0) : n / 2;
    char name[64];
    for (size_t i = 0; i < n; ++i) {
        x = conformer::build_conformer_block(ctx, x, pos, block_view(w.blocks[i]), bp);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: block %zu build failed", tag, i);
            return EncoderGraph{};
        }
        if (i == 0 || i == mid || i == n - 1) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            ggml_set_name(x, name);
            debug::mark_tensor_for_dump(x);
        }
        // Separate tests rather than an else chain, because in a short stack one block can be
        // first, middle and last at once.
        if (i == 0) eg.block0_out = x;
        if (i == mid) eg.mid_out = x;
        if (i == n - 1) eg.last_out = x;
    }
    // Taken before the projection. Without a projection, native and final are the same tensor, and
    // the final name set below replaces the native one.
    eg.native = x;
    ggml_set_name(x, style.native_name);
    debug::mark_tensor_for_dump(x);
    if (hp.encoder_decoder_proj) {
        // Fails instead of passing on unprojected states, which the settings say the decoder does
        // not expect.
        if (w.proj_w == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: encoder_decoder_proj set but no projection loaded", tag);
            return EncoderGraph{};
        }
        x = policy.host_products ? host_gemm::linear(ctx, w.proj_w, x, w.proj_b, true)
                                 : linear(ctx, w.proj_w, w.proj_b, x);
    }
    ggml_set_name(x, style.final_name);
    debug::mark_tensor_for_dump(x);
    // Keeps the result's memory from being reused, so it can be read after compute and uploaded to
    // the cross graph.
    ggml_set_output(x);
    eg.final = x;

    // Sized for the nodes made (row blocks only where this input took them):
    // a scheduler reserves memory by its graph size.
    eg.graph = ggml_new_graph_custom(ctx, graph::graph_size_for(ctx, 64 * (n + 2), encoder_graph_nodes(hp)), false);
    if (eg.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s encoder: ggml_new_graph_custom failed", tag);
        return EncoderGraph{};
    }
    ggml_build_forward_expand(eg.graph, x);
    eg.mel_in = mel;
    eg.pos_emb_in = pos;
    eg.out = x;
    return eg;
}

// Projects the encoder output once per decoder layer and stores the results, so that decoding
// steps need not repeat the work. The graph has no output tensor to read: its results are the
// copies into cross_k and cross_v, which must be complete before a decoder graph runs.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                  const CanaryKvCache& kv, int32_t T_enc, const GraphStyle& style) {
    const char* tag = style.tag;
    CrossKvGraph cg;
    if (ctx == nullptr || T_enc <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", tag, static_cast<void*>(ctx),
                T_enc);
        return cg;
    }
    if (!cross_cache_fits(kv, hp, T_enc, 1) || w.dec_blocks.size() != static_cast<size_t>(hp.dec_n_layers)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s cross_kv: T_enc=%d does not fit the cache (allocated=%d, T_enc=%d, n_batch=%d)",
                tag, T_enc, kv.allocated() ? 1 : 0, kv.T_enc, kv.n_batch);
        return cg;
    }
    const int64_t D = hp.dec_d_model;
    ggml_tensor* in = new_input(ctx, "dec.encoder_out", D, T_enc);
    if (in == nullptr) return cg;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, cross_kv_graph_nodes(hp, false), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s cross_kv: ggml_new_graph_custom failed", tag);
        return cg;
    }
    const size_t es = ggml_element_size(kv.cross_k);
    const int64_t n = D * T_enc;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CanaryDecBlock& b = w.dec_blocks[l];
        // Layers follow each other with D * T_enc elements apiece, the same offset
        // mha_cross_cached uses for reading; changing one side requires changing the other. At
        // width 1024 and 100 frames, layer 2 begins at element 204800.
        const size_t off = l * static_cast<size_t>(n) * es;
        ggml_tensor* k = cross_linear(ctx, w, b.cross_k_w, b.cross_k_b, in);
        ggml_tensor* v = cross_linear(ctx, w, b.cross_v_w, b.cross_v_b, in);
        // The copy is what ties the projection to the cache: expanding it pulls in the product as
        // well, and it converts the values if the cache has another element type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, n, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, n, off)));
    }
    cg.enc_in = in;
    cg.graph = gf;
    return cg;
}

// Works on encoder outputs padded to T_max and stacked into [D, T_max, n_batch]. Padding frames
// are projected and stored too, and it is the batched step graph's cross_mask that can exclude
// them. Non-positive sizes return an empty record without logging.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                          const CanaryKvCache& kv, int32_t T_max, int32_t n_batch,
                                          const GraphStyle& style) {
    const char* tag = style.tag;
    CrossKvGraph cg;
    if (ctx == nullptr || T_max <= 0 || n_batch <= 0) return cg;
    if (!cross_cache_fits(kv, hp, T_max, n_batch) || w.dec_blocks.size() != static_cast<size_t>(hp.dec_n_layers)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s cross_kv(batched): T_max=%d n_batch=%d do not fit the cache (allocated=%d, T_enc=%d, n_batch=%d)",
                tag, T_max, n_batch, kv.allocated() ? 1 : 0, kv.T_enc, kv.n_batch);
        return cg;
    }
    const int64_t D = hp.dec_d_model;
    ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_max, n_batch);
    if (in == nullptr) return cg;
    ggml_set_name(in, "dec.encoder_out");
    ggml_set_input(in);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, cross_kv_graph_nodes(hp, true), false);
    if (gf == nullptr) return cg;
    const size_t es = ggml_element_size(kv.cross_k);
    // The order is layer, utterance, frame, as build_step_graph_batched reads it. Four utterances
    // of 100 frames at width 1024 take 409600 elements per layer.
    const size_t per_layer = static_cast<size_t>(n_batch) * static_cast<size_t>(T_max) * static_cast<size_t>(D);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CanaryDecBlock& b = w.dec_blocks[l];
        const size_t off = l * per_layer * es;
        ggml_tensor* k = cross_linear(ctx, w, b.cross_k_w, b.cross_k_b, in);
        ggml_tensor* v = cross_linear(ctx, w, b.cross_v_w, b.cross_v_b, in);
        // The view has the same three dimensions as the projected tensor, with utterances D *
        // T_max elements apart, so a single copy places the whole batch for this layer.
        ggml_tensor* kd = ggml_view_3d(ctx, kv.cross_k, D, T_max, n_batch, D * es, D * T_max * es, off);
        ggml_tensor* vd = ggml_view_3d(ctx, kv.cross_v, D, T_max, n_batch, D * es, D * T_max * es, off);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, vd));
    }
    cg.enc_in = in;
    cg.graph = gf;
    return cg;
}

} // namespace orvel::canary
