// The smallest models of several families that still load and run, shared
// by the hostile-value table and the fuzzers' seed writer, so both start
// from the same files: the smaller the model, the more of a case's time goes
// to the values under test.
#pragma once

#include "canary_qwen_fixture.h"
#include "gigaam_fixture.h"
#include "granite_nar_fixture.h"
#include "models/medasr/medasr_fixture.h"
#include "mss_fixture.h"
#include "parakeet_fixture.h"
#include "voxtral_fixture.h"

namespace orvel::test::small {

inline ParakeetGeometry parakeet() {
    ParakeetGeometry g;
    g.n_layers = 1;
    g.d_model = 8;
    g.d_ff = 8;
    g.num_mels = 8;
    return g;
}

inline GigaamGeometry gigaam() {
    GigaamGeometry g;
    g.n_layers = 1;
    g.d_model = 8;
    g.d_ff = 8;
    g.conv_kernel = 3;
    g.subs_kernel = 3;
    g.num_mels = 4;
    return g;
}

inline MedAsrGeometry medasr() {
    MedAsrGeometry g;
    g.n_layers = 1;
    g.hidden = 8;
    g.intermediate = 8;
    g.sub_channels = 4;
    g.num_mels = 8;
    return g;
}

inline MssGeometry moonshine_streaming() {
    MssGeometry g;
    g.n_layers_enc = 1;
    g.n_layers_dec = 1;
    g.windows = {4, 1};
    // 5 ms frames: half a second is 100 encoder frames, each with a position.
    g.frame_len = 80;
    g.max_pos = 128;
    return g;
}

// A small chunk, so mutations reach the chunk geometry.
inline VoxtralGeometry voxtral() {
    VoxtralGeometry g;
    g.max_source_positions = 6;
    g.downsample = 2;
    g.d_model = 8;
    g.ffn_dim = 16;
    g.num_mels = 8;
    g.hidden = 8;
    g.intermediate = 8;
    g.head_dim = 4;
    return g;
}

// One encoder block and one decoder layer.
inline CanaryQwenGeometry canary_qwen() {
    CanaryQwenGeometry g;
    g.enc_layers = 1;
    g.enc_d = 8;
    g.enc_ff = 8;
    g.conv_kernel = 3;
    g.channels = 2;
    g.hidden = 8;
    g.intermediate = 8;
    g.dec_heads = 1;
    g.head_dim = 8;
    return g;
}

inline GraniteNarGeometry granite_nar() {
    GraniteNarGeometry g;
    g.enc_hidden = 8;
    g.enc_head_dim = 4;
    g.num_mels = 4;
    g.char_classes = 3;
    g.bpe_classes = 6;
    g.ff_mult = 1;
    g.conv_expansion = 1;
    g.max_pos_emb = 4;
    g.context = 3;
    g.prj_hidden = 8;
    g.prj_mlp_ratio = 1;
    g.dec_hidden = 8;
    g.intermediate = 8;
    g.dec_head_dim = 4;
    return g;
}

} // namespace orvel::test::small
