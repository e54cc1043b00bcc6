// Shared pieces of the Canary run tests: a model written from the fixture
// with a "canary"-format prompt and control-token types, its session, audio,
// and a decoder that emits a chosen token sequence.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "core/backends.h"
#include "models/canary/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace canary_run_test {

using orvel::test::CanaryGeometry;
using orvel::test::FixtureSpec;

constexpr int32_t kEos = orvel::test::kFixtureEot;
constexpr int32_t kNoPnc = 5;
constexpr int32_t kP = 5; // the "canary" prompt
// Ids below 6 and the two language tokens are control tokens.
inline bool is_control_id(int32_t id) { return id < 6 || id == 10 || id == 11; }

// "canary" format, control types, pieces "▁t<id>".
inline void canary_format(FixtureSpec& f, int32_t vocab) {
    f.set_str("stt.canary.tokenizer.prompt_format", "canary");
    std::vector<int32_t> types(static_cast<size_t>(vocab));
    for (int32_t i = 0; i < vocab; ++i) types[static_cast<size_t>(i)] = is_control_id(i) ? 3 : 1;
    f.set_arr_i32("tokenizer.ggml.token_type", types);
}

// Zero decoder layers and embeddings; each position's row and the head make
// the decoder fed at position P - 1 + j emit seq[j], and `filler` elsewhere.
inline void force_tokens(FixtureSpec& f, const CanaryGeometry& g, const std::vector<int32_t>& seq, int32_t filler) {
    const int64_t D = g.dec_d, V = g.vocab, NP = g.max_position;
    std::map<int32_t, int32_t> slot;
    auto slot_of = [&](int32_t t) {
        auto it = slot.find(t);
        if (it != slot.end()) return it->second;
        const int32_t s = static_cast<int32_t>(slot.size());
        slot[t] = s;
        return s;
    };
    std::vector<float> pos(static_cast<size_t>(D * NP), 0.0f), head(static_cast<size_t>(D * V), 0.0f);
    for (int64_t p = 0; p < NP; ++p) {
        const int64_t j = p - (kP - 1);
        const int32_t t = j >= 0 && j < static_cast<int64_t>(seq.size()) ? seq[static_cast<size_t>(j)] : filler;
        const int32_t s = slot_of(t);
        pos[static_cast<size_t>(p * D + 2 * s)] = 1.0f;
        pos[static_cast<size_t>(p * D + 2 * s + 1)] = -1.0f;
    }
    for (const auto& [t, s] : slot) {
        head[static_cast<size_t>(t * D + 2 * s)] = 1.0f;
        head[static_cast<size_t>(t * D + 2 * s + 1)] = -1.0f;
    }
    EXPECT_LE(slot.size(), static_cast<size_t>(D / 2));
    for (const auto& t : f.tensors()) {
        if (t.name.rfind("dec.", 0) != 0) continue;
        std::vector<float> v(t.values.size(), 0.0f);
        const bool gain = t.name.find("norm") != std::string::npos && t.name.find(".weight") != std::string::npos;
        if (gain) v.assign(v.size(), 1.0f);
        f.set_tensor_values(t.name, v);
    }
    f.set_tensor_values("dec.embed.pos_enc", pos);
    f.set_tensor_values("dec.head.weight", head);
}

// Makes the decoder lean on the audio: the cross-attention queries are zero,
// so every layer adds the plain mean of its values over the utterance's own
// frames (a padded frame let in would move it), at twice the weight, under
// weaker position rows.
inline void lean_on_audio(FixtureSpec& f) {
    std::vector<std::string> names;
    for (const auto& t : f.tensors()) names.push_back(t.name);
    for (const std::string& n : names) {
        float k = 1.0f;
        if (n.find("cross_attn.q.") != std::string::npos) k = 0.0f;
        else if (n.find("cross_attn.") != std::string::npos && n.find(".weight") != std::string::npos) k = 2.0f;
        else if (n == "dec.embed.pos_enc" || n == "dec.embed.token.weight") k = 0.3f;
        if (k == 1.0f) continue;
        std::vector<float> v = f.tensor(n).values;
        for (float& x : v) x *= k;
        f.set_tensor_values(n, v);
    }
}

// Speech-like audio: two tones and a little noise.
inline std::vector<float> audio(int32_t n, uint32_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1;
    for (int32_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.05f;
        const float t = static_cast<float>(i) / 16000.0f;
        v[static_cast<size_t>(i)] = 0.4f * std::sin(6.2831853f * 150.0f * static_cast<float>(seed) * t) +
                                    0.2f * std::sin(6.2831853f * 1250.0f * t) + noise;
    }
    return v;
}

// A model file and one session.
struct Model {
    orvel::test::TempDir dir;
    FixtureSpec spec;
    CanaryGeometry g;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;

    explicit Model(const std::function<void(FixtureSpec&, const CanaryGeometry&)>& mutate = {},
                   int32_t n_ctx = 0, const CanaryGeometry& geo = CanaryGeometry{}) : g(geo) {
        spec = orvel::test::make_canary_fixture(g);
        canary_format(spec, g.vocab);
        if (mutate) mutate(spec, g);
        EXPECT_TRUE(spec.write(dir / "m.gguf"));
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel::test::LogCapture log;
        EXPECT_EQ(orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model), ORVEL_STATUS_OK) << log.joined();
        if (model != nullptr) open_session(n_ctx);
    }
    void open_session(int32_t n_ctx) {
        orvel_session_free(session);
        session = nullptr;
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        sp.precision = ORVEL_PRECISION_F32;
        sp.n_ctx = n_ctx;
        EXPECT_EQ(orvel_session_init(model, &sp, &session), ORVEL_STATUS_OK);
    }
    ~Model() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    orvel::canary::CanarySession& cs() { return *static_cast<orvel::canary::CanarySession*>(session); }
};

// The ids of a text of pieces "t<id>" separated by spaces.
inline std::vector<int32_t> ids_of(const std::string& text) {
    std::vector<int32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        EXPECT_EQ(text[i], 't') << text;
        size_t j = i + 1;
        while (j < text.size() && text[j] != ' ') ++j;
        out.push_back(std::atoi(text.substr(i + 1, j - i - 1).c_str()));
        i = j;
    }
    return out;
}

inline std::string text_of(const std::vector<int32_t>& ids, bool keep_special) {
    std::string s;
    for (int32_t id : ids) {
        if (!keep_special && is_control_id(id)) continue;
        if (!s.empty()) s += ' ';
        s += "t" + std::to_string(id);
    }
    return s;
}

// Runs the paths meant for GPU-class backends while alive.
struct GpuPaths {
    explicit GpuPaths(bool on = true) {
        if (on) orvel::testing::set_backend_kind_override(orvel::BackendKind::Cuda);
    }
    ~GpuPaths() { orvel::testing::clear_backend_kind_override(); }
};

} // namespace canary_run_test
