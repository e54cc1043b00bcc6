// What the MedASR run tests share: a loaded model with one session, and a
// speech-like signal whose features vary over time and across bands.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/model.h"
#include "medasr_fixture.h"
#include "models/medasr/model.h"
#include "support/test_util.h"

namespace orvel::test {

// Gives tests a repeatable signal and an opened model. medasr_speech adds twelve harmonics of a
// wavering pitch and a little noise, and its output depends on the length and seed alone.
// MedAsrLoaded writes a spec into its own temporary folder, loads it on the CPU backend and opens
// one session. Call open once per object, since the destructor frees just the pointers held last.
inline std::vector<float> medasr_speech(int32_t n, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = seed;
    double phase = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        // The pitch swings between 60 and 160 Hz. Summing the phase sample by sample keeps the
        // wave continuous while it moves.
        phase += 2.0 * M_PI * (110.0 + 50.0 * std::sin(2.0 * M_PI * (1.1 + 0.1 * (seed % 7)) * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h * (1.0 + 0.8 * std::sin(2.0 * M_PI * 0.9 * h * t));
        // Unsigned wraparound is part of this generator. The top 24 bits over 2^24 give 0 up to
        // just under 1, shifted to centre on 0.
        r = r * 1664525u + 1013904223u;
        const double noise = static_cast<double>(r >> 8) / 16777216.0 - 0.5;
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v + 0.03 * noise);
    }
    return x;
}

struct MedAsrLoaded {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~MedAsrLoaded() {
        // The session goes first because it was made from the model. Null checks cover an open
        // that stopped halfway.
        if (session != nullptr) orvel_session_free(session);
        if (model != nullptr) orvel_model_free(model);
    }
    // Unchecked casts: valid after a successful open.
    orvel::medasr::MedAsrModel& m() { return *static_cast<orvel::medasr::MedAsrModel*>(model); }
    orvel::medasr::MedAsrSession& s() { return *static_cast<orvel::medasr::MedAsrSession*>(session); }

    orvel_status open(const FixtureSpec& f, int32_t n_threads = 2) {
        spec = f;
        if (!spec.write(dir / "m.gguf")) return ORVEL_STATUS_INVALID_ARGUMENT;
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_status st = orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model);
        if (st != ORVEL_STATUS_OK) return st;
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = n_threads;
        return orvel_session_init(model, &sp, &session);
    }
    orvel_status open(const MedAsrGeometry& g, int32_t n_threads = 2) {
        return open(make_medasr_fixture(g), n_threads);
    }
};

} // namespace orvel::test
