/*
 * Takes a fixture spec to a model the tests can use: the spec is written to a GGUF file in a
 * temporary directory, loaded on the CPU and, if asked, given a session. The load step is shared
 * by the helpers that expect success and the one that expects a refusal, and the two holder
 * structs free what was opened. Two further helpers call a family's session init directly, one
 * with a foreign arch and one under environment variables, and a generator makes repeatable audio.
 */
#include "support/fixture_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "core/arch.h"
#include "core/model.h"

namespace orvel::test {

orvel_status load_fixture(const FixtureSpec& spec, const TempDir& dir, orvel_model** out, orvel_status unwritten) {
    const auto path = dir / "m.gguf";
    if (!spec.write(path)) return unwritten;
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    return orvel_model_load_file(path.c_str(), &p, out);
}

orvel_status open_session(orvel_model* model, int32_t precision, int32_t n_ctx, int32_t n_threads,
                          orvel_session** out) {
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.precision = precision;
    sp.n_ctx = n_ctx;
    sp.n_threads = n_threads;
    return orvel_session_init(model, &sp, out);
}

void expect_load_refused(const FixtureSpec& spec, const char* what, const char* msg) {
    SCOPED_TRACE(what);
    TempDir dir;
    LogCapture log;
    orvel_model* m = nullptr;
    EXPECT_EQ(load_fixture(spec, dir, &m), ORVEL_STATUS_GGUF_LOAD_ERROR) << log.joined();
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(msg)) << log.joined();
    // The checks above do not stop the test, so a model handed back against expectation is still
    // freed.
    orvel_model_free(m);
}

LoadedFixture::~LoadedFixture() {
    // The session was opened on the model, so it goes first. The temporary directory is a member
    // and outlasts both.
    orvel_session_free(session);
    orvel_model_free(model);
}

orvel_status open_fixture(LoadedFixture& l, const FixtureSpec& spec, int32_t precision, int32_t n_ctx,
                          int32_t n_threads, bool with_session) {
    l.spec = spec;
    const orvel_status st = load_fixture(l.spec, l.dir, &l.model, ORVEL_STATUS_FILE_NOT_FOUND);
    if (st != ORVEL_STATUS_OK || !with_session) return st;
    return open_session(l.model, precision, n_ctx, n_threads, &l.session);
}

LoadedModel::LoadedModel(const FixtureSpec& spec) {
    LogCapture log;
    EXPECT_EQ(load_fixture(spec, dir, &model), ORVEL_STATUS_OK) << log.joined();
}

LoadedModel::~LoadedModel() { orvel_model_free(model); }

void expect_other_family_refused(orvel_model* model, InitContext init) {
    ASSERT_NE(model, nullptr);
    const orvel::Arch* own = model->arch;
    // Static, so that the pointer placed in the model stays valid. Between the swap and the
    // restore there are only non-fatal checks: an early return would leave the model with the
    // wrong arch.
    static const orvel::Arch other = [] {
        orvel::Arch a{};
        a.name = "other";
        return a;
    }();
    model->arch = &other;
    orvel_session* s = nullptr;
    orvel_session_params p;
    orvel_session_params_init(&p);
    EXPECT_EQ(init(model, &p, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    model->arch = own;
}

orvel_status init_with_flash_env(InitContext init, orvel_model* model, int32_t precision, uint64_t struct_size,
                                 const char* no_flash, const char* force_flash, orvel_session** out) {
    if (no_flash) setenv("ORVEL_NO_FLASH", no_flash, 1);
    if (force_flash) setenv("ORVEL_FORCE_FLASH", force_flash, 1);
    orvel_session_params p;
    orvel_session_params_init(&p);
    p.precision = precision;
    p.n_ctx = 100;
    if (struct_size != 0) p.struct_size = struct_size;
    const orvel_status st = init(model, &p, out);
    // The environment belongs to the whole process, so both variables are removed before
    // returning, or later sessions would see them.
    unsetenv("ORVEL_NO_FLASH");
    unsetenv("ORVEL_FORCE_FLASH");
    return st;
}

std::vector<float> speechlike(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // The seed also picks the pitch, from 110 to 170 Hz: seed 9 gives 9 % 7 = 2, so 130 Hz.
    const double f0 = 110.0 + 10.0 * (seed % 7);
    std::vector<float> a(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
        double v = 0.0;
        // Harmonic h has weight 1/h, so the sum stays below 2.09 and the scaled tone below 0.42
        // before noise.
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * f0 * h * t + h) / h;
        a[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * v) + noise(rng);
    }
    return a;
}

} // namespace orvel::test
