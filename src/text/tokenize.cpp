// orvel_tokenize: the C interface's text-to-ids call.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/guard.h"
#include "core/model.h"
#include "text/tokenizer.h"

extern "C" ORVEL_API int32_t orvel_tokenize(const orvel_model* model, const char* text, int32_t* tokens,
                                            size_t n_max) {
    if (model == nullptr || text == nullptr) return INT32_MIN;
    // Malformed UTF-8 surfaces as an exception from the pretokenizer, and an
    // allocation may fail: neither may leave this function.
    return orvel::guard_value<int32_t>(INT32_MIN, [&]() -> int32_t {
        const orvel::Tokenizer* tok = model->tokenizer();
        if (tok == nullptr) return INT32_MIN;
        std::vector<int32_t> ids;
        if (tok->encode(std::string(text), ids) != ORVEL_STATUS_OK) return INT32_MIN;
        if (ids.size() > static_cast<size_t>(INT32_MAX)) return INT32_MIN;
        const auto n = static_cast<int32_t>(ids.size());
        if (ids.size() > n_max) return -n;
        if (tokens == nullptr && n != 0) return INT32_MIN;
        if (n != 0) std::memcpy(tokens, ids.data(), ids.size() * sizeof(int32_t));
        return n;
    });
}
