/*
 * Fills the spec of a tiny GigaAM model: metadata first, then tokenizer pieces, front-end tensors,
 * encoder blocks and finally the head. The same geometry fields drive both the keys and the tensor
 * shapes, so the two agree until a test alters one of them. Shapes are in ggml order, innermost
 * dimension first, so a linear weight reads {inputs, outputs}. Where plain random values won't do,
 * a tensor is added, its values are read back, changed and stored again, in that order.
 */
#include "gigaam_fixture.h"

#include <cmath>
#include <vector>

namespace orvel::test {

FixtureSpec make_gigaam_fixture(const GigaamGeometry& g) {
    FixtureSpec f("gigaam", g.variant);
    fill_gigaam_fixture(f, g);
    return f;
}

void fill_gigaam_fixture(FixtureSpec& f, const GigaamGeometry& g) {
    const std::string e = "stt.gigaam.encoder.";
    f.set_str("stt.gigaam.head_kind", g.head)
        .set_u32(e + "n_layers", g.n_layers)
        .set_u32(e + "d_model", g.d_model)
        .set_u32(e + "n_heads", g.n_heads)
        .set_u32(e + "d_ff", g.d_ff)
        .set_u32(e + "conv_kernel", g.conv_kernel)
        .set_u32(e + "subsampling_factor", 4)
        .set_u32(e + "subs_kernel_size", g.subs_kernel)
        .set_u32(e + "pos_emb_max_len", 5000)
        .set_u32(e + "feat_in", g.num_mels)
        .set_str(e + "self_attention_model", "rotary")
        .set_str(e + "conv_norm_type", "layer_norm");
    // Exact match: any other string, even "CTC", gets the RNN-T keys here and the RNN-T tensors at
    // the end.
    const bool ctc = g.head == "ctc";
    if (ctc) {
        f.set_u32("stt.gigaam.head.feat_in", g.d_model).set_u32("stt.gigaam.head.num_classes", g.classes);
    } else {
        f.set_u32("stt.gigaam.predictor.hidden", g.pred_hidden)
            .set_u32("stt.gigaam.predictor.n_layers", g.pred_layers)
            .set_u32("stt.gigaam.predictor.vocab", g.classes)
            .set_u32("stt.gigaam.joint.hidden", g.joint_hidden)
            .set_u32("stt.gigaam.joint.num_classes", g.classes)
            .set_str("stt.gigaam.joint.activation", "relu");
    }
    f.set_str("stt.frontend.type", "gigaam_mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", g.n_fft)
        .set_u32("stt.frontend.win_length", g.win_length)
        .set_u32("stt.frontend.hop_length", g.hop_length)
        .set_str("stt.frontend.window", "hann")
        .set_str("stt.frontend.normalize", "none")
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.0f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f)
        .set_bool("stt.frontend.center", false)
        .set_str("stt.frontend.mel_norm", "htk")
        .set_f32("stt.frontend.log_clamp_min", 1e-9f)
        .set_f32("stt.frontend.log_clamp_max", 1e9f);

    std::vector<std::string> pieces;
    // Stops one short to leave the last id for the blank: 6 classes give pieces t0 to t4 and blank
    // id 5. The three escaped bytes are the UTF-8 form of U+2581, SentencePiece's word-start mark.
    for (int32_t i = 0; i + 1 < g.classes; ++i) pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
    pieces.push_back("<blank>");
    f.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", pieces);

    // A real signal's FFT has n_fft / 2 + 1 distinct bins, 201 for 400.
    const int64_t bins = g.n_fft / 2 + 1;
    f.add_tensor("frontend.mel_filterbank", {bins, g.num_mels}, GGML_TYPE_F32, 0.02f);
    {
        // Random weights come with both signs; a negative one could push a mel energy below zero
        // ahead of the logarithm.
        std::vector<float> v = f.tensor("frontend.mel_filterbank").values;
        for (float& x : v) x = std::fabs(x);
        f.set_tensor_values("frontend.mel_filterbank", v);
    }
    std::vector<float> window(static_cast<size_t>(g.win_length));
    // The periodic Hann form, dividing by win_length and not win_length - 1: for 400 samples,
    // index 0 gives 0, index 200 gives 1 and index 399 is still slightly above 0.
    for (int32_t i = 0; i < g.win_length; ++i)
        window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(6.283185307179586 * i / g.win_length);
    f.add_tensor_data("frontend.window", {g.win_length}, window);

    const int64_t d = g.d_model, ff = g.d_ff, k = g.conv_kernel, s = g.subs_kernel;
    const float sc = g.weight_scale;
    // The configurable types reach only matrices and convolution kernels; biases, norms and
    // front-end tensors stay F32. A block-quantised type needs an innermost dimension that is a
    // multiple of its block size, so the default width of 16 is too small for blocks of 32.
    const ggml_type M = g.matrix_type, CV = g.conv_type, F = GGML_TYPE_F32;
    f.add_tensor("enc.pre_encode.conv.0.weight", {s, g.num_mels, d}, CV, sc)
        .add_tensor("enc.pre_encode.conv.0.bias", {d}, F, sc)
        .add_tensor("enc.pre_encode.conv.2.weight", {s, d, d}, CV, sc)
        .add_tensor("enc.pre_encode.conv.2.bias", {d}, F, sc);
    for (int32_t i = 0; i < g.n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_ff1", "norm_conv", "conv.ln", "norm_attn", "norm_ff2", "norm_out"}) {
            // gains near 1 keep the activations in a readable range
            f.add_tensor(b + n + ".weight", {d}, F, 0.2f);
            std::vector<float> v = f.tensor(b + n + ".weight").values;
            for (float& x : v) x += 1.0f;
            f.set_tensor_values(b + n + ".weight", v);
            f.add_tensor(b + n + ".bias", {d}, F, 0.1f);
        }
        for (const char* n : {"ff1", "ff2"})
            f.add_tensor(b + n + ".linear1.weight", {d, ff}, M, sc)
                .add_tensor(b + n + ".linear1.bias", {ff}, F, sc)
                .add_tensor(b + n + ".linear2.weight", {ff, d}, M, sc)
                .add_tensor(b + n + ".linear2.bias", {d}, F, sc);
        // The first pointwise convolution doubles the channels for a gated linear unit, which
        // halves them again: 16 to 32 and back to 16. The depthwise kernel has an input dimension
        // of 1 because each channel is filtered on its own.
        f.add_tensor(b + "conv.pointwise1.weight", {1, d, 2 * d}, CV, sc)
            .add_tensor(b + "conv.pointwise1.bias", {2 * d}, F, sc)
            .add_tensor(b + "conv.depthwise.weight", {k, 1, d}, CV, sc)
            .add_tensor(b + "conv.depthwise.bias", {d}, F, sc)
            .add_tensor(b + "conv.pointwise2.weight", {1, d, d}, CV, sc)
            .add_tensor(b + "conv.pointwise2.bias", {d}, F, sc);
        // All heads share these square matrices, so d_model must divide evenly by n_heads: 16 over
        // 2 heads leaves 8 per head.
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"})
            f.add_tensor(b + "attn." + n + ".weight", {d, d}, M, sc).add_tensor(b + "attn." + n + ".bias", {d}, F, sc);
    }
    // The CTC head is a convolution of width 1, hence the leading 1 and the convolution type.
    // Returning here keeps predictor and joint tensors out of a CTC model.
    if (ctc) {
        f.add_tensor("head.ctc.weight", {1, d, g.classes}, CV, sc).add_tensor("head.ctc.bias", {g.classes}, F, sc);
        return;
    }
    const int64_t H = g.pred_hidden, C = g.classes, J = g.joint_hidden;
    f.add_tensor("pred.embed.weight", {H, C}, M, sc);
    for (int32_t i = 0; i < g.pred_layers; ++i) {
        const std::string l = "pred.lstm." + std::to_string(i) + ".";
        // The 4 * H outputs stack the LSTM's input, forget, cell and output gates, 32 rows for H =
        // 8. Every layer takes H inputs, since the embedding is as wide as the hidden state.
        f.add_tensor(l + "Wx", {H, 4 * H}, M, sc).add_tensor(l + "Wh", {H, 4 * H}, M, sc).add_tensor(l + "bias", {4 * H}, F, sc);
    }
    // Encoder and predictor are both projected to J so that they can be summed; the output layer
    // then scores all C classes, blank included.
    f.add_tensor("joint.enc.weight", {d, J}, M, sc)
        .add_tensor("joint.enc.bias", {J}, F, sc)
        .add_tensor("joint.pred.weight", {H, J}, M, sc)
        .add_tensor("joint.pred.bias", {J}, F, sc)
        .add_tensor("joint.out.weight", {J, C}, M, sc)
        .add_tensor("joint.out.bias", {C}, F, sc);
}

} // namespace orvel::test
