// A Whisper fixture model (optionally edited before it is written) with one
// session of two compute threads, and the run options the run tests vary.
#pragma once

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "models/whisper/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "whisper_fixture.h"

namespace orvel::test {

struct RunHarness {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    std::string error;

    explicit RunHarness(const WhisperGeometry& g, const std::function<void(FixtureSpec&)>& edit = {},
                        bool write_npy = false) {
        spec = make_whisper_fixture(g);
        if (edit) edit(spec);
        if (!spec.write(dir / "m.gguf")) {
            error = "fixture write failed";
            return;
        }
        if (write_npy) spec.write_npy(dir.path());
        orvel_model_load_params p;
        orvel_model_load_params_init(&p);
        p.backend = ORVEL_BACKEND_CPU;
        LogCapture log;
        if (orvel_model_load_file((dir / "m.gguf").c_str(), &p, &model) != ORVEL_STATUS_OK) {
            error = "load failed: " + log.joined();
            return;
        }
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        if (orvel_session_init(model, &sp, &session) != ORVEL_STATUS_OK) error = "session failed";
    }
    ~RunHarness() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    whisper::WhisperSession& s() { return *static_cast<whisper::WhisperSession*>(session); }
    whisper::WhisperModel& m() { return *static_cast<whisper::WhisperModel*>(model); }

    orvel_status run(const std::vector<float>& audio, const orvel_run_params* params) {
        return orvel_run(session, audio.data(), static_cast<int32_t>(audio.size()), params);
    }
};

// Options of one greedy attempt, a fixed seed.
inline orvel_whisper_run_ext greedy_ext() {
    orvel_whisper_run_ext e;
    orvel_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f;
    e.seed = 7;
    return e;
}

inline orvel_run_params params_with(const orvel_whisper_run_ext* ext, const char* language = "en") {
    orvel_run_params p;
    orvel_run_params_init(&p);
    p.timestamp_kind = ORVEL_TIMESTAMPS_NONE;
    p.language = language;
    p.ext = ext;
    return p;
}

// Seeded speech-like noise.
inline std::vector<float> noise_audio(size_t n, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-0.3f, 0.3f);
    std::vector<float> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = uni(rng) * static_cast<float>(0.6 + 0.4 * std::sin(0.001 * static_cast<double>(i)));
    return a;
}

// Zero final-norm weight: every position's hidden state is the final-norm
// bias, so every step's logits are the same. The bias is the first unit
// vector and token `winner`'s embedding row is `height` times it, so
// `winner` leads every step by far.
inline void force_token(FixtureSpec& f, const WhisperGeometry& g, int32_t winner, float height = 50.0f) {
    const size_t d = static_cast<size_t>(g.d_model);
    f.set_tensor_values("dec.final_norm.weight", std::vector<float>(d, 0.0f));
    std::vector<float> bias(d, 0.0f);
    bias[0] = 1.0f;
    f.set_tensor_values("dec.final_norm.bias", bias);
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    for (size_t i = 0; i < d; ++i) emb[static_cast<size_t>(winner) * d + i] = i == 0 ? height : 0.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
}

} // namespace orvel::test
