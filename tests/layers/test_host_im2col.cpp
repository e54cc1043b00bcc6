// The channels-first unfolding of a 3 x 3, stride-2, padding-1 convolution
// through a real graph on the CPU backend, against a direct loop over the
// same input: a copy, so equal bit for bit at every size and thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_conv.h"

namespace {

// x [C, W, H, B] (channels fastest); the columns [9 C, W', H', B].
std::vector<float> unfold(const std::vector<float>& x, int64_t C, int64_t W, int64_t H, int64_t B, int threads) {
    // The context holds only tensor and graph descriptors. With no_alloc set, the values get their
    // memory from the graph allocator further down, so nothing can be written to `in` before that
    // allocation has succeeded.
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, W, H, B);
    ggml_set_input(in);
    // EXPECT rather than ASSERT: gtest's fatal checks return without a value, which a function
    // returning a vector cannot do.
    EXPECT_TRUE(orvel::host_conv::takes_im2col(in));
    ggml_tensor* y = orvel::host_conv::im2col_3x3_s2(ctx, in);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    std::vector<float> out;
    // If the allocation fails, `out` stays empty and no tensor without memory is touched; the
    // empty vector then also fails the caller's comparison.
    if (ggml_gallocr_alloc_graph(ga, gf)) {
        ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        out.resize(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    } else {
        ADD_FAILURE() << "allocation";
    }
    // The result has been copied into `out` by now, so the buffers can go, then the backend, and
    // last the context that owns the descriptors.
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

TEST(HostIm2col, MatchesDirectUnfolding) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    struct Case {
        const char* what;
        int64_t C, W, H, B;
        int threads;
    } cases[] = {
        {"odd sizes, a batch", 5, 7, 9, 2, 3},
        {"even sizes (the last tap reads past no edge)", 16, 8, 6, 1, 2},
        {"one channel", 1, 11, 5, 1, 1},
        {"one column and one row", 3, 1, 1, 2, 4},
        {"more threads than output rows", 24, 13, 3, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The seed depends on the case alone, so a failing case draws the same input when it is
        // run again.
        std::mt19937 rng(static_cast<uint32_t>(c.C * 31 + c.W));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(c.C * c.W * c.H * c.B));
        for (float& v : x) v = nd(rng);
        // This is (W + 2 · 1 - 3) / 2 + 1 for padding 1, kernel 3 and stride 2. W = 7 gives 4
        // columns and W = 8 gives 4 as well.
        const int64_t OW = (c.W - 1) / 2 + 1, OH = (c.H - 1) / 2 + 1;
        // Starting from zeros matters: taps that fall in the padding are skipped below and keep
        // this value.
        std::vector<float> want(static_cast<size_t>(9 * c.C * OW * OH * c.B), 0.0f);
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox)
                    for (int64_t ky = 0; ky < 3; ++ky)
                        for (int64_t kx = 0; kx < 3; ++kx)
                            for (int64_t ch = 0; ch < c.C; ++ch) {
                                // The -1 is the padding. For W = 7 the last column ox = 3 taps 5,
                                // 6 and 7, and 7 is outside; for W = 8 the same taps all lie
                                // inside. With W = H = 1 only the centre tap survives.
                                const int64_t ix = 2 * ox - 1 + kx, iy = 2 * oy - 1 + ky;
                                if (ix < 0 || ix >= c.W || iy < 0 || iy >= c.H) continue;
                                // Channels run fastest, then kx, ky, the output column, the output
                                // row and the batch, so the nine taps of one output position lie
                                // side by side as nine runs of C values.
                                want[static_cast<size_t>((((b * OH + oy) * OW + ox) * 9 + ky * 3 + kx) * c.C + ch)] =
                                    x[static_cast<size_t>(((b * c.H + iy) * c.W + ix) * c.C + ch)];
                            }
        // Vector equality compares the lengths first, so a wrong output size fails here too.
        EXPECT_EQ(unfold(x, c.C, c.W, c.H, c.B, c.threads), want);
    }
}

} // namespace

namespace {

// The 1-D unfolding of channels-first x [C, T] against ggml's im2col over
// the transposed input, in one graph: a copy, so equal bit for bit.
TEST(HostIm2col1d, EqualsGgmlsUnfoldingOfTheTransposedInput) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    struct Case {
        const char* what;
        int64_t C, T, K;
        // These give the output columns (T + 2 · pad - K) / stride + 1: 12 for the first case, 9
        // for the second, 1 for the third and 3 for the last, which runs on 8 threads.
        int stride, pad, threads;
    } cases[] = {
        {"a stem's stride 3, kernel 7", 9, 40, 7, 3, 0, 3},
        {"stride 2 with padding each side", 5, 17, 5, 2, 2, 2},
        {"kernel as long as the input", 3, 6, 6, 1, 0, 1},
        {"one channel, more threads than columns", 1, 9, 3, 4, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_init_params ip{};
        ip.mem_size = 1 << 20;
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.C, c.T);
        ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.C, 2); // its shape alone is read
        ggml_set_input(x);
        ASSERT_TRUE(orvel::host_conv::takes_im2col_1d(x, c.K, c.stride, c.pad));
        ggml_tensor* host = orvel::host_conv::im2col_1d(ctx, x, c.K, c.stride, c.pad);
        // ggml unfolds [T, C], so x is transposed first. The transpose is only a view with swapped
        // strides, and ggml_cont turns it into packed memory. The arguments for the second
        // dimension are zero because is_2D is false.
        ggml_tensor* ref = ggml_im2col(ctx, k, ggml_cont(ctx, ggml_transpose(ctx, x)), c.stride, 0, c.pad, 0, 1, 0,
                                       false, GGML_TYPE_F32);
        // Both results are marked as outputs so that the allocator does not reuse the memory of
        // the first while the second is computed.
        ggml_set_output(host);
        ggml_set_output(ref);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, host);
        ggml_build_forward_expand(gf, ref);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, c.threads);
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
        std::mt19937 rng(static_cast<uint32_t>(c.C * 7 + c.T));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> in(static_cast<size_t>(c.C * c.T));
        for (float& v : in) v = nd(rng);
        ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        // This has to hold before the copies below, because `b` takes its length from `host` and
        // is then filled from `ref`.
        ASSERT_EQ(ggml_nelements(host), ggml_nelements(ref));
        EXPECT_EQ(host->ne[0], ref->ne[0]);
        EXPECT_EQ(host->ne[1], ref->ne[1]);
        std::vector<float> a(static_cast<size_t>(ggml_nelements(host))), b(a.size());
        ggml_backend_tensor_get(host, a.data(), 0, a.size() * sizeof(float));
        ggml_backend_tensor_get(ref, b.data(), 0, b.size() * sizeof(float));
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        ggml_gallocr_free(ga);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    // Fewer frames than the kernel reaches is left to the graph.
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // Four channels by three frames, kernel 5, stride 1 and no padding: 3 < 5, so not even one
    // output column exists. Only the descriptor is examined, hence the small context and no
    // backend.
    EXPECT_FALSE(orvel::host_conv::takes_im2col_1d(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3), 5, 1, 0));
    ggml_free(ctx);
}

} // namespace
