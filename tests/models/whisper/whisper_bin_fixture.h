// A complete legacy Whisper file small enough for a fuzz seed or a table of
// hostile header values: English-only vocabulary, every width 1, one layer
// each. The header's integers may be replaced; the payload keeps the shapes
// of the default header, so a changed value is caught by the reader, not by
// the writer. About 170 KB, most of it the filterbank and the token table.
// Header-only so the fuzz seed writer can use it without another library.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"

namespace orvel::test {

// n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
// n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype, then
// the filterbank's n_mel and n_fft.
using WhisperBinHeader = std::array<int32_t, 13>;
constexpr WhisperBinHeader kWhisperBinHeader = {51864, 4, 1, 1, 1, 4, 1, 1, 1, 80, 1, 80, 201};
constexpr const char* kWhisperBinHeaderNames[] = {
    "n_vocab",    "n_audio_ctx",  "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",   "n_text_state",
    "n_text_head", "n_text_layer", "n_mels",        "ftype",        "filters.n_mel", "filters.n_fft"};

inline std::string whisper_bin_bytes(const WhisperBinHeader& header = kWhisperBinHeader) {
    std::string b;
    const auto i32 = [&](int32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFFu));
    };
    const auto f32 = [&](float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        i32(static_cast<int32_t>(u));
    };
    const int32_t vocab = kWhisperBinHeader[0], ctx = kWhisperBinHeader[1], d = kWhisperBinHeader[2],
                  mels = kWhisperBinHeader[9], F = 4;
    i32(0x67676d6c);
    for (int32_t v : header) i32(v);
    for (int i = 0; i < mels * 201; ++i) f32(i % 201 == i / 201 ? 0.5f : 0.0f);
    const char* pieces[] = {"a", "b", " the", ""};
    i32(4);
    for (const char* p : pieces) {
        i32(static_cast<int32_t>(std::strlen(p)));
        b += p;
    }
    int n = 0;
    const auto tensor = [&](const std::string& name, std::vector<int32_t> ne, ggml_type type) {
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(type);
        int64_t count = 1;
        for (int32_t e : ne) {
            i32(e);
            count *= e;
        }
        b += name;
        for (int64_t i = 0; i < count; ++i) {
            const float v = 0.01f * static_cast<float>((n + i) % 7);
            if (type == GGML_TYPE_F16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                b.append(reinterpret_cast<const char*>(&h), sizeof h);
            } else {
                f32(v);
            }
        }
        ++n;
    };
    tensor("encoder.positional_embedding", {d, ctx}, GGML_TYPE_F32);
    tensor("encoder.conv1.weight", {3, mels, d}, GGML_TYPE_F16);
    tensor("encoder.conv1.bias", {1, d}, GGML_TYPE_F32);
    tensor("encoder.conv2.weight", {3, d, d}, GGML_TYPE_F32);
    tensor("encoder.conv2.bias", {1, d}, GGML_TYPE_F32);
    tensor("encoder.ln_post.weight", {d}, GGML_TYPE_F32);
    tensor("encoder.ln_post.bias", {d}, GGML_TYPE_F32);
    tensor("decoder.positional_embedding", {d, ctx}, GGML_TYPE_F32);
    tensor("decoder.token_embedding.weight", {d, vocab}, GGML_TYPE_F16);
    tensor("decoder.ln.weight", {d}, GGML_TYPE_F32);
    tensor("decoder.ln.bias", {d}, GGML_TYPE_F32);
    const auto block = [&](const std::string& p, bool cross) {
        tensor(p + "attn_ln.weight", {d}, GGML_TYPE_F32);
        tensor(p + "attn_ln.bias", {d}, GGML_TYPE_F32);
        for (const char* a : cross ? std::vector<const char*>{"attn.", "cross_attn."} : std::vector<const char*>{"attn."}) {
            const std::string q = p + a;
            if (std::string(a) == "cross_attn.") {
                tensor(p + "cross_attn_ln.weight", {d}, GGML_TYPE_F32);
                tensor(p + "cross_attn_ln.bias", {d}, GGML_TYPE_F32);
            }
            tensor(q + "query.weight", {d, d}, GGML_TYPE_F16);
            tensor(q + "query.bias", {d}, GGML_TYPE_F32);
            tensor(q + "key.weight", {d, d}, GGML_TYPE_F32);
            tensor(q + "value.weight", {d, d}, GGML_TYPE_F32);
            tensor(q + "value.bias", {d}, GGML_TYPE_F32);
            tensor(q + "out.weight", {d, d}, GGML_TYPE_F32);
            tensor(q + "out.bias", {d}, GGML_TYPE_F32);
        }
        tensor(p + "mlp_ln.weight", {d}, GGML_TYPE_F32);
        tensor(p + "mlp_ln.bias", {d}, GGML_TYPE_F32);
        tensor(p + "mlp.0.weight", {d, F}, GGML_TYPE_F32);
        tensor(p + "mlp.0.bias", {F}, GGML_TYPE_F32);
        tensor(p + "mlp.2.weight", {F, d}, GGML_TYPE_F32);
        tensor(p + "mlp.2.bias", {d}, GGML_TYPE_F32);
    };
    block("encoder.blocks.0.", false);
    block("decoder.blocks.0.", true);
    return b;
}

} // namespace orvel::test
