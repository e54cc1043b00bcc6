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
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace granite_nar_test {

using orvel::granite_nar::GraniteNarModel;
using orvel::granite_nar::GraniteNarSession;
using orvel::test::FixtureSpec;
using orvel::test::GraniteNarGeometry;

struct Loaded : orvel::test::LoadedFixture {
    GraniteNarModel& gm() { return *static_cast<GraniteNarModel*>(model); }
    GraniteNarSession& gs() { return *static_cast<GraniteNarSession*>(session); }
};

inline orvel_status load_spec(const FixtureSpec& spec, const orvel::test::TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(spec, dir, out, ORVEL_STATUS_FILE_NOT_FOUND);
}

// Writes and loads the spec on the CPU and opens a session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t n_ctx = 0, int32_t n_threads = 2) {
    return orvel::test::open_fixture(l, spec, ORVEL_PRECISION_AUTO, n_ctx, n_threads);
}

using orvel::test::speechlike;

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

} // namespace granite_nar_test
