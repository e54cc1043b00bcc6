// Shared pieces of the Voxtral Realtime graph tests: a loaded fixture with
// its session and scheduler, random inputs, and the host side of a graph
// computation (F16 masks, reading tensors back).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/model.h"
#include "orvel.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_realtime_fixture.h"

namespace vrt_test {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;
using orvel::test::VoxtralRtGeometry;
using orvel::voxtral_realtime::HParams;
using orvel::voxtral_realtime::Model;
using orvel::voxtral_realtime::Session;

using orvel::test::speechlike;

// Opens a Voxtral Realtime fixture, runs one graph on its session's scheduler and moves tensors
// between host vectors and backend. open_geometry or open_spec fills a Loaded, alloc places a
// graph on the scheduler, set and set_f16 upload inputs, compute runs it, and read_back or
// read_ids fetches results. Inputs must follow alloc, because graph tensors have no memory before
// it. The accessors cast the generic handles unchecked, so they need an open that succeeded.
struct Loaded : orvel::test::LoadedFixture {
    Model& m() { return *static_cast<Model*>(model); }
    Session& s() { return *static_cast<Session*>(session); }
    const HParams& hp() { return m().hparams; }
};

// A failed ASSERT leaves this function, not the test that called it; the caller must check for a
// fatal failure before it uses the accessors.
inline void open_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_F32) {
    LogCapture log;
    ASSERT_EQ(orvel::test::open_fixture(l, spec, precision, 0, 2, false), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel::test::open_session(l.model, precision, 0, 2, &l.session), ORVEL_STATUS_OK);
    // Must come before alloc, which asks these backends for the scheduler.
    ASSERT_EQ(l.s().sched_backends.ensure(l.m().backends, "voxtral_realtime"), ORVEL_STATUS_OK);
}

inline void open_geometry(Loaded& l, const VoxtralRtGeometry& g, int32_t precision = ORVEL_PRECISION_F32) {
    open_spec(l, orvel::test::make_voxtral_rt_fixture(g), precision);
}

// Frames first: n frames of n_mels values each.
inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = uni(rng);
    return v;
}

// A mask in the tensor's own type (F16, or F32 where a graph takes the host kernels).
inline void set_f16(ggml_tensor* t, const std::vector<float>& m) {
    // The byte count below comes from the tensor and the data from m, so unequal counts would read
    // past the vector.
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), m.size());
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, m.data(), 0, ggml_nbytes(t));
        return;
    }
    // Two bytes per value: a 3x3 mask is 9 floats on the host and 18 bytes in the tensor. Negative
    // infinity stays infinite in F16.
    std::vector<ggml_fp16_t> h(m.size());
    ggml_fp32_to_fp16_row(m.data(), h.data(), static_cast<int64_t>(m.size()));
    ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
}

template <class T>
inline void set(ggml_tensor* t, const std::vector<T>& v) {
    // Compares bytes, which also catches a wrong T: four int32_t values are 16 bytes, but an I64
    // tensor of four elements needs 32.
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T)) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

inline std::vector<float> read_back(const ggml_tensor* t) {
    // One float per element while the copy uses the tensor's own byte size, so t must be F32.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

inline std::vector<int32_t> read_ids(const ggml_tensor* t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

inline ggml_backend_sched_t alloc(Loaded& l, ggml_cgraph* gf) {
    ggml_backend_sched_t sched = l.s().sched_backends.sched(16384);
    // EXPECT instead of ASSERT, since gtest's fatal checks need a function returning void.
    EXPECT_NE(sched, nullptr);
    // Drops the placement of the previous graph before the next one is allocated.
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    return sched;
}

inline void compute(ggml_backend_sched_t sched, ggml_cgraph* gf) {
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    // Vectors of unequal length yield infinity, so a caller's tolerance check fails too.
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

inline std::vector<int32_t> iota(int32_t n, int32_t from = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

} // namespace vrt_test
