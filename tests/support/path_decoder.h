// Decoders whose greedy path is chosen by hand: zero layer outputs, so each
// logit depends on the fed token's embedding alone against the tied head.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace orvel::test {

// Where a family's decoder tensors sit and how wide they are.
struct PathDecoderLayout {
    int64_t hidden = 0;
    int64_t vocab = 0;
    int32_t layers = 0;
    int32_t heads = 0;
    int32_t head_dim = 0;
    std::string layer_prefix = "dec.blocks."; // followed by the layer index and "."
};

// Zero layer weights and an embedding whose tied head walks a path: with
// the output norm's gain +1 / -1 on two dimensions per edge, consecutive
// tokens of `path` share those dimensions (inner product 2 s^2 for edge k,
// s = k + 1) and every token's own product is zero, so each token is followed
// by its neighbour on the later, heavier edge. A path ending in a repeated
// pair (..., A, B, A) alternates A and B for ever.
void chain_decoder(FixtureSpec& f, const PathDecoderLayout& d, const std::vector<int32_t>& path);

// On top of chain_decoder: every audio row is the same unit vector (the
// bias of `projection`, whose weight is zeroed), and layer 0 averages over
// every visible row (zero Q and K) and carries the audio rows' share of them
// into a dimension only eos reads. The first step ends at once when more
// than half the prompt is audio; a shorter utterance walks the path.
void length_switch_decoder(FixtureSpec& f, const PathDecoderLayout& d, const std::string& projection,
                           const std::vector<int32_t>& path, int32_t eos);

} // namespace orvel::test
