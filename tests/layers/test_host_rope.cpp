#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_rope.h"

namespace {

struct Case {
    const char* what;
    int64_t ne0, heads, T, B;
    int n_dims;
    float base;
    int64_t row_pad; // extra floats after each row of the input view (strided rows)
    int32_t pos0, pos_step;
};

struct Rotated {
    std::vector<float> x;        // the input as laid out (rows strided by ne0 + row_pad)
    std::vector<int32_t> pos;    // the positions
    std::vector<float> ggml_node, host_node;
};

// ggml's rope node and the host form on the same strided view, on a CPU
// backend of `threads` threads; the rotations of two heads' tensors share one
// table, as an encoder's blocks do.
Rotated rotate(const Case& c, int threads) {
    Rotated r;
    const int64_t row = c.ne0 + c.row_pad, rows = c.heads * c.T * c.B;
    std::mt19937 rng(static_cast<uint32_t>(c.ne0 * 131 + c.T));
    std::normal_distribution<float> nd(0.0f, 2.0f);
    r.x.resize(static_cast<size_t>(row * rows));
    for (float& v : r.x) v = nd(rng);
    r.pos.resize(static_cast<size_t>(c.T));
    for (int64_t t = 0; t < c.T; ++t) r.pos[static_cast<size_t>(t)] = c.pos0 + static_cast<int32_t>(t) * c.pos_step;

    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* buf = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, row * rows);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c.T);
    ggml_set_input(buf);
    ggml_set_input(pos);
    const size_t es = sizeof(float);
    ggml_tensor* x = ggml_view_4d(ctx, buf, c.ne0, c.heads, c.T, c.B, row * es, row * c.heads * es,
                                  row * c.heads * c.T * es, 0);
    ggml_tensor* a = ggml_rope_ext(ctx, x, pos, nullptr, c.n_dims, GGML_ROPE_TYPE_NEOX, 0, c.base, 1.0f, 0.0f, 1.0f,
                                   32.0f, 1.0f);
    const orvel::host_rope::Table tab = orvel::host_rope::table(ctx, pos, c.n_dims, c.base, 0, true);
    EXPECT_NE(tab.angles, nullptr);
    ggml_tensor* b = orvel::host_rope::neox(ctx, x, tab);
    ggml_tensor* b2 = orvel::host_rope::neox(ctx, x, tab);
    EXPECT_NE(b->op, GGML_OP_ROPE);
    for (ggml_tensor* t : {a, b, b2}) ggml_set_output(t);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (ggml_tensor* t : {a, b, b2}) ggml_build_forward_expand(gf, t);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    ggml_backend_tensor_set(buf, r.x.data(), 0, r.x.size() * sizeof(float));
    ggml_backend_tensor_set(pos, r.pos.data(), 0, r.pos.size() * sizeof(int32_t));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(ggml_is_contiguous(b));
    r.ggml_node.resize(static_cast<size_t>(ggml_nelements(a)));
    r.host_node.resize(r.ggml_node.size());
    std::vector<float> again(r.ggml_node.size());
    ggml_backend_tensor_get(a, r.ggml_node.data(), 0, r.ggml_node.size() * sizeof(float));
    ggml_backend_tensor_get(b, r.host_node.data(), 0, r.host_node.size() * sizeof(float));
    ggml_backend_tensor_get(b2, again.data(), 0, again.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(again.data(), r.host_node.data(), again.size() * sizeof(float)), 0);
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return r;
}

// Each rotated pair against a rotation taken in double precision. The float
// angle p * s^i, as ggml forms it, is off by about (i + 2) roundings of its
// size, which bounds the error of the pair together with its own roundings.
void expect_near_double(const Case& c, const Rotated& r) {
    const int64_t row = c.ne0 + c.row_pad, half = c.n_dims / 2;
    for (int64_t b = 0; b < c.B; ++b)
        for (int64_t t = 0; t < c.T; ++t)
            for (int64_t h = 0; h < c.heads; ++h) {
                const int64_t ir = (b * c.T + t) * c.heads + h;
                const float* x = &r.x[static_cast<size_t>(ir * row)];
                const float* y = &r.host_node[static_cast<size_t>(ir * c.ne0)];
                const double p = r.pos[static_cast<size_t>(t)];
                for (int64_t i = 0; i < half; ++i) {
                    const double f = std::pow(static_cast<double>(c.base), -2.0 * i / c.n_dims);
                    const double th = p * f, x0 = x[i], x1 = x[i + half];
                    const double y0 = x0 * std::cos(th) - x1 * std::sin(th);
                    const double y1 = x0 * std::sin(th) + x1 * std::cos(th);
                    const double tol = std::hypot(x0, x1) * (std::fabs(th) * (i + 3) * 1.2e-7 + 4e-7) + 1e-30;
                    ASSERT_NEAR(y[i], y0, tol) << "row " << ir << " pair " << i;
                    ASSERT_NEAR(y[i + half], y1, tol) << "row " << ir << " pair " << i;
                }
                for (int64_t i = c.n_dims; i < c.ne0; ++i) ASSERT_EQ(y[i], x[i]) << "row " << ir << " copied " << i;
            }
}

// The host rotation against ggml's rope node (bit for bit) and double
// precision, at several thread counts (one result for all): the encoders'
// head sizes, odd head counts and lengths, part of each head rotated, rows of
// a strided view, a batch, positions from zero, negative, far out and
// repeated.
TEST(HostRope, NeoxEqualsGgmlNodeAndMatchesDoublePrecision) {
    const Case cases[] = {
        {"MedASR heads", 64, 8, 37, 1, 64, 10000.0f, 0, 0, 1},
        {"GigaAM heads", 48, 16, 21, 1, 48, 5000.0f, 0, 0, 1},
        {"odd head count, batch", 64, 3, 11, 2, 64, 1e6f, 0, 0, 1},
        {"part rotated, strided rows", 40, 5, 9, 1, 18, 10000.0f, 6, -4, 1},
        {"two-wide heads, far positions", 2, 7, 5, 1, 2, 10000.0f, 2, 100000, 977},
        {"repeated positions", 128, 2, 6, 1, 128, 500000.0f, 0, 7, 0},
        {"one of everything", 6, 1, 1, 1, 6, 10.0f, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> first;
        for (int threads : {1, 2, 7, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const Rotated r = rotate(c, threads);
            ASSERT_EQ(r.ggml_node.size(), r.host_node.size());
            size_t differ = 0;
            for (size_t i = 0; i < r.host_node.size(); ++i)
                if (std::memcmp(&r.ggml_node[i], &r.host_node[i], sizeof(float)) != 0) ++differ;
            EXPECT_EQ(differ, 0u) << "of " << r.host_node.size() << " values differ from ggml's node";
            if (first.empty()) {
                first = r.host_node;
                expect_near_double(c, r);
            }
            EXPECT_EQ(std::memcmp(first.data(), r.host_node.data(), first.size() * sizeof(float)), 0);
        }
    }
}

// Without the host table (another backend, or a shape the host form does not
// take) the rotation is ggml's own node.
TEST(HostRope, FallsBackToGgmlNode) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 5);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 5);
    const orvel::host_rope::Table off = orvel::host_rope::table(ctx, pos, 8, 10000.0f, 0, false);
    EXPECT_EQ(off.angles, nullptr);
    EXPECT_EQ(orvel::host_rope::neox(ctx, x, off)->op, GGML_OP_ROPE);
    const orvel::host_rope::Table odd = orvel::host_rope::table(ctx, pos, 7, 10000.0f, 0, true);
    EXPECT_EQ(odd.angles, nullptr);
    ggml_free(ctx);
}

} // namespace
