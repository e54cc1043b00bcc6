// What the Moonshine Streaming benchmarks share: the geometry of a small
// real model (frames of 80 samples, 6 + 6 layers of width 288, windows
// (16, 4), a 32768-token vocabulary), so every benchmark measures the same
// thing.
#pragma once

#include "bench_common.h"
#include "mss_fixture.h"

namespace orvel::bench {

inline orvel::test::MssGeometry mss_bench_geometry() {
    orvel::test::MssGeometry g;
    g.frame_len = 80;
    g.n_layers_enc = g.n_layers_dec = 6;
    g.d = g.D = 288;
    g.enc_heads = g.dec_heads = 8;
    g.enc_head_dim = g.dec_head_dim = 36;
    g.ffn_enc = g.ffn_dec = 1152;
    g.windows.clear();
    for (int i = 0; i < g.n_layers_enc; ++i)
        g.windows.insert(g.windows.end(), {16, 4});
    g.vocab = 32768;
    g.max_pos = 4096;
    g.eos = g.vocab - 1;
    g.weight_scale = 0.1f;
    return g;
}

} // namespace orvel::bench
