// Small prediction/joint networks for the decoder tests: described as plain
// host vectors, uploaded into HostDecoderWeights the way loading leaves them,
// and saved as raw float32 for the Python references.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/parakeet/decoder.h"
#include "models/parakeet/host_decoder.h"

namespace orvel::test {

// One Net can hold transducer and CTC weights side by side, and upload_net reads only the set that
// head_kind selects. Matrices are stored row by row, so element (r, c) of a matrix with H columns
// sits at r * H + c.
struct Net {
    uint32_t head_kind = 0; // 0 TDT, 1 RNN-T, 2 CTC
    int32_t hidden = 0, layers = 1, vocab = 0; // vocab includes the blank (last)
    int32_t d_enc = 0, joint_h = 0;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    std::string activation = "relu";
    std::vector<float> embed;                 // vocab × hidden
    std::vector<std::vector<float>> Wx, Wh, b; // per layer: 4H × H, 4H × H, 4H
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b; // J×D, J, J×H, J, N×J, N
    int32_t ctc_classes = 0;
    std::vector<float> ctc_w, ctc_b; // C × D, C

    // The joint scores tokens and durations in one output vector: 9 tokens and 4 durations give 13
    // outputs. With no durations it equals vocab.
    int32_t joint_n() const { return vocab + static_cast<int32_t>(durations.size()); }
    int32_t blank() const { return vocab - 1; }

    // Set every dimension and the durations before calling this, because joint_n() reads durations
    // to size out_w and out_b. The CTC vectors are not touched and have to be sized separately.
    void size_all() {
        const size_t H = static_cast<size_t>(hidden), J = static_cast<size_t>(joint_h);
        const size_t N = static_cast<size_t>(joint_n());
        embed.assign(static_cast<size_t>(vocab) * H, 0.0f);
        Wx.assign(static_cast<size_t>(layers), std::vector<float>(4 * H * H, 0.0f));
        // Both matrices are 4H × H, since each layer's input is as wide as its hidden state.
        Wh = Wx;
        b.assign(static_cast<size_t>(layers), std::vector<float>(4 * H, 0.0f));
        enc_w.assign(J * static_cast<size_t>(d_enc), 0.0f);
        enc_b.assign(J, 0.0f);
        pred_w.assign(J * H, 0.0f);
        pred_b.assign(J, 0.0f);
        out_w.assign(N * J, 0.0f);
        out_b.assign(N, 0.0f);
    }
};

// Every weight drawn from N(0, scale); the blank's output bias lifted so that
// greedy loops see a mix of blanks and tokens.
inline Net random_net(uint32_t seed, uint32_t head_kind, int32_t hidden, int32_t layers, int32_t vocab,
                      int32_t d_enc, int32_t joint_h, std::vector<int32_t> durations, const char* activation,
                      float blank_bias) {
    Net n;
    n.head_kind = head_kind;
    n.hidden = hidden;
    n.layers = layers;
    n.vocab = vocab;
    n.d_enc = d_enc;
    n.joint_h = joint_h;
    n.durations = std::move(durations);
    n.activation = activation;
    // The fills below only overwrite existing elements, so sizing has to come first; an unsized
    // vector would stay empty.
    n.size_all();
    // One generator feeds all the fills, so reordering them or changing a size alters every later
    // weight for the same seed.
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto fill = [&](std::vector<float>& v, float scale) {
        for (float& x : v) x = nd(rng) * scale;
    };
    // Dividing by the root of the input width keeps a row's sum near unit variance: hidden 16
    // gives 0.25, and 16 terms of variance 0.0625 add up to 1.
    const float sh = 1.0f / std::sqrt(static_cast<float>(hidden));
    fill(n.embed, 1.0f);
    for (int32_t l = 0; l < layers; ++l) {
        fill(n.Wx[static_cast<size_t>(l)], sh);
        fill(n.Wh[static_cast<size_t>(l)], sh);
        fill(n.b[static_cast<size_t>(l)], 0.5f);
    }
    fill(n.enc_w, 1.0f / std::sqrt(static_cast<float>(d_enc)));
    fill(n.enc_b, 0.3f);
    fill(n.pred_w, sh * 2.0f);
    fill(n.pred_b, 0.3f);
    fill(n.out_w, 2.0f / std::sqrt(static_cast<float>(joint_h)));
    fill(n.out_b, 0.5f);
    // The bias is added to the random draw, not put in its place. With vocab 9 the blank is index
    // 8, just before the duration outputs, which start at 9.
    n.out_b[static_cast<size_t>(n.blank())] += blank_bias;
    return n;
}

// Gives T × d standard normal values, reproducible from the seed. For one seed and width, a larger
// T extends the same sequence, so the earlier frames stay unchanged.
inline std::vector<float> random_enc(uint32_t seed, int32_t T, int32_t d) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(T) * static_cast<size_t>(d));
    for (float& x : v) x = nd(rng);
    return v;
}

namespace detail {

// ggml puts the fastest-varying dimension first, so a row-major matrix of R rows and C columns is
// created as (C, R). Leaving out ne1 makes a vector.
inline ggml_tensor* new_f32(ggml_context* ctx, int64_t ne0, int64_t ne1 = 0) {
    return ne1 == 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// The byte count comes from the tensor, so v must hold at least as many floats as t has elements,
// and t must already have backend storage.
inline void set(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

} // namespace detail

// Fills `w` as loading would: F32 tensors in private CPU backend buffers
// (transducer heads; the joint through build_joint_weight) or host vectors
// (CTC). Returns false on failure.
inline bool upload_net(const Net& n, parakeet::HostDecoderWeights& w) {
    using detail::new_f32;
    using detail::set;
    w.head_kind = n.head_kind;
    // The CTC branch copies host vectors only and leaves the predictor and joint alone. The blank
    // is the last class, so 9 classes give blank id 8.
    if (n.head_kind == 2) {
        w.ctc_n_classes = n.ctc_classes;
        w.ctc_blank_id = n.ctc_classes - 1;
        w.ctc_d_enc = n.d_enc;
        w.ctc_weight = n.ctc_w;
        w.ctc_bias = n.ctc_b;
        w.durations.clear();
        w.max_symbols = 0;
        w.blank_id = n.ctc_classes - 1;
        return true;
    }
    const int64_t H = n.hidden, J = n.joint_h, N = n.joint_n();
    // The backend, context and buffer made here stay in the predictor; this function releases none
    // of them, unlike the temporary ones used for out_w.
    parakeet::HostPredictor& p = w.predictor;
    p.hidden = n.hidden;
    p.vocab = n.vocab;
    p.embedding = n.embed;
    p.layers.resize(static_cast<size_t>(n.layers));
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (p.backend == nullptr) return false;
    // Room for three tensor headers per layer and one spare, 7 for two layers. The final true
    // turns off data allocation, so the context holds headers only.
    ggml_init_params ip{ggml_tensor_overhead() * (3 * static_cast<size_t>(n.layers) + 1), nullptr, true};
    p.ctx = ggml_init(ip);
    for (auto& layer : p.layers) {
        layer.t_Wx = new_f32(p.ctx, H, 4 * H);
        layer.t_Wh = new_f32(p.ctx, H, 4 * H);
        layer.t_bias = new_f32(p.ctx, 4 * H);
    }
    // This allocates storage for the tensors already in the context, so all layers must be created
    // before it and filled after it.
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return false;
    for (size_t l = 0; l < p.layers.size(); ++l) {
        set(p.layers[l].t_Wx, n.Wx[l]);
        set(p.layers[l].t_Wh, n.Wh[l]);
        set(p.layers[l].t_bias, n.b[l]);
    }
    // Set only once all the weights are in place; the failure returns above leave it unchanged.
    p.ready = true;

    parakeet::HostJoint& j = w.joint;
    j.d_enc = n.d_enc;
    j.pred_hidden = n.hidden;
    j.joint_h = n.joint_h;
    j.joint_n = static_cast<int32_t>(N);
    j.activation = n.activation;
    j.enc_w = n.enc_w;
    j.enc_b = n.enc_b;
    j.pred_w = n.pred_w;
    j.pred_b = n.pred_b;
    j.out_b = n.out_b;
    // out_w reaches the joint as a model tensor does: from a backend buffer.
    ggml_init_params op{ggml_tensor_overhead(), nullptr, true};
    ggml_context* octx = ggml_init(op);
    ggml_tensor* out_w = new_f32(octx, J, N);
    ggml_backend_t ob = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_buffer_t obuf = ggml_backend_alloc_ctx_tensors(octx, ob);
    set(out_w, n.out_w);
    // The source tensor is freed straight after this call, so the joint cannot rely on out_w's
    // memory later. The result is kept in ok so that both outcomes pass through the cleanup.
    const bool ok = parakeet::build_joint_weight(j, out_w);
    ggml_backend_buffer_free(obuf);
    ggml_backend_free(ob);
    ggml_free(octx);
    if (!ok) return false;

    w.durations = n.durations;
    w.max_symbols = n.max_symbols;
    w.blank_id = n.vocab - 1;
    return true;
}

// Writes the floats in host byte order with no header; a reader has to take the shape from
// net.txt.
inline void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
    // Opening at the end makes tellg() return the file size, which sizes the vector before the
    // seek back to the start. Bytes beyond a whole number of floats are ignored: 10 bytes yield 2
    // values.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// net.txt plus one .f32 file per weight; `enc` is T × d_enc, frame-major.
inline void write_net(const std::filesystem::path& dir, const Net& n, const std::vector<float>& enc, int32_t T) {
    std::ofstream f(dir / "net.txt");
    f << "hidden " << n.hidden << "\nlayers " << n.layers << "\nvocab " << n.vocab << "\nd_enc " << n.d_enc
      << "\njoint_h " << n.joint_h << "\njoint_n " << n.joint_n() << "\nT " << T << "\ntdt_max_symbols "
      << n.max_symbols << "\nactivation " << n.activation << "\nctc_classes " << n.ctc_classes << "\ndurations";
    // The durations go last because their number varies; without any, the line holds just the key.
    for (int32_t d : n.durations) f << ' ' << d;
    f << "\n";
    write_f32(dir / "embed.f32", n.embed);
    for (size_t l = 0; l < n.Wx.size(); ++l) {
        write_f32(dir / ("lstm" + std::to_string(l) + "_Wx.f32"), n.Wx[l]);
        write_f32(dir / ("lstm" + std::to_string(l) + "_Wh.f32"), n.Wh[l]);
        write_f32(dir / ("lstm" + std::to_string(l) + "_bias.f32"), n.b[l]);
    }
    write_f32(dir / "enc_w.f32", n.enc_w);
    write_f32(dir / "enc_b.f32", n.enc_b);
    write_f32(dir / "pred_w.f32", n.pred_w);
    write_f32(dir / "pred_b.f32", n.pred_b);
    write_f32(dir / "out_w.f32", n.out_w);
    write_f32(dir / "out_b.f32", n.out_b);
    write_f32(dir / "enc.f32", enc);
    // A net without CTC weights gets no CTC files, though net.txt still lists its class count, 0
    // by default.
    if (!n.ctc_w.empty()) {
        write_f32(dir / "ctc_w.f32", n.ctc_w);
        write_f32(dir / "ctc_b.f32", n.ctc_b);
    }
}

// One numpy decode (decoder_ref.py greedy): its tokens, its iteration count,
// and the smallest gap between the two largest values of any argmax it took.
struct RefDecode {
    std::vector<parakeet::TdtToken> tokens;
    long long iters = 0;
    double margin = 0.0;
};

// Each record is whitespace-separated: name and token count, iterations and margin, then four
// values per token. Returns false if the map is still empty afterwards, as with a missing file.
// Entries already in `out` are kept and count towards that result.
inline bool read_ref(const std::filesystem::path& path, std::map<std::string, RefDecode>& out) {
    std::ifstream f(path);
    std::string name;
    size_t n = 0;
    while (f >> name >> n) {
        RefDecode r;
        f >> r.iters >> r.margin;
        for (size_t i = 0; i < n; ++i) {
            parakeet::TdtToken t;
            f >> t.id >> t.frame >> t.duration >> t.confidence;
            r.tokens.push_back(t);
        }
        // A repeated name replaces the earlier record.
        out[name] = r;
    }
    return !out.empty();
}

// A random two-layer network with all three heads (durations 0..3, nine
// classes, width 12) and its encoder output; `ref` is filled by the caller.
struct RandomCase {
    Net net;
    std::vector<float> enc;
    int32_t T = 0;
    std::map<std::string, RefDecode> ref;
};

inline RandomCase random_case(uint32_t seed, const char* activation, int32_t T, int32_t tdt_max_symbols,
                       float blank_bias = 3.0f) {
    RandomCase rc;
    rc.T = T;
    // Head kind 0 with 4 durations gives 9 + 4 = 13 joint outputs. upload_net uses the CTC weights
    // added below only if head_kind is changed to 2 first.
    rc.net = random_net(seed, 0, 16, 2, 9, 12, 14, {0, 1, 2, 3}, activation, blank_bias);
    rc.net.max_symbols = tdt_max_symbols;
    rc.net.ctc_classes = 9;
    // The CTC weights and the encoder output have generators of their own, so changing T or the
    // CTC part leaves the network weights as they were.
    std::mt19937 rng(seed + 1);
    std::normal_distribution<float> nd(0.0f, 0.6f);
    rc.net.ctc_w.resize(9 * 12);
    for (float& x : rc.net.ctc_w) x = nd(rng);
    rc.net.ctc_b.assign(9, 0.0f);
    // Only the blank, class 8, gets a bias, which tilts the CTC head towards it.
    rc.net.ctc_b[8] = 0.8f;
    rc.enc = random_enc(seed + 2, T, 12);
    return rc;
}

} // namespace orvel::test
