// The tensors of one SANM encoder block in a synthetic fixture, for the
// families whose encoder is built of them.
#pragma once

#include <cstdint>
#include <string>

#include "support/gguf_writer.h"

namespace orvel::test {

// The block's tensors under `p`, its input `in` wide; the geometry gives
// d_model, d_ff, the FSMN kernel, the matrix and FSMN types and the scale of
// the random values.
template <class Geometry>
void add_sanm_block(FixtureSpec& f, const std::string& p, int64_t in, const Geometry& g) {
    const int64_t d = g.d_model, ff = g.d_ff;
    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, F = GGML_TYPE_F32;
    f.add_tensor(p + ".norm_attn.weight", {in}, F, s)
        .add_tensor(p + ".norm_attn.bias", {in}, F, s)
        .add_tensor(p + ".attn.qkv.weight", {in, 3 * d}, M, s)
        .add_tensor(p + ".attn.qkv.bias", {3 * d}, F, s)
        .add_tensor(p + ".attn.out.weight", {d, d}, M, s)
        .add_tensor(p + ".attn.out.bias", {d}, F, s)
        .add_tensor(p + ".attn.fsmn.weight", {g.kernel, 1, d}, g.fsmn_type, s)
        .add_tensor(p + ".norm_ffn.weight", {d}, F, s)
        .add_tensor(p + ".norm_ffn.bias", {d}, F, s)
        .add_tensor(p + ".ffn.fc1.weight", {d, ff}, M, s)
        .add_tensor(p + ".ffn.fc1.bias", {ff}, F, s)
        .add_tensor(p + ".ffn.fc2.weight", {ff, d}, M, s)
        .add_tensor(p + ".ffn.fc2.bias", {d}, F, s);
}

} // namespace orvel::test
