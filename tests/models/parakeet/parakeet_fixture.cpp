/*
 * Builds a complete model description in memory from one geometry: first the metadata keys, then
 * the tensors whose shapes must agree with them. The head string is turned into a transducer flag
 * and an extra-output count once, and both halves use these, so keys and shapes cannot disagree
 * about the head. Shapes are in ggml order with the fastest-varying dimension first, so a matrix
 * reads {inputs, outputs}. Nothing reaches the disk here; the caller may still change the spec
 * before writing it.
 */
#include "parakeet_fixture.h"

namespace orvel::test {

// Each stage halves the bins, and the causal form pads to one more when the count is even. 16 mels
// go 16, 8, 4, 2 normally and 16, 9, 5, 3 when causal; 80 mels end at 10 and 11. Three stages are
// assumed whatever subsampling_factor says.
int64_t parakeet_fixture_freq_out(int32_t num_mels, bool causal) {
    int64_t f = num_mels;
    for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

FixtureSpec make_parakeet_fixture(const ParakeetGeometry& g) {
    FixtureSpec f("parakeet", g.variant);
    fill_parakeet_fixture(f, g);
    return f;
}

void fill_parakeet_fixture(FixtureSpec& f, const ParakeetGeometry& g) {
    const std::string e = "stt.parakeet.encoder.";
    f.set_u32(e + "n_layers", g.n_layers)
        .set_u32(e + "d_model", g.d_model)
        .set_u32(e + "n_heads", g.n_heads)
        .set_u32(e + "d_ff", g.d_ff)
        .set_u32(e + "conv_kernel", g.conv_kernel)
        .set_u32(e + "subsampling_factor", g.subsampling_factor)
        .set_u32(e + "subsampling_channels", g.subsampling_channels)
        .set_u32(e + "pos_emb_max_len", 5000)
        .set_bool(e + "use_bias", g.use_bias)
        .set_bool(e + "xscaling", g.xscaling)
        .set_i32(e + "att_context_left", g.att_left)
        .set_i32(e + "att_context_right", g.att_right)
        .set_arr_i32(e + "att_context_size_choices", {g.att_left, g.att_right})
        .set_str(e + "att_context_style", g.att_style)
        .set_str(e + "conv_norm_type", g.conv_norm);
    // An empty menu leaves its key out altogether instead of writing an empty array.
    if (!g.chunk_left.empty()) f.set_arr_i32(e + "att_chunk_left_choices", g.chunk_left);
    if (!g.chunk_chunk.empty()) f.set_arr_i32(e + "att_chunk_chunk_choices", g.chunk_chunk);
    if (!g.chunk_right.empty()) f.set_arr_i32(e + "att_chunk_right_choices", g.chunk_right);
    // One side other than -1 is enough to write both keys, so 4 and 0 are stored as given, while
    // -1 and -1 store nothing.
    if (g.conv_left != -1 || g.conv_right != -1)
        f.set_i32(e + "conv_context_left", g.conv_left).set_i32(e + "conv_context_right", g.conv_right);
    if (g.write_streaming_keys)
        f.set_i32(e + "streaming.pre_encode_cache_size", g.pre_encode_cache_size)
            .set_i32(e + "streaming.drop_extra_pre_encoded", g.drop_extra_pre_encoded)
            .set_i32(e + "streaming.sampling_frames_first", g.sampling_frames_first);
    f.set_str("stt.parakeet.head_kind", g.head);

    const bool transducer = g.head != "ctc";
    // Only TDT adds one joint output per duration. The head is tested, not the vector, because the
    // geometry keeps its four default durations for the other heads too.
    const int32_t extra = g.head == "tdt" ? static_cast<int32_t>(g.durations.size()) : 0;
    if (transducer) {
        f.set_u32("stt.parakeet.predictor.hidden", g.pred_hidden)
            .set_u32("stt.parakeet.predictor.n_layers", g.pred_layers)
            .set_u32("stt.parakeet.predictor.vocab", g.vocab)
            .set_u32("stt.parakeet.joint.hidden", g.joint_hidden)
            .set_u32("stt.parakeet.joint.num_extra_outputs", extra)
            .set_str("stt.parakeet.joint.activation", g.joint_activation);
        if (g.head == "tdt") f.set_arr_i32("stt.parakeet.tdt.durations", g.durations).set_u32("stt.parakeet.tdt.max_symbols", 10);
    }

    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.num_mels", g.num_mels)
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_u32("stt.frontend.n_fft", 512)
        .set_u32("stt.frontend.win_length", 400)
        .set_u32("stt.frontend.hop_length", 160)
        .set_str("stt.frontend.window", "hann")
        .set_str("stt.frontend.normalize", "per_feature")
        .set_f32("stt.frontend.dither", 0.0f)
        .set_f32("stt.frontend.pre_emphasis", 0.97f)
        .set_f32("stt.frontend.f_min", 0.0f)
        .set_f32("stt.frontend.f_max", 8000.0f);

    if (g.num_prompts > 0) {
        std::vector<std::string> locales = g.prompt_locales;
        std::vector<int32_t> indices = g.prompt_indices;
        // Without given locales, prompt i is named "l" plus i and maps to index i. A caller that
        // supplies locales has to supply the matching indices as well.
        if (locales.empty()) {
            for (int32_t i = 0; i < g.num_prompts; ++i) {
                locales.push_back("l" + std::to_string(i));
                indices.push_back(i);
            }
        }
        f.set_u32("stt.parakeet.prompt.num_prompts", g.num_prompts)
            .set_u32("stt.parakeet.prompt.hidden", g.prompt_hidden)
            .set_str("stt.parakeet.prompt.field", "target_lang")
            .set_str("stt.parakeet.prompt.activation", "relu")
            .set_arr_str("stt.parakeet.prompt.dictionary.locales", locales)
            .set_arr_i32("stt.parakeet.prompt.dictionary.indices", indices);
    }

    const int32_t n_vocab = transducer ? g.vocab : g.ctc_classes;
    std::vector<std::string> pieces;
    // The loop stops one short so that the blank takes the last id: 6 classes give t0 to t4 and
    // the blank at 5, matching the decoders' blank position.
    for (int32_t i = 0; i + 1 < n_vocab; ++i) pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
    pieces.push_back("<blank>");
    f.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", pieces);

    // tensors
    const int64_t d = g.d_model, ff = g.d_ff, h = g.n_heads, k = g.conv_kernel, C = g.subsampling_channels;
    // Only the exact style "chunked_limited" counts as causal; "chunked_limited_with_rc" uses the
    // ordinary bin count.
    const int64_t F3 = parakeet_fixture_freq_out(g.num_mels, g.att_style == "chunked_limited");
    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, CV = g.conv_type, PW = g.pointwise_type, F = GGML_TYPE_F32;
    const std::string pe = "enc.pre_encode.";
    // Convolutions 0, 2 and 5 have one input channel per filter: the first sees a single
    // spectrogram plane, the other two are depthwise. The 1×1 convolutions 3 and 6 mix the
    // channels. The output projection takes channels times remaining bins, so the default geometry
    // needs 4 * 2 = 8 inputs, or 12 when causal.
    f.add_tensor(pe + "conv.0.weight", {3, 3, 1, C}, CV, s)
        .add_tensor(pe + "conv.0.bias", {C}, F, s)
        .add_tensor(pe + "conv.2.weight", {3, 3, 1, C}, CV, s)
        .add_tensor(pe + "conv.2.bias", {C}, F, s)
        .add_tensor(pe + "conv.3.weight", {1, 1, C, C}, CV, s)
        .add_tensor(pe + "conv.3.bias", {C}, F, s)
        .add_tensor(pe + "conv.5.weight", {3, 3, 1, C}, CV, s)
        .add_tensor(pe + "conv.5.bias", {C}, F, s)
        .add_tensor(pe + "conv.6.weight", {1, 1, C, C}, CV, s)
        .add_tensor(pe + "conv.6.bias", {C}, F, s)
        .add_tensor(pe + "out.weight", {C * F3, d}, M, s)
        .add_tensor(pe + "out.bias", {d}, F, s);
    for (int32_t i = 0; i < g.n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            // gains near 1 keep the activations in a readable range
            f.add_tensor(b + n + ".weight", {d}, F, 0.2f);
            // This is a copy, so the shift takes effect only through set_tensor_values.
            std::vector<float> v = f.tensor(b + n + ".weight").values;
            for (float& x : v) x += 1.0f;
            f.set_tensor_values(b + n + ".weight", v);
            f.add_tensor(b + n + ".bias", {d}, F, 0.1f);
        }
        f.add_tensor(b + "ff1.linear1.weight", {d, ff}, M, s)
            .add_tensor(b + "ff1.linear2.weight", {ff, d}, M, s)
            .add_tensor(b + "ff2.linear1.weight", {d, ff}, M, s)
            .add_tensor(b + "ff2.linear2.weight", {ff, d}, M, s);
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            f.add_tensor(b + "attn." + n + ".weight", {d, d}, M, s);
        // One row per head, each as wide as that head's share of the model: 16 / 2 = 8. d_model
        // must therefore be divisible by n_heads.
        f.add_tensor(b + "attn.pos_bias_u", {d / h, h}, F, s).add_tensor(b + "attn.pos_bias_v", {d / h, h}, F, s);
        // The first pointwise convolution doubles the channels, while the depthwise one takes d
        // again; the gated linear unit of a Conformer block halves them in between.
        f.add_tensor(b + "conv.pointwise1.weight", {1, d, 2 * d}, PW, s)
            .add_tensor(b + "conv.depthwise.weight", {k, 1, d}, CV, s)
            .add_tensor(b + "conv.pointwise2.weight", {1, d, d}, PW, s);
        f.add_tensor(b + "conv.bn.weight", {d}, F, 0.2f);
        {
            std::vector<float> v = f.tensor(b + "conv.bn.weight").values;
            for (float& x : v) x += 1.0f;
            f.set_tensor_values(b + "conv.bn.weight", v);
        }
        f.add_tensor(b + "conv.bn.bias", {d}, F, 0.1f);
        // The norm's weight and bias carry the bn name for either norm type, but running
        // statistics exist only for batch norm.
        if (g.conv_norm == "batch_norm") {
            f.add_tensor(b + "conv.bn.running_mean", {d}, F, 0.2f);
            f.add_tensor(b + "conv.bn.running_var", {d}, F, 0.4f);
            std::vector<float> v = f.tensor(b + "conv.bn.running_var").values;
            for (float& x : v) x += 1.0f; // a variance is positive
            f.set_tensor_values(b + "conv.bn.running_var", v);
        }
        // This switch covers the feed-forward, attention and convolution biases only; the norms
        // and the pre-encoder have theirs regardless. linear_pos gets none in either case. The
        // three tensors listed first have widths other than d, so they are kept out of the loop.
        if (g.use_bias) {
            f.add_tensor(b + "ff1.linear1.bias", {ff}, F, s)
                .add_tensor(b + "ff2.linear1.bias", {ff}, F, s)
                .add_tensor(b + "conv.pointwise1.bias", {2 * d}, F, s);
            for (const char* n : {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias",
                                  "attn.linear_v.bias", "attn.linear_out.bias", "conv.depthwise.bias",
                                  "conv.pointwise2.bias"})
                f.add_tensor(b + n, {d}, F, s);
        }
    }
    const ggml_type HT = g.head_type;
    if (transducer) {
        const int64_t H = g.pred_hidden, V = g.vocab, J = g.joint_hidden;
        f.add_tensor("pred.embed.weight", {H, V}, HT, s);
        for (int32_t i = 0; i < g.pred_layers; ++i) {
            const std::string l = "pred.lstm." + std::to_string(i) + ".";
            // Four H-wide blocks per matrix, one for each LSTM gate or candidate, with inputs and
            // hidden state both H wide.
            f.add_tensor(l + "Wx", {H, 4 * H}, HT, s).add_tensor(l + "Wh", {H, 4 * H}, HT, s).add_tensor(l + "bias", {4 * H}, F, s);
        }
        // The encoder and predictor are both projected to J so they can be combined. The output
        // has 6 + 4 = 10 rows for the default TDT geometry and 6 for RNN-T.
        f.add_tensor("joint.enc.weight", {d, J}, HT, s)
            .add_tensor("joint.enc.bias", {J}, F, s)
            .add_tensor("joint.pred.weight", {H, J}, HT, s)
            .add_tensor("joint.pred.bias", {J}, F, s)
            .add_tensor("joint.out.weight", {J, V + extra}, HT, s)
            .add_tensor("joint.out.bias", {V + extra}, F, s);
    } else {
        // Stored as a convolution of kernel size 1, hence the leading dimension of 1 that the
        // joint matrices lack.
        f.add_tensor("head.ctc.weight", {1, d, g.ctc_classes}, HT, s).add_tensor("head.ctc.bias", {g.ctc_classes}, F, s);
    }
    if (g.num_prompts > 0) {
        // The input is an encoder frame plus one value per prompt, 16 + 2 = 18 for two prompts,
        // and the second layer returns to d so the result can replace the frame.
        f.add_tensor("prompt.mlp.0.weight", {d + g.num_prompts, g.prompt_hidden}, M, s)
            .add_tensor("prompt.mlp.0.bias", {g.prompt_hidden}, F, s)
            .add_tensor("prompt.mlp.2.weight", {g.prompt_hidden, d}, M, s)
            .add_tensor("prompt.mlp.2.bias", {d}, F, s);
    }
}

} // namespace orvel::test
