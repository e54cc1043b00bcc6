/*
 * Stores per-token rows back to back in one vector, with slot mapping a token to its row number;
 * reset must come first, since an empty memo finds and adds nothing.
 */
#include "layers/lstm_memo.h"

#include <algorithm>

namespace orvel::lstm {

namespace {

// Bytes a memo may hold: the whole vocabulary of a 640-wide predictor with
// 1025 tokens, with room to spare.
constexpr size_t kMemoMaxBytes = size_t{16} << 20;

} // namespace

void TokenInputMemo::reset(const void* w, int32_t n_tokens, int32_t n_width) {
    weights = w;
    vocab = std::max(n_tokens, 0);
    width = std::max(n_width, 0);
    slot.assign(static_cast<size_t>(vocab), -1);
    rows.clear();
    const size_t row_bytes = static_cast<size_t>(width) * sizeof(float);
    // A width of 2560 takes 10240 bytes a row, so 1638 rows fit and a vocabulary of 1025 is the
    // tighter limit.
    max_rows = row_bytes == 0 ? 0 : std::min(static_cast<size_t>(vocab), kMemoMaxBytes / row_bytes);
}

const float* TokenInputMemo::find(int32_t token) const {
    if (token < 0 || token >= vocab || static_cast<size_t>(token) >= slot.size()) return nullptr;
    const int32_t k = slot[static_cast<size_t>(token)];
    return k < 0 ? nullptr : rows.data() + static_cast<size_t>(k) * static_cast<size_t>(width);
}

float* TokenInputMemo::add(int32_t token) {
    if (token < 0 || token >= vocab || static_cast<size_t>(token) >= slot.size() || width <= 0) return nullptr;
    if (slot[static_cast<size_t>(token)] >= 0) return nullptr;
    const size_t W = static_cast<size_t>(width);
    const size_t k = rows.size() / W;
    if (k >= max_rows) return nullptr;
    // Growing may move the storage, so pointers from earlier find or add calls must not be used
    // afterwards.
    rows.resize((k + 1) * W);
    slot[static_cast<size_t>(token)] = static_cast<int32_t>(k);
    return rows.data() + k * W;
}

} // namespace orvel::lstm
