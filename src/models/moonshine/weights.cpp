#include "models/moonshine/weights.h"

#include <cstdio>
#include <string>

#include "core/weights.h"

namespace orvel::moonshine {

namespace {

constexpr const char* kTag = "moonshine";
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

orvel_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The layer counts were bounded by the reader, so the vectors are small
    // whatever the file claims; a count above the file's blocks fails below at
    // the first missing tensor.
    const int64_t d = hp.enc_d_model, D = hp.dec_d_model, F = hp.enc_ffn_dim, G = hp.dec_ffn_dim, V = hp.vocab_size;
    const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
    const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
    const auto& M = matrix_types();
    Finder f{ctx};
    w.conv0_w = f("enc.conv.0.weight", kConv, {k0, 1, c0});
    w.conv1_w = f("enc.conv.1.weight", kConv, {k1, c0, c1});
    w.conv1_b = f("enc.conv.1.bias", kF32, {c1});
    w.conv2_w = f("enc.conv.2.weight", kConv, {k2, c1, c2});
    w.conv2_b = f("enc.conv.2.bias", kF32, {c2});
    w.groupnorm_w = f("enc.conv.norm.weight", kF32, {d});
    w.groupnorm_b = f("enc.conv.norm.bias", kF32, {d});
    w.enc_final_norm_w = f("enc.final_norm.weight", kF32, {d});
    if (!f.ok) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncBlock{});
    for (int i = 0; i < hp.enc_n_layers && f.ok; ++i) {
        MoonshineEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        b.norm_attn_w = f(blk("enc", i, "norm_attn.weight"), kF32, {d});
        b.q_w = f(blk("enc", i, "attn.q.weight"), M, {d, d});
        b.k_w = f(blk("enc", i, "attn.k.weight"), M, {d, d});
        b.v_w = f(blk("enc", i, "attn.v.weight"), M, {d, d});
        b.o_w = f(blk("enc", i, "attn.out.weight"), M, {d, d});
        b.norm_ffn_w = f(blk("enc", i, "norm_ffn.weight"), kF32, {d});
        b.fc1_w = f(blk("enc", i, "ffn.fc1.weight"), M, {d, F});
        b.fc1_b = f(blk("enc", i, "ffn.fc1.bias"), kF32, {F});
        b.fc2_w = f(blk("enc", i, "ffn.fc2.weight"), M, {F, d});
        b.fc2_b = f(blk("enc", i, "ffn.fc2.bias"), kF32, {d});
    }
    w.token_embd = f("dec.token_embd.weight", M, {D, V});
    w.dec_final_norm_w = f("dec.final_norm.weight", kF32, {D});
    if (!f.ok) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && f.ok; ++i) {
        MoonshineDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        b.norm_self_w = f(blk("dec", i, "norm_self.weight"), kF32, {D});
        b.self_q_w = f(blk("dec", i, "self_attn.q.weight"), M, {D, D});
        b.self_k_w = f(blk("dec", i, "self_attn.k.weight"), M, {D, D});
        b.self_v_w = f(blk("dec", i, "self_attn.v.weight"), M, {D, D});
        b.self_o_w = f(blk("dec", i, "self_attn.out.weight"), M, {D, D});
        b.norm_cross_w = f(blk("dec", i, "norm_cross.weight"), kF32, {D});
        b.cross_q_w = f(blk("dec", i, "cross_attn.q.weight"), M, {D, D});
        b.cross_k_w = f(blk("dec", i, "cross_attn.k.weight"), M, {D, D});
        b.cross_v_w = f(blk("dec", i, "cross_attn.v.weight"), M, {D, D});
        b.cross_o_w = f(blk("dec", i, "cross_attn.out.weight"), M, {D, D});
        b.norm_ffn_w = f(blk("dec", i, "norm_ffn.weight"), kF32, {D});
        b.fc1_w = f(blk("dec", i, "ffn.fc1.weight"), M, {D, 2 * G});
        b.fc1_b = f(blk("dec", i, "ffn.fc1.bias"), kF32, {2 * G});
        b.fc2_w = f(blk("dec", i, "ffn.fc2.weight"), M, {G, D});
        b.fc2_b = f(blk("dec", i, "ffn.fc2.bias"), kF32, {D});
    }
    return f.ok ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

} // namespace orvel::moonshine
