// Shared pieces of the Granite Speech NAR tests: a loaded fixture with its
// session, and speech-like audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "granite_nar_fixture.h"
#include "models/granite_nar/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace granite_nar_test {

using orvel::granite_nar::GraniteNarModel;
using orvel::granite_nar::GraniteNarSession;
using orvel::test::FixtureSpec;
using orvel::test::GraniteNarGeometry;

struct Loaded {
    orvel::test::TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Loaded() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    GraniteNarModel& gm() { return *static_cast<GraniteNarModel*>(model); }
    GraniteNarSession& gs() { return *static_cast<GraniteNarSession*>(session); }
};

inline orvel_status load_spec(const FixtureSpec& spec, const orvel::test::TempDir& dir, orvel_model** out) {
    if (!spec.write(dir / "m.gguf")) return ORVEL_STATUS_FILE_NOT_FOUND;
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    return orvel_model_load_file((dir / "m.gguf").c_str(), &p, out);
}

// Writes and loads the spec on the CPU and opens a session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t n_ctx = 0, int32_t n_threads = 2) {
    l.spec = spec;
    const orvel_status st = load_spec(l.spec, l.dir, &l.model);
    if (st != ORVEL_STATUS_OK) return st;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_ctx = n_ctx;
    sp.n_threads = n_threads;
    return orvel_session_init(l.model, &sp, &l.session);
}

// A few harmonics with a slow envelope and a little noise.
inline std::vector<float> speechlike(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const double f0 = 110.0 + 10.0 * (seed % 7);
    std::vector<float> a(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * f0 * h * t + h) / h;
        a[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * v) + noise(rng);
    }
    return a;
}

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

} // namespace granite_nar_test
