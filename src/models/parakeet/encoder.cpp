/*
 * Builds the ggml graph that turns a mel spectrogram into encoder frames, and works out how many
 * nodes and context bytes such a graph may need. Data runs from the mel input through the strided
 * pre-encoder, an optional scale, the chain of conformer blocks and an optional prompt stage.
 * Nothing is computed here: EncoderBuild collects the input tensors still to be filled, the output
 * and the tapped intermediate tensors. The sizing functions come first, since the context has to
 * hold what build_encoder_graph creates; the tap dump takes the finished build.
 */
#include "models/parakeet/encoder.h"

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

namespace orvel::parakeet {

namespace {

// The input flag tells ggml's allocator that the data comes from outside the graph, so the tensor
// must be filled before each compute. Returns null if the tensor could not be made.
ggml_tensor* new_input(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// F16 and quantised weights accumulate in F32.
ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (y != nullptr && w->type != GGML_TYPE_F32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

// A count of 0 means there is no usable range; build_encoder_graph then keeps all rows.
struct RowRange {
    int64_t first = 0;
    int64_t count = 0;
};

// The rows asked for, clipped to the frames of `x` [d, T, 1] and widened
// until the packed product takes them: it leaves a few columns to ggml's
// kernels, whose sums differ from its own, and a trimmed row must be what
// the whole graph gives. More columns never leave it. Widened to the right
// first (a window's look-ahead), then to the left.
RowRange widened_rows(const EncoderRows& want, const ggml_tensor* x, const ggml_tensor* w) {
    RowRange r;
    const int64_t T = x->ne[1];
    // An empty or out-of-range request returns the zero range instead of failing, so a bad request
    // costs speed and not correctness.
    if (want.first < 0 || want.first >= T || want.count == 0 || w == nullptr) return r;
    int64_t first = want.first;
    // A negative count means up to the last frame. Comparing with T - first avoids overflow in
    // first + count. With T = 100, first = 90 and count = 20, 20 exceeds the 10 rows left, so end
    // is 100.
    int64_t end = want.count < 0 || want.count > T - first ? T : first + want.count;
    // A copy of the tensor's header on the stack: only its row count is changed to ask about other
    // widths, so neither x nor the graph is touched.
    ggml_tensor probe = *x;
    for (;;) {
        probe.ne[1] = end - first;
        // The loop ends because each pass adds one row and the full T rows are accepted without
        // asking. While fewer than T rows are covered, one side still has room, so first cannot
        // drop below 0.
        if (end - first >= T || host_gemm::takes(w, &probe)) break;
        if (end < T) ++end;
        else --first;
    }
    r.first = first;
    r.count = end - first;
    return r;
}

} // namespace

// Called while block 0 is being built; user must be the EncoderBuild under construction. Each
// known stage name selects a slot, and the tensor is stored there, named and marked for dumping.
// An unknown stage returns early and leaves the tensor's name as it was.
void parakeet_block0_observer_cb(void* user, const char* stage, ggml_tensor* t) {
    if (user == nullptr || stage == nullptr || t == nullptr) return;
    auto* eb = static_cast<EncoderBuild*>(user);
    ggml_tensor** slot = nullptr;
    if (std::strcmp(stage, "after_ff1") == 0) {
        slot = &eb->block0_after_ff1;
    } else if (std::strcmp(stage, "after_attn") == 0) {
        slot = &eb->block0_after_attn;
    } else if (std::strcmp(stage, "after_conv") == 0) {
        slot = &eb->block0_after_conv;
    } else if (std::strcmp(stage, "after_ff2") == 0) {
        slot = &eb->block0_after_ff2;
    } else if (std::strcmp(stage, "out") == 0) {
        slot = &eb->block0_out;
    } else {
        return;
    }
    // A local buffer is enough, because ggml_set_name copies the text into the tensor.
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
    ggml_set_name(t, name);
    *slot = t;
    debug::mark_tensor_for_dump(t);
}

// Regroups the pre-encoder weights into the one view that both the whole and the piecewise
// pre-encoder take, so either path works from the same weights.
conformer::PreEncodeView pre_encode_view(const ParakeetWeights& w) {
    conformer::PreEncodeView pv;
    pv.conv0_w = w.pre_conv0_w;
    pv.conv0_b = w.pre_conv0_b;
    pv.conv2_w = w.pre_conv2_w;
    pv.conv2_b = w.pre_conv2_b;
    pv.conv3_w = w.pre_conv3_w;
    pv.conv3_b = w.pre_conv3_b;
    pv.conv5_w = w.pre_conv5_w;
    pv.conv5_b = w.pre_conv5_b;
    pv.conv6_w = w.pre_conv6_w;
    pv.conv6_b = w.pre_conv6_b;
    pv.out_w = w.pre_out_w;
    pv.out_b = w.pre_out_b;
    return pv;
}

// Decides per backend which convolution forms the graph uses. host_products is left for
// build_encoder_graph to set, since it also depends on the loaded weights.
conformer::ConvPolicy conv_policy_for(const char* backend_name, bool causal) {
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    policy.direct_dw = conformer::resolve_conv_direct("ORVEL_CONV_DIRECT_DW", "ORVEL_CONV_NO_DIRECT_DW", true);
    // A null backend name counts as not Metal here.
    const bool metal = backend_name != nullptr &&
                       (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
    // Same two environment variables as for the blocks' depthwise convolutions, but a different
    // default: with neither set, Metal gets false in the pre-encoder while direct_dw stays true.
    policy.direct_dw_pre_encode =
        conformer::resolve_conv_direct("ORVEL_CONV_DIRECT_DW", "ORVEL_CONV_NO_DIRECT_DW", !metal);
    policy.causal = causal;
    policy.host_kernels = host_ops::runs_on_host(backend_name);
    return policy;
}

// Fills in what all blocks share. Masks, chunk sizes, position overrides and the row range depend
// on the input, so build_encoder_graph adds them afterwards.
conformer::BlockParams block_params_for(const ParakeetHParams& hp, int32_t kv_type,
                                        const conformer::ConvPolicy& policy) {
    conformer::BlockParams bp;
    bp.d_model = hp.d_model;
    bp.n_heads = hp.n_heads;
    bp.conv_kernel = hp.conv_kernel;
    bp.kv_cast_type = kv_type;
    bp.flash = true;
    // The override function takes two flags and the encoder needs just the first; this one only
    // receives the other.
    bool flash_unused = true;
    flash::apply_env_overrides(bp.flash, flash_unused);
    bp.direct_pw = policy.direct_pw;
    bp.direct_dw = policy.direct_dw;
    bp.host_kernels = policy.host_kernels;
    bp.host_products = policy.host_products;
    bp.att_context_left = hp.att_context_left;
    bp.att_context_right = hp.att_context_right;
    bp.conv_context_left = hp.conv_context_left;
    bp.conv_context_right = hp.conv_context_right;
    bp.conv_norm_is_ln = hp.conv_norm_type == CONV_NORM_LAYER;
    return bp;
}

// Only the two explicit float precisions fix a cast type; any other value yields kKvCastAuto.
int32_t kv_cast_type_for(int32_t precision) {
    return precision == ORVEL_PRECISION_F32 ? 0 : (precision == ORVEL_PRECISION_F16 ? 1 : conformer::kKvCastAuto);
}

// Null taps are skipped, so a build in which the observer filled only some of the slots can be
// passed too.
void dump_encoder_taps(const EncoderBuild& eb) {
    auto dump_if = [](const char* name, const ggml_tensor* t, const char* stage) {
        if (t != nullptr) debug::dump_tensor(name, t, stage);
    };
    dump_if("enc.pre_encode.out", eb.pre_encode_out, "encoder.pre_encode");
    dump_if("enc.block.0.ff1", eb.block0_after_ff1, "encoder.block0.ff1");
    dump_if("enc.block.0.attn", eb.block0_after_attn, "encoder.block0.attn");
    dump_if("enc.block.0.conv", eb.block0_after_conv, "encoder.block0.conv");
    dump_if("enc.block.0.ff2", eb.block0_after_ff2, "encoder.block0.ff2");
    dump_if("enc.block.0.out", eb.block0_out, "encoder.block0.out");
    char name[64];
    // With a single block the build loop never runs, so neither the middle nor the last tap is set
    // and block 0's own taps stand alone. With two blocks both indices are 1, and the same tensor
    // is dumped under both stages.
    if (eb.mid_out != nullptr && eb.mid_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", eb.mid_index);
        debug::dump_tensor(name, eb.mid_out, "encoder.block.mid.out");
    }
    if (eb.last_out != nullptr && eb.last_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", eb.last_index);
        debug::dump_tensor(name, eb.last_out, "encoder.block.last.out");
    }
}

namespace {

// The pre-encoder's three stride-2 stages give at most ceil(n / 8) frames.
int64_t encoder_frames_bound(int64_t n_mel_frames) { return n_mel_frames / 8 + 1; }

} // namespace

// Upper estimate made before the graph exists, from the mel length alone: the fixed base, plus the
// pre-encoder's pieces for a single utterance, plus the row blocks of all layers. For 1000 mel
// frames the row blocks are counted for 1000 / 8 + 1 = 126 encoder frames.
size_t encoder_graph_nodes(const ParakeetHParams& hp, int64_t n_mel_frames, int64_t n_batch) {
    const int64_t B = std::max<int64_t>(1, n_batch);
    const int64_t pieces =
        B == 1 ? conformer::pre_encode_piece_nodes(n_mel_frames, hp.num_mels, hp.subsampling_channels) : 0;
    return kEncoderGraphNodes + static_cast<size_t>(pieces) +
           static_cast<size_t>(
               conformer::row_block_nodes(encoder_frames_bound(n_mel_frames), hp.n_heads, B, hp.n_layers));
}

// base is taken to cover the first kEncoderGraphNodes nodes already, so only the nodes beyond that
// number are charged on top.
size_t encoder_ctx_bytes(const ParakeetHParams& hp, int64_t n_mel_frames, int64_t n_batch, size_t base) {
    return base + conformer::row_block_ctx_bytes(static_cast<int64_t>(encoder_graph_nodes(hp, n_mel_frames, n_batch)) -
                                                 static_cast<int64_t>(kEncoderGraphNodes));
}

// Checks its arguments, then adds nodes to ctx in data order. The graph is assigned last, so a
// failure returns a build without one. Failures while the stages are being made also clear mel_in,
// whereas a failed graph allocation clears out.
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* override_mask, int32_t n_batch, bool padded,
                                 const std::vector<ggml_tensor*>* pos_proj, const EncoderRows* rows) {
    EncoderBuild eb;
    conformer::ConvPolicy policy = conv_policy_for(backend_name, hp.att_context_style == ATT_CHUNKED_LIMITED);
    // Needs both a backend that runs on the host and weights that allow it; trimming the last
    // block's rows depends on this flag.
    policy.host_products = policy.host_kernels && w.host_products;

    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return eb;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return eb;
    }
    // Three halvings must divide the mel axis evenly: 80 and 128 bins pass, 100 leaves a remainder
    // of 4 and is refused.
    if (hp.num_mels <= 0 || hp.num_mels % 8 != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                hp.num_mels, 8);
        return eb;
    }
    // Every block must have been looked up: a record with fewer blocks than
    // the count says would be indexed past its end.
    if (w.blocks.size() != static_cast<size_t>(hp.n_layers) || w.blocks.empty()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: %zu blocks loaded but n_layers=%d", w.blocks.size(),
                hp.n_layers);
        return eb;
    }
    const int64_t B = n_batch > 1 ? n_batch : 1;
    // A lone utterance ignores padded, since there is no longer neighbour it could have been
    // padded to.
    const bool batch_padded = n_batch >= 2 && padded;

    // Time is the innermost dimension: all frames of one mel bin lie together, then the next bin,
    // then the next utterance.
    eb.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B);
    if (eb.mel_in == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return eb;
    }
    ggml_set_name(eb.mel_in, "mel.in");
    ggml_set_input(eb.mel_in);
    debug::mark_tensor_for_dump(eb.mel_in);

    const conformer::PreEncodeView pv = pre_encode_view(w);
    conformer::PreEncodeValidMasks masks;
    // Causal stages pad one frame on the right too, so a padded batch needs
    // the stage masks in both styles.
    const bool want_masks = batch_padded;
    // One utterance goes through the pre-encoder in pieces once it is long
    // (and not traced: the pieces' stages carry no names to dump).
    ggml_tensor* x = want_masks || debug::enabled()
                         ? conformer::build_pre_encode(ctx, pv, eb.mel_in, policy, "enc.pre_encode", "parakeet",
                                                       want_masks ? &masks : nullptr)
                         : conformer::build_pre_encode_pieces(ctx, pv, eb.mel_in, policy, "enc.pre_encode", "parakeet");
    if (x == nullptr) {
        eb.mel_in = nullptr;
        return eb;
    }
    if (want_masks) {
        eb.pre_encode_masks[0] = masks.s1;
        eb.pre_encode_masks[1] = masks.s2;
        eb.pre_encode_masks[2] = masks.s3;
    }
    // Tapped before the scaling below, which makes a new tensor, so a dump shows the unscaled
    // values.
    eb.pre_encode_out = x;
    debug::mark_tensor_for_dump(x);
    const int32_t d = hp.d_model;
    if (hp.xscaling) {
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(d)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }

    // Read from the tensor actually built; the masks and position inputs below must match it
    // exactly, while encoder_frames_bound is only a bound.
    const int64_t T = x->ne[1];
    eb.frames = T;
    // The second style counts as chunked only when the caller brings a mask; without one it falls
    // back to its left and right context limits.
    const bool chunked =
        hp.att_context_style == ATT_CHUNKED_LIMITED || (override_mask != nullptr && hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC);
    // Number of relative positions. Full attention needs offsets from -(T - 1) to T - 1, so T =
    // 100 gives 199. With both contexts limited, the window itself sets it: 128 left and 128 right
    // give 257, whatever T is.
    const int64_t P = (chunked || hp.att_context_left < 0 || hp.att_context_right < 0)
                          ? 2 * T - 1
                          : static_cast<int64_t>(hp.att_context_left) + hp.att_context_right + 1;
    // Ready-made projections, one per block, replace the position embedding input, so pos_emb_in
    // is not created. They depend on P and thus on the input length, hence the full shape check.
    if (pos_proj != nullptr) {
        bool fits = pos_proj->size() == w.blocks.size() && hp.n_heads > 0 && d % hp.n_heads == 0;
        // Starts only if the head count is positive and divides d, so the division by n_heads
        // inside is exact and cannot be by zero.
        for (size_t i = 0; fits && i < pos_proj->size(); ++i) {
            const ggml_tensor* t = (*pos_proj)[i];
            fits = t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == d / hp.n_heads && t->ne[1] == P &&
                   t->ne[2] == hp.n_heads && t->ne[3] == 1;
        }
        if (!fits) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: position projections do not fit %lld positions",
                    static_cast<long long>(P));
            eb.mel_in = nullptr;
            return eb;
        }
    } else {
        eb.pos_emb_in = new_input(ctx, "pos_emb.in", d, P, 1, 1);
    }
    // A buffered window's mask is its own; the whole input's chunks are a
    // rule the attention makes per block of rows, so no [T, T] mask.
    if (chunked && override_mask != nullptr) eb.chunked_mask_in = new_input(ctx, "attn.chunked_mask.in", T, T, 1, 1);
    // With valid equal to T there is nothing to mask, so no input is made and the caller has none
    // to fill.
    if (override_mask != nullptr && override_mask->valid >= 0 && override_mask->valid < T)
        eb.conv_pad_mask_in = new_input(ctx, "conv.pad_mask.in", T, 1, 1, 1);
    if (batch_padded) {
        // The two masks hold the batch in different dimensions, the fourth for attention and the
        // third for convolution, so one tensor cannot serve both.
        eb.attn_pad_mask_in = new_input(ctx, "attn.pad_mask.in", T, 1, 1, B);
        eb.conv_pad_mask_in = new_input(ctx, "conv.pad_mask.batch.in", T, 1, B, 1);
    }

    conformer::BlockParams bp = block_params_for(hp, kv_type, policy);
    bp.row_blocks = true; // the graph is sized for them (encoder_graph_nodes)
    bp.att_mask_mode = chunked ? 1 : 0;
    // Stays null for whole-input chunking, which is described by the two chunk fields below
    // instead.
    bp.att_chunk_mask = eb.chunked_mask_in;
    if (chunked && override_mask == nullptr && hp.att_context_right >= 0) {
        // A negative right context has no chunks: every key is seen. A
        // chunk longer than the input is the input.
        const int64_t chunk = static_cast<int64_t>(hp.att_context_right) + 1;
        // With a right context of 13 the chunk is 14 frames; an input of 9 frames makes it 9.
        bp.att_chunk_frames = static_cast<int32_t>(std::min<int64_t>(chunk, std::max<int64_t>(T, 1)));
        // Left context in whole chunks, divided by the unclipped chunk size: 70 frames over chunks
        // of 14 give 5. Remainders are dropped, and a negative left context is passed on as -1.
        bp.att_chunk_left = hp.att_context_left >= 0 ? static_cast<int32_t>(hp.att_context_left / chunk) : -1;
    }
    bp.att_pad_mask = eb.attn_pad_mask_in;
    bp.conv_pad_mask = eb.conv_pad_mask_in;

    const int32_t n = static_cast<int32_t>(w.blocks.size());
    conformer::BlockObserver obs;
    obs.fn = &parakeet_block0_observer_cb;
    // The address of a local is enough, as the observer is handed to the build of block 0 alone
    // and stores its taps before this function returns.
    obs.user = &eb;
    if (pos_proj != nullptr) bp.pos_override = (*pos_proj)[0];
    x = conformer::build_conformer_block(ctx, x, eb.pos_emb_in, conformer::block_view(w.blocks[0], bp.conv_norm_is_ln), bp, &obs);
    if (x == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: block 0 build failed");
        eb.mel_in = nullptr;
        return eb;
    }
    eb.mid_index = n / 2;
    eb.last_index = n - 1;
    eb.block_outputs.assign(static_cast<size_t>(n), nullptr);
    eb.block_outputs[0] = x;
    for (int32_t i = 1; i < n; ++i) {
        // bp is reused for all blocks, so the override must be replaced on every pass or a block
        // would get its predecessor's projection.
        if (pos_proj != nullptr) bp.pos_override = (*pos_proj)[static_cast<size_t>(i)];
        // Only the last block may be trimmed: every earlier one feeds the attention of the next,
        // which needs all frames as keys.
        if (i == n - 1 && rows != nullptr && B == 1 && policy.host_products) {
            const RowRange r = widened_rows(*rows, x, w.blocks[static_cast<size_t>(i)].ff2_linear1_w);
            if (r.count > 0 && r.count < T) {
                bp.rows_first = r.first;
                bp.rows_count = r.count;
                // The frame that row 0 of the output stands for. Widening may put it before the
                // requested one: if 90 was asked for and 88 was needed, the caller has to skip two
                // rows. frames still holds the full T.
                eb.out_first = r.first;
            }
        }
        x = conformer::build_conformer_block(ctx, x, eb.pos_emb_in, conformer::block_view(w.blocks[static_cast<size_t>(i)], bp.conv_norm_is_ln), bp);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: block %d build failed", i);
            eb.mel_in = nullptr;
            return eb;
        }
        eb.block_outputs[static_cast<size_t>(i)] = x;
        if (i == eb.mid_index) {
            eb.mid_out = x;
            debug::mark_tensor_for_dump(x);
        }
        if (i == eb.last_index) {
            eb.last_out = x;
            debug::mark_tensor_for_dump(x);
        }
    }
    eb.final = x;
    ggml_set_name(x, "enc.final");
    debug::mark_tensor_for_dump(x);

    ggml_tensor* out = eb.final;
    if (hp.prompt_enabled) {
        // Marked as an output so that the allocator does not reuse its memory once the prompt
        // stage has read it.
        ggml_set_output(eb.final);
        // One prompt vector per output row. The count comes from final and not from T, because the
        // last block may have been trimmed.
        eb.prompt_one_hot_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_prompts, eb.final->ne[1], B);
        if (eb.prompt_one_hot_in == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            eb.mel_in = nullptr;
            return eb;
        }
        ggml_set_name(eb.prompt_one_hot_in, "prompt.one_hot.in");
        ggml_set_input(eb.prompt_one_hot_in);
        // Joins along the feature dimension, so the first prompt weight must accept d_model +
        // num_prompts inputs: 1024 and 128 would make 1152.
        ggml_tensor* cat = ggml_concat(ctx, eb.final, eb.prompt_one_hot_in, 0);
        ggml_tensor* hdn = ggml_add(ctx, matmul(ctx, w.prompt_mlp0_w, cat), w.prompt_mlp0_b);
        hdn = ggml_relu(ctx, hdn);
        ggml_tensor* y = ggml_add(ctx, matmul(ctx, w.prompt_mlp2_w, hdn), w.prompt_mlp2_b);
        ggml_set_name(y, "enc.prompted");
        debug::mark_tensor_for_dump(y);
        eb.prompted = y;
        out = y;
    }
    ggml_set_output(out);
    eb.out = out;
    // Sized for the nodes made (row blocks and pieces only where this input
    // took them): a scheduler reserves memory by its graph size.
    eb.graph_nodes = graph::graph_size_for(ctx, 64 * (w.blocks.size() + 2), kEncoderGraphNodes);
    eb.graph = ggml_new_graph_custom(ctx, eb.graph_nodes, false);
    if (eb.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        eb.out = nullptr;
        return eb;
    }
    ggml_build_forward_expand(eb.graph, out);
    if (hp.prompt_enabled) ggml_build_forward_expand(eb.graph, eb.final);
    return eb;
}

} // namespace orvel::parakeet
