// What the Parakeet benchmarks share: the model geometry of a real
// deployment and a speech-like test signal, so every benchmark measures the
// same thing.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "parakeet_fixture.h"

namespace orvel::bench {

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
