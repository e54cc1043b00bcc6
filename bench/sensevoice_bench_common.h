// The synthetic SenseVoice model the SenseVoice benchmarks time: a real
// model's geometry (SAN-M blocks of width 512, 4 heads, FFN 2048, kernel 11,
// 80 mels stacked 7 / 6) with a vocabulary of `vocab` pieces.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "sensevoice_fixture.h"
#include "support/gguf_writer.h"

namespace orvel::bench {

inline orvel::test::SenseVoiceGeometry sensevoice_geometry(int blocks, int tp_blocks) {
    orvel::test::SenseVoiceGeometry g;
    g.n_blocks = blocks;
    g.tp_blocks = tp_blocks;
    g.d_model = 512;
    g.n_heads = 4;
    g.d_ff = 2048;
    g.kernel = 11;
    g.num_mels = 80;
    g.lfr_m = 7;
    g.lfr_n = 6;
    g.weight_scale = 1.0f / std::sqrt(512.0f);
    return g;
}

inline orvel::test::FixtureSpec sensevoice_model(const orvel::test::SenseVoiceGeometry& g, int vocab) {
    orvel::test::FixtureSpec f = orvel::test::make_sensevoice_fixture(g);
    std::vector<std::string> pieces = {"<blank>"};
    for (int i = 1; i < vocab; ++i) pieces.push_back("\xe2\x96\x81p" + std::to_string(i));
    f.set_arr_str("tokenizer.ggml.tokens", pieces)
        .set_arr_i32("tokenizer.ggml.token_type", std::vector<int32_t>(pieces.size(), 1));
    f.remove_tensor("ctc.head.weight").remove_tensor("ctc.head.bias");
    f.add_tensor("ctc.head.weight", {g.d_model, vocab}, g.matrix_type, 1.0f / std::sqrt(float(g.d_model)))
        .add_tensor("ctc.head.bias", {vocab}, GGML_TYPE_F32, 0.1f);
    return f;
}

} // namespace orvel::bench
