#include "models/moonshine_streaming/weights.h"

#include <cstdio>
#include <string>

#include "core/weights.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr const char* kTag = "moonshine_streaming";
using weights::matrix_types;

const std::vector<ggml_type>& kF32 = weights::f32_types();
const std::vector<ggml_type>& kConv = weights::conv_types();

struct Finder {
    ggml_context* ctx;
    bool ok = true;
    ggml_tensor* operator()(const std::string& name, const std::vector<ggml_type>& types,
                            const std::vector<int64_t>& ne) {
        if (!ok) return nullptr;
        ggml_tensor* t = weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
        if (t == nullptr) ok = false;
        return t;
    }
};

std::string blk(const char* stack, int i, const char* rest) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s.blocks.%d.%s", stack, i, rest);
    return buf;
}

} // namespace

orvel_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Every count was bounded by the reader; a layer count above the file's
    // blocks fails below at the first missing tensor.
    const int64_t d = hp.enc_d_model, D = hp.dec_d_model, F = hp.enc_ffn_dim, G = hp.dec_ffn_dim, V = hp.vocab_size;
    const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t Q = hp.max_position_embeddings, f = hp.frame_len;
    const auto& M = matrix_types();
    Finder t{ctx};
    w.comp_log_k = t("enc.embedder.comp.log_k", kF32, {1});
    w.linear_w = t("enc.embedder.linear.weight", M, {f, d});
    w.conv1_w = t("enc.embedder.conv1.weight", kConv, {5, d, 2 * d});
    w.conv1_b = t("enc.embedder.conv1.bias", kF32, {2 * d});
    w.conv2_w = t("enc.embedder.conv2.weight", kConv, {5, 2 * d, d});
    w.conv2_b = t("enc.embedder.conv2.bias", kF32, {d});
    w.enc_final_norm_w = t("enc.final_norm.weight", kF32, {d});
    if (!t.ok) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineStreamingEncBlock{});
    for (int i = 0; i < hp.enc_n_layers && t.ok; ++i) {
        MoonshineStreamingEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        b.norm_attn_w = t(blk("enc", i, "norm_attn.weight"), kF32, {d});
        b.q_w = t(blk("enc", i, "attn.q.weight"), M, {d, A});
        b.k_w = t(blk("enc", i, "attn.k.weight"), M, {d, A});
        b.v_w = t(blk("enc", i, "attn.v.weight"), M, {d, A});
        b.o_w = t(blk("enc", i, "attn.out.weight"), M, {A, d});
        b.norm_ffn_w = t(blk("enc", i, "norm_ffn.weight"), kF32, {d});
        b.fc1_w = t(blk("enc", i, "ffn.fc1.weight"), M, {d, F});
        b.fc1_b = t(blk("enc", i, "ffn.fc1.bias"), kF32, {F});
        b.fc2_w = t(blk("enc", i, "ffn.fc2.weight"), M, {F, d});
        b.fc2_b = t(blk("enc", i, "ffn.fc2.bias"), kF32, {d});
    }
    w.adapter_pos_emb = t("adapter.pos_emb.weight", M, {d, Q});
    if (hp.adapter_has_proj) w.adapter_proj = t("adapter.proj.weight", M, {d, D});
    w.token_embd = t("dec.token_embd.weight", M, {D, V});
    w.dec_final_norm_w = t("dec.final_norm.weight", kF32, {D});
    w.lm_head = t("dec.lm_head.weight", M, {D, V});
    if (!t.ok) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineStreamingDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && t.ok; ++i) {
        MoonshineStreamingDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        b.norm_self_w = t(blk("dec", i, "norm_self.weight"), kF32, {D});
        b.self_q_w = t(blk("dec", i, "self_attn.q.weight"), M, {D, D});
        b.self_k_w = t(blk("dec", i, "self_attn.k.weight"), M, {D, D});
        b.self_v_w = t(blk("dec", i, "self_attn.v.weight"), M, {D, D});
        b.self_o_w = t(blk("dec", i, "self_attn.out.weight"), M, {D, D});
        b.norm_cross_w = t(blk("dec", i, "norm_cross.weight"), kF32, {D});
        b.cross_q_w = t(blk("dec", i, "cross_attn.q.weight"), M, {D, D});
        b.cross_k_w = t(blk("dec", i, "cross_attn.k.weight"), M, {D, D});
        b.cross_v_w = t(blk("dec", i, "cross_attn.v.weight"), M, {D, D});
        b.cross_o_w = t(blk("dec", i, "cross_attn.out.weight"), M, {D, D});
        b.norm_ffn_w = t(blk("dec", i, "norm_ffn.weight"), kF32, {D});
        b.fc1_w = t(blk("dec", i, "ffn.fc1.weight"), M, {D, 2 * G});
        b.fc1_b = t(blk("dec", i, "ffn.fc1.bias"), kF32, {2 * G});
        b.fc2_w = t(blk("dec", i, "ffn.fc2.weight"), M, {G, D});
        b.fc2_b = t(blk("dec", i, "ffn.fc2.bias"), kF32, {D});
    }
    return t.ok ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

} // namespace orvel::moonshine_streaming
