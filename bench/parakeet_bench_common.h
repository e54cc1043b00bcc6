// What the Parakeet benchmarks share: the model geometry of a real
// deployment and a speech-like test signal, so every benchmark measures the
// same thing.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "parakeet_fixture.h"

namespace orvel::bench {

// A voiced sound with a gliding pitch, syllable-rate loudness and noise.
inline std::vector<float> speech_like(int64_t n, uint32_t seed = 12345) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = seed;
    double phase = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        phase += 2.0 * M_PI * (120.0 + 50.0 * std::sin(2.0 * M_PI * 0.9 * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 16; ++h) v += std::sin(h * phase) / h;
        r = r * 1664525u + 1013904223u;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        x[static_cast<size_t>(i)] =
            static_cast<float>(0.2 * env * v + 0.02 * (static_cast<double>(r >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// An RNN-T Parakeet of a real model's size: layers x d_model conformer
// blocks, 8 heads, 128 mels, a 640-wide predictor and joint, 1025 classes.
inline orvel::test::ParakeetGeometry real_geometry(int layers, int d_model) {
    orvel::test::ParakeetGeometry g;
    g.head = "rnnt";
    g.n_layers = layers;
    g.d_model = d_model;
    g.n_heads = 8;
    g.d_ff = 4 * d_model;
    g.conv_kernel = 9;
    g.subsampling_channels = 256;
    g.num_mels = 128;
    g.pred_hidden = 640;
    g.pred_layers = 1;
    g.vocab = 1025;
    g.joint_hidden = 640;
    g.weight_scale = 1.0f / std::sqrt(static_cast<float>(d_model));
    return g;
}

// Raises the blank's joint bias by `delta`, so that the random model emits
// on fewer frames; returns the bias as it was.
inline std::vector<float> raise_blank_bias(orvel::test::FixtureSpec& f, const orvel::test::ParakeetGeometry& g,
                                           float delta) {
    std::vector<float> before = f.tensor("joint.out.bias").values;
    std::vector<float> bias = before;
    bias[static_cast<size_t>(g.vocab - 1)] += delta;
    f.set_tensor_values("joint.out.bias", bias);
    return before;
}

} // namespace orvel::bench
