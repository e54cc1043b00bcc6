// A recurrent decoder's first-layer input product Wx·e(token) of the tokens
// already seen: a token's embedding is fixed, so its product is too, and a
// step that finds it here reads only the recurrent half of the first layer's
// weights. One decode's or one session's own (never shared); bounded in
// bytes, tokens past the bound are simply not kept. Valid for the weights it
// was filled from only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::lstm {

struct TokenInputMemo {
    const void* weights = nullptr; // the layer-0 Wx tensor the rows came from
    int32_t vocab = 0;
    int32_t width = 0;         // 4·hidden
    std::vector<int32_t> slot; // per token: its row, −1 when not kept
    std::vector<float> rows;   // kept rows, width values each
    size_t max_rows = 0;

    // Empties the memo for `weights` (vocab tokens of width values).
    void reset(const void* weights, int32_t vocab, int32_t width);
    const float* find(int32_t token) const;
    // A row to fill for token, or nullptr when the token is outside the
    // vocabulary, already kept or the memo is full.
    float* add(int32_t token);
};

} // namespace orvel::lstm
