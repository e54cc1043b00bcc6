// The synthetic streaming Parakeet: an RNN-T model trained (in shape only)
// for buffered streaming, with random weights. The small one is what the
// tests load; the full one has the layer sizes of a real streaming model, for
// timing.
#pragma once

#include "parakeet_fixture.h"

namespace orvel::test {

inline ParakeetGeometry stream_fixture_geometry() {
    ParakeetGeometry g;
    g.head = "rnnt";
    g.att_style = "chunked_limited_with_rc";
    g.att_left = 8;
    g.att_right = 2;
    g.chunk_left = {0, 4, 8};
    g.chunk_chunk = {1, 2};
    g.chunk_right = {0, 1, 2};
    g.vocab = 12;
    g.weight_scale = 0.5f;
    return g;
}

// The small model's layers behind a real model's streaming windows (80 mels,
// menus up to 70 left, 2 chunk and 2 right frames of 80 ms).
inline ParakeetGeometry stream_fixture_real_window_geometry() {
    ParakeetGeometry g = stream_fixture_geometry();
    g.num_mels = 80;
    g.att_left = 70;
    g.chunk_left = {0, 35, 70};
    return g;
}

inline ParakeetGeometry stream_fixture_full_geometry() {
    ParakeetGeometry g = stream_fixture_geometry();
    g.n_layers = 17;
    g.d_model = 512;
    g.n_heads = 8;
    g.d_ff = 2048;
    g.conv_kernel = 9;
    g.subsampling_channels = 256;
    g.num_mels = 80;
    g.att_left = 70;
    g.att_right = 2;
    g.chunk_left = {0, 35, 70};
    g.chunk_chunk = {1, 2};
    g.chunk_right = {0, 1, 2};
    g.pred_hidden = 640;
    g.joint_hidden = 640;
    g.vocab = 1025;
    g.matrix_type = GGML_TYPE_F16;
    g.conv_type = GGML_TYPE_F16;
    g.pointwise_type = GGML_TYPE_F16;
    g.head_type = GGML_TYPE_F32;
    g.weight_scale = 0.05f;
    return g;
}

} // namespace orvel::test
