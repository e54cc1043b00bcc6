// Tiny MedASR model files for tests, benchmarks and fuzz seeds: every key and
// tensor a model of the given geometry needs, with seeded random weights.
// Header-only so the fuzz seed writer can use it without another library.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"

namespace orvel::test {

// Turns a small geometry into a complete model spec held in memory. make_medasr_fixture creates
// the spec with its architecture and variant, and fill_medasr_fixture adds the metadata, then the
// token list, then the tensors, whose shapes follow from the same geometry fields as the metadata.
// Shapes are in ggml order with the fastest dimension first, so a matrix is {inputs, outputs}.
// Norms, biases and frontend tensors stay F32, while the three type fields choose the storage of
// the other weights. A test sets its geometry before the build and can still edit the returned
// spec before writing it.
struct MedAsrGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t n_layers = 2;
    int32_t hidden = 16;
    int32_t n_heads = 2;
    int32_t intermediate = 32;
    int32_t conv_kernel = 5;
    int32_t sub_kernel = 3;
    int32_t sub_channels = 8;
    int32_t num_mels = 16;
    int32_t vocab = 10; // 0 blank, 1-3 specials, then word pieces
    int32_t blank = 0;
    int32_t max_pos_emb = 5000;
    float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 1.0f, conv_w1 = 1.0f;
    float layer_norm_eps = 1e-6f;
    float rope_theta = 10000.0f;
    // At 16000 samples per second the window of 400 is 25 ms and the hop of 160 is 10 ms. The
    // window must not be longer than n_fft.
    int32_t n_fft = 512, win_length = 400, hop_length = 160, sample_rate = 16000;
    ggml_type matrix_type = GGML_TYPE_F32; // projections and feed-forwards
    ggml_type conv_type = GGML_TYPE_F32;   // subsampling and block convolutions, CTC projection
    ggml_type dense_1_type = GGML_TYPE_F32;
    // The scale given to the block matrices. The two subsampling convolutions take half of it.
    float weight_scale = 0.3f;
};

// Values near 1 (gains, variances): a readable activation range.
inline void medasr_shift_values(FixtureSpec& f, const std::string& name, float by) {
    // Works on a copy of the values and stores them back, so the tensor must have been added
    // before.
    std::vector<float> v = f.tensor(name).values;
    for (float& x : v) x += by;
    f.set_tensor_values(name, v);
}

inline void fill_medasr_fixture(FixtureSpec& f, const MedAsrGeometry& g) {
    const std::string e = "stt.medasr.encoder.";
    // Zero heads write a head_dim of 0 instead of dividing by zero, so a spec with a bad head
    // count can still be built. The default 16 over 2 heads gives 8. The subsampling stride and
    // layer count are fixed here because the geometry has no field for them.
    f.set_u32(e + "n_layers", g.n_layers)
        .set_u32(e + "hidden", g.hidden)
        .set_u32(e + "n_heads", g.n_heads)
        .set_u32(e + "n_kv_heads", g.n_heads)
        .set_u32(e + "head_dim", g.n_heads > 0 ? g.hidden / g.n_heads : 0)
        .set_u32(e + "intermediate", g.intermediate)
        .set_str(e + "hidden_act", "silu")
        .set_u32(e + "conv_kernel", g.conv_kernel)
        .set_f32(e + "conv_residual_w0", g.conv_w0)
        .set_f32(e + "conv_residual_w1", g.conv_w1)
        .set_f32(e + "ff_residual_w0", g.ff_w0)
        .set_f32(e + "ff_residual_w1", g.ff_w1)
        .set_f32(e + "layer_norm_eps", g.layer_norm_eps)
        .set_u32(e + "max_pos_emb", g.max_pos_emb)
        .set_f32(e + "batch_norm_momentum", 0.01f)
        .set_f32(e + "rope_theta", g.rope_theta)
        .set_str(e + "rope_type", "default")
        .set_u32(e + "num_mel_bins", g.num_mels)
        .set_u32(e + "sub_kernel", g.sub_kernel)
        .set_u32(e + "sub_stride", 2)
        .set_u32(e + "sub_channels", g.sub_channels)
        .set_u32(e + "sub_n_layers", 2)
        .set_u32("stt.medasr.ctc.vocab_size", g.vocab)
        .set_u32("stt.medasr.ctc.blank_id", g.blank)
        .set_str("stt.frontend.type", "log_mel")
        .set_u32("stt.frontend.sample_rate", g.sample_rate)
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.n_fft", g.n_fft)
        .set_u32("stt.frontend.win_length", g.win_length)
        .set_u32("stt.frontend.hop_length", g.hop_length)
        .set_str("stt.frontend.window", "hann")
        .set_str("stt.frontend.normalize", "none")
        .set_str("stt.frontend.pad_mode", "none")
        .set_str("stt.frontend.mel_norm", "none")
        .set_f32("stt.frontend.log_clamp_min", 1e-5f)
        .set_f32("stt.frontend.mel_lower_hz", 125.0f)
        .set_f32("stt.frontend.mel_upper_hz", 7500.0f);

    // Ids 0 to 3 always take these names, whatever blank id the geometry sets.
    std::vector<std::string> pieces = {"<epsilon>", "<s>", "</s>", "<unk>"};
    const char* words[] = {"\xe2\x96\x81the", "\xe2\x96\x81pa", "tient", "\xe2\x96\x81is", "\xe2\x96\x81well", "s"};
    // The bytes e2 96 81 are U+2581, the SentencePiece mark for the start of a word. Pieces
    // without it continue the word before, so "pa" and "tient" join into one.
    for (int32_t i = 4; i < g.vocab; ++i)
        pieces.push_back(i - 4 < 6 ? std::string(words[i - 4]) : "\xe2\x96\x81w" + std::to_string(i));
    // Matters for a vocabulary below 4, where the loop adds nothing and the list is cut to size: 2
    // keeps the first two names. A negative size becomes an empty list.
    pieces.resize(static_cast<size_t>(g.vocab > 0 ? g.vocab : 0));
    f.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", pieces);

    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 gives 257.
    const int64_t h = g.hidden, I = g.intermediate, k = g.conv_kernel, K = g.sub_kernel, C = g.sub_channels,
                  V = g.vocab, M = g.num_mels, bins = g.n_fft / 2 + 1, W = g.win_length;
    const float s = g.weight_scale;
    const ggml_type F = GGML_TYPE_F32, MX = g.matrix_type, CV = g.conv_type;

    // A non-negative filterbank and a symmetric Hann window, as a real file holds.
    f.add_tensor("frontend.mel_filterbank", {M, bins}, F, 0.02f);
    {
        std::vector<float> v = f.tensor("frontend.mel_filterbank").values;
        for (float& x : v) x = std::fabs(x);
        f.set_tensor_values("frontend.mel_filterbank", v);
    }
    {
        std::vector<float> win(static_cast<size_t>(W > 0 ? W : 0));
        // Dividing by W - 1 makes both ends 0: with 400 samples, i = 0 and i = 399 each give 0.5 -
        // 0.5. A width of 1 takes 1.0 because the division would be 0 by 0.
        for (int64_t i = 0; i < W; ++i)
            win[static_cast<size_t>(i)] =
                W > 1 ? static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (W - 1))) : 1.0f;
        f.add_tensor_data("frontend.window", {W}, win);
    }
    // Each output of dense_0 sums M products, so scaling by one over the root of M keeps its
    // spread about the same for any mel count. 16 mels give 0.25.
    const float in_scale = 1.0f / std::sqrt(static_cast<float>(M));
    // Convolution kernels are {width, inputs, outputs}. conv_1 narrows from h to C channels and
    // dense_1 widens back to h, so C is the row length of dense_1 and must be a multiple of 32
    // when that tensor is Q8_0.
    f.add_tensor("enc.subsampling.dense_0.weight", {M, h}, MX, in_scale)
        .add_tensor("enc.subsampling.dense_0.bias", {h}, F, 0.1f)
        .add_tensor("enc.subsampling.conv_0.weight", {K, h, h}, CV, s / 2)
        .add_tensor("enc.subsampling.conv_0.bias", {h}, F, 0.1f)
        .add_tensor("enc.subsampling.conv_1.weight", {K, h, C}, CV, s / 2)
        .add_tensor("enc.subsampling.conv_1.bias", {C}, F, 0.1f)
        .add_tensor("enc.subsampling.dense_1.weight", {C, h}, g.dense_1_type, s)
        .add_tensor("enc.subsampling.dense_1.bias", {h}, F, 0.1f);
    for (int32_t i = 0; i < g.n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        // The norms have a weight but no bias. Each is drawn with a small spread around 0 and then
        // moved to lie around 1.
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
            f.add_tensor(b + n + ".weight", {h}, F, 0.2f);
            medasr_shift_values(f, b + n + ".weight", 1.0f);
        }
        // The attention matrices are square, so hidden must divide evenly by n_heads.
        // conv_pointwise1 has 2 * h outputs while conv_depthwise takes h channels, so the block
        // has to halve the channels between them.
        f.add_tensor(b + "ff1_up.weight", {h, I}, MX, s)
            .add_tensor(b + "ff1_down.weight", {I, h}, MX, s)
            .add_tensor(b + "attn_q.weight", {h, h}, MX, s)
            .add_tensor(b + "attn_k.weight", {h, h}, MX, s)
            .add_tensor(b + "attn_v.weight", {h, h}, MX, s)
            .add_tensor(b + "attn_o.weight", {h, h}, MX, s)
            .add_tensor(b + "conv_pointwise1.weight", {1, h, 2 * h}, CV, s)
            .add_tensor(b + "conv_depthwise.weight", {k, 1, h}, CV, s)
            .add_tensor(b + "conv_pointwise2.weight", {1, h, h}, CV, s);
        f.add_tensor(b + "conv_bn.weight", {h}, F, 0.2f);
        medasr_shift_values(f, b + "conv_bn.weight", 1.0f);
        f.add_tensor(b + "conv_bn.bias", {h}, F, 0.1f).add_tensor(b + "conv_bn.running_mean", {h}, F, 0.2f);
        f.add_tensor(b + "conv_bn.running_var", {h}, F, 0.4f);
        // Batch norm divides by the root of the variance, so values spread around 0 would give
        // invalid or huge scales.
        medasr_shift_values(f, b + "conv_bn.running_var", 1.0f);
        f.add_tensor(b + "ff2_up.weight", {h, I}, MX, s).add_tensor(b + "ff2_down.weight", {I, h}, MX, s);
    }
    f.add_tensor("enc.out_norm.weight", {h}, F, 0.2f);
    medasr_shift_values(f, "enc.out_norm.weight", 1.0f);
    // The CTC projection is stored as a convolution of width 1, which is why it follows conv_type
    // and not matrix_type.
    f.add_tensor("ctc.proj.weight", {1, h, V}, CV, 1.0f).add_tensor("ctc.proj.bias", {V}, F, 0.5f);
}

inline FixtureSpec make_medasr_fixture(const MedAsrGeometry& g) {
    FixtureSpec f("medasr", g.variant);
    fill_medasr_fixture(f, g);
    return f;
}

} // namespace orvel::test
