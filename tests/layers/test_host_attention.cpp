// The host attention operator through a real graph on the CPU backend:
// against a double-precision soft-max attention over the same inputs, and
// bit for bit against itself where a query row's result must not move (other
// rows, a padded batch, the thread count).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_attention.h"
#include "layers/host_rope.h"
#include "layers/host_simd.h"

namespace {

using orvel::host_attention::Inputs;

// Row-major host arrays: q [B][Tq][D], k, v [B][Tkv][D], pos [B][H][Tq][Tkv],
// chunk [Tq][Tkv] (empty: none), pad [B][Tkv] (empty: none). With `proj`
// [P][D] (position projections, as the block's product lays them out) the
// operator makes the position scores from it, bias_v and pos_first instead.
// A plain problem has neither position scores nor bias_u; a fused one reads
// q, k and v as views of one [3 D, T_kv, B] product (the queries its first
// T_q rows), as SAN-M lays them out.
struct Problem {
    int64_t D = 0, H = 0, Tq = 0, Tkv = 0, B = 1;
    bool plain = false, fused = false;
    std::vector<float> q, bias, k, v, pos, chunk, pad;
    std::vector<float> proj, bias_v;
    int64_t P = 0, pos_first = 0;
    // [Tq][2]: query row i sees keys lo <= j < hi only (empty: every key).
    std::vector<float> bounds;
};

// Key ranges of every shape a row may have: from before the first key, past
// the last, across tile edges, and one row (row 5) that sees no key.
void use_bounds(Problem& p) {
    const int64_t half = std::max<int64_t>(1, p.Tkv / 2);
    p.bounds.resize(static_cast<size_t>(2 * p.Tq));
    for (int64_t i = 0; i < p.Tq; ++i) {
        const int64_t lo = (i * 7) % half;
        p.bounds[2 * i] = static_cast<float>(i == 0 ? -3 : lo);
        p.bounds[2 * i + 1] = static_cast<float>(i == p.Tq - 1 ? p.Tkv + 10 : std::min(p.Tkv, lo + 3 + (i * 5) % half));
    }
    if (p.Tq > 5) p.bounds[10] = p.bounds[11] = 2.0f;
}

// The position scores from projections: a table of P columns, read from
// column pos_first - i + j by query row i.
void use_projections(Problem& p, int64_t P, int64_t pos_first, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    p.P = P, p.pos_first = pos_first;
    p.proj.resize(static_cast<size_t>(P * p.D));
    for (float& e : p.proj) e = 0.7f * nd(rng);
    p.bias_v.resize(static_cast<size_t>(p.D));
    for (float& e : p.bias_v) e = 0.5f * nd(rng);
    p.pos.clear();
}

Problem random_problem(int64_t D, int64_t H, int64_t Tq, int64_t Tkv, int64_t B, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto fill = [&](size_t n, float s) {
        std::vector<float> x(n);
        for (float& e : x) e = s * nd(rng);
        return x;
    };
    Problem p;
    p.D = D, p.H = H, p.Tq = Tq, p.Tkv = Tkv, p.B = B;
    p.q = fill(static_cast<size_t>(B * Tq * D), 1.0f);
    p.bias = fill(static_cast<size_t>(D), 0.5f);
    p.k = fill(static_cast<size_t>(B * Tkv * D), 1.0f);
    p.v = fill(static_cast<size_t>(B * Tkv * D), 1.0f);
    p.pos = fill(static_cast<size_t>(B * H * Tq * Tkv), 2.0f);
    return p;
}

// Output [B][Tq][D] from the operator at `threads` threads; the position
// scores are read through a strided view, as the block's skewed view is.
std::vector<float> run(const Problem& p, int threads) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    const int64_t dh = p.D / p.H;
    ggml_tensor* qkv = p.fused ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3 * p.D, p.Tkv, p.B) : nullptr;
    auto part = [&](int i, int64_t T) {
        if (qkv == nullptr) return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, p.D, T, p.B);
        return ggml_view_3d(ctx, qkv, p.D, T, p.B, qkv->nb[1], qkv->nb[2], static_cast<size_t>(i * p.D) * sizeof(float));
    };
    ggml_tensor* q = part(0, p.Tq);
    ggml_tensor* bias = p.plain ? nullptr : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dh, p.H);
    ggml_tensor* k = part(1, p.Tkv);
    ggml_tensor* v = part(2, p.Tkv);
    const bool own = !p.proj.empty();
    ggml_tensor* pos_wide = own || p.plain ? nullptr : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.Tkv + 3, p.Tq, p.H, p.B);
    ggml_tensor* proj = own ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.D, p.P) : nullptr;
    ggml_tensor* bias_v = own ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dh, p.H) : nullptr;
    ggml_tensor* chunk = p.chunk.empty() ? nullptr : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.Tkv, p.Tq);
    ggml_tensor* pad = p.pad.empty() ? nullptr : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.Tkv, 1, 1, p.B);
    ggml_tensor* bounds = p.bounds.empty() ? nullptr : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, p.Tq);
    for (ggml_tensor* t : {qkv != nullptr ? qkv : q, bias, k, v, pos_wide, proj, bias_v, chunk, pad, bounds})
        if (t != nullptr && t->view_src == nullptr) ggml_set_input(t);
    Inputs in;
    in.q = q, in.bias_u = bias, in.k = k, in.v = v;
    if (own) {
        // Each head's projections read in place from the product's layout.
        in.pos_proj = ggml_permute(ctx, ggml_reshape_4d(ctx, proj, dh, p.H, p.P, 1), 0, 2, 1, 3);
        in.bias_v = bias_v;
        in.pos_first = p.pos_first;
    } else if (p.plain) {
        in.n_heads = p.H;
    } else {
        in.pos = ggml_view_4d(ctx, pos_wide, p.Tkv, p.Tq, p.H, p.B, pos_wide->nb[1], pos_wide->nb[2],
                              pos_wide->nb[3], 0);
    }
    in.chunk_mask = chunk, in.pad_mask = pad, in.key_bounds = bounds;
    in.scale = 1.0f / std::sqrt(static_cast<float>(dh));
    EXPECT_TRUE(orvel::host_attention::takes(in));
    ggml_tensor* y = orvel::host_attention::attend(ctx, in);
    EXPECT_NE(y, nullptr);
    if (y == nullptr) {
        ggml_free(ctx);
        return {};
    }
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    auto set = [](ggml_tensor* t, const std::vector<float>& x) {
        if (t != nullptr) ggml_backend_tensor_set(t, x.data(), 0, x.size() * sizeof(float));
    };
    set(bias, p.bias), set(chunk, p.chunk), set(pad, p.pad);
    if (qkv != nullptr) {
        std::vector<float> fused(static_cast<size_t>(3 * p.D * p.Tkv * p.B), NAN);
        for (int64_t b = 0; b < p.B; ++b)
            for (int64_t t = 0; t < p.Tkv; ++t)
                for (int64_t d = 0; d < p.D; ++d) {
                    const size_t row = static_cast<size_t>((b * p.Tkv + t) * 3 * p.D);
                    if (t < p.Tq) fused[row + d] = p.q[static_cast<size_t>((b * p.Tq + t) * p.D + d)];
                    fused[row + p.D + d] = p.k[static_cast<size_t>((b * p.Tkv + t) * p.D + d)];
                    fused[row + 2 * p.D + d] = p.v[static_cast<size_t>((b * p.Tkv + t) * p.D + d)];
                }
        set(qkv, fused);
    } else {
        set(q, p.q), set(k, p.k), set(v, p.v);
    }
    set(bounds, p.bounds);
    if (own) {
        set(proj, p.proj), set(bias_v, p.bias_v);
    } else if (!p.plain) {
        std::vector<float> wide(static_cast<size_t>(ggml_nelements(pos_wide)), NAN); // extra columns are never read
        for (int64_t r = 0; r < p.B * p.H * p.Tq; ++r)
            for (int64_t j = 0; j < p.Tkv; ++j) wide[r * (p.Tkv + 3) + j] = p.pos[r * p.Tkv + j];
        set(pos_wide, wide);
    }
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

std::vector<double> reference(const Problem& p) {
    const int64_t dh = p.D / p.H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
    std::vector<double> out(static_cast<size_t>(p.B * p.Tq * p.D), 0.0), s(static_cast<size_t>(p.Tkv));
    for (int64_t b = 0; b < p.B; ++b)
        for (int64_t h = 0; h < p.H; ++h)
            for (int64_t i = 0; i < p.Tq; ++i) {
                double mx = -INFINITY;
                for (int64_t j = 0; j < p.Tkv; ++j) {
                    double dot = 0.0;
                    for (int64_t d = 0; d < dh; ++d)
                        dot += (static_cast<double>(p.q[(b * p.Tq + i) * p.D + h * dh + d]) +
                                (p.plain ? 0.0 : p.bias[h * dh + d])) *
                               p.k[(b * p.Tkv + j) * p.D + h * dh + d];
                    double t = 0.0;
                    if (p.plain) {
                        t = 0.0;
                    } else if (p.proj.empty()) {
                        t = p.pos[((b * p.H + h) * p.Tq + i) * p.Tkv + j];
                    } else {
                        const int64_t col = p.pos_first - i + j;
                        for (int64_t d = 0; d < dh; ++d)
                            t += (static_cast<double>(p.q[(b * p.Tq + i) * p.D + h * dh + d]) + p.bias_v[h * dh + d]) *
                                 p.proj[col * p.D + h * dh + d];
                    }
                    if (!p.chunk.empty()) t += p.chunk[i * p.Tkv + j];
                    if (!p.pad.empty()) t += p.pad[b * p.Tkv + j];
                    if (!p.bounds.empty() && (j < p.bounds[2 * i] || j >= p.bounds[2 * i + 1])) t = -INFINITY;
                    s[j] = scale * (dot + t);
                    mx = std::max(mx, s[j]);
                }
                if (!(mx > -INFINITY)) continue; // no key: zeros
                double sum = 0.0;
                for (int64_t j = 0; j < p.Tkv; ++j) sum += s[j] = std::exp(s[j] - mx);
                for (int64_t j = 0; j < p.Tkv; ++j)
                    for (int64_t d = 0; d < dh; ++d)
                        out[(b * p.Tq + i) * p.D + h * dh + d] += s[j] / sum * p.v[(b * p.Tkv + j) * p.D + h * dh + d];
            }
    return out;
}

TEST(HostAttention, MatchesDoublePrecision) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    // proj_extra >= 0: position scores from a table of T_q + T_kv - 1 +
    // proj_extra projections, query row 0 reading from column T_q - 1 + shift.
    struct Case {
        const char* what;
        int64_t D, H, Tq, Tkv, B;
        bool chunk, pad;
        int threads;
        int64_t proj_extra = -1, shift = 0;
        bool plain = false, fused = false;
        bool bounds = false;
    } cases[] = {
        {"eight heads of 64, several row blocks", 512, 8, 53, 53, 1, false, false, 3},
        {"plain, sixteen heads of 48", 768, 16, 53, 53, 1, false, false, 3, -1, 0, true},
        {"plain, heads of 5, more keys than queries", 10, 2, 7, 23, 1, false, false, 2, -1, 0, true},
        {"plain, padded batch", 64, 2, 20, 20, 3, false, true, 3, -1, 0, true},
        {"plain, fused q, k and v, four heads of 128", 512, 4, 45, 45, 1, false, false, 3, -1, 0, true, true},
        {"plain, fused, heads of 5, one frame", 10, 2, 1, 1, 1, false, false, 2, -1, 0, true, true},
        {"plain, fused, padded batch", 64, 2, 20, 20, 3, false, true, 2, -1, 0, true, true},
        {"plain, heads of 36, a window mask with a row that sees no key", 72, 2, 30, 30, 1, true, false, 2, -1, 0,
         true},
        // Row blocks whose band of open keys starts panels in: the keys
        // outside it are left out.
        {"plain, a narrow band over many keys", 72, 2, 200, 200, 1, true, false, 3, -1, 0, true},
        {"plain, a band and padding, a batch", 64, 2, 100, 100, 2, true, true, 2, -1, 0, true},
        {"a band with position scores", 64, 2, 90, 90, 1, true, false, 3},
        {"key ranges, a row that sees no key", 128, 2, 30, 30, 1, false, false, 4, -1, 0, false, false, true},
        {"key ranges, own position scores, a padded batch", 48, 3, 26, 26, 2, false, true, 3, 1, 1, false, false, true},
        {"key ranges, plain", 64, 4, 30, 30, 1, false, false, 3, -1, 0, true, false, true},
        {"heads of 24 (a partial value vector)", 72, 3, 19, 19, 1, false, false, 2},
        {"heads of 5, more keys than queries", 10, 2, 7, 23, 1, false, false, 1},
        {"one frame", 64, 4, 1, 1, 1, false, false, 2},
        {"chunk mask with a row that sees no key", 128, 2, 30, 30, 1, true, false, 4},
        {"padded batch", 64, 2, 20, 20, 3, false, true, 3},
        {"chunk and padding masks together", 32, 2, 17, 17, 2, true, true, 2},
        {"own position scores, eight heads of 64", 512, 8, 75, 75, 1, true, false, 8, 0, 0},
        {"own position scores, a longer table read from inside", 64, 4, 29, 29, 1, false, false, 3, 9, 4},
        {"own position scores, heads of 5, more keys than queries", 10, 2, 7, 23, 1, false, false, 2, 0, 0},
        {"own position scores, padded batch with a chunk mask", 48, 3, 26, 26, 2, true, true, 3, 1, 1},
        {"own position scores, one frame", 64, 4, 1, 1, 1, false, false, 1, 0, 0},
        // The encoders' widths at odd lengths: rows of many key panels whose
        // last panel is partial, several row blocks per head.
        {"plain, eight heads of 64, odd length, padded batch", 512, 8, 97, 97, 2, false, true, 5, -1, 0, true},
        {"plain, eight heads of 128, odd length, a window mask", 1024, 8, 61, 61, 1, true, false, 3, -1, 0, true},
        {"eight heads of 128, odd length, padded batch", 1024, 8, 41, 41, 2, false, true, 4},
        {"own position scores, heads of 128, odd length, a chunk mask", 256, 2, 83, 83, 1, true, false, 3, 0, 0},
        {"own position scores, eight heads of 64, odd length, padded batch", 512, 8, 71, 71, 2, false, true, 6, 0, 0},
        // Thread counts whose equal runs of rows cut row blocks and heads at
        // odd places.
        {"plain, sixteen heads of 48, odd length, seven threads", 768, 16, 101, 101, 1, false, false, 7, -1, 0, true},
        {"plain, fused, four heads of 128, odd length, eight threads", 512, 4, 67, 67, 1, false, false, 8, -1, 0, true,
         true},
        {"plain, eight heads of 64, a window mask, eight threads", 512, 8, 59, 59, 1, true, false, 8, -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Problem p = random_problem(c.D, c.H, c.Tq, c.Tkv, c.B, static_cast<uint32_t>(c.D * 7 + c.Tq));
        p.plain = c.plain, p.fused = c.fused;
        if (c.proj_extra >= 0)
            use_projections(p, c.Tq + c.Tkv - 1 + c.proj_extra, c.Tq - 1 + c.shift, static_cast<uint32_t>(c.Tq));
        if (c.bounds) use_bounds(p);
        if (c.chunk) {
            p.chunk.assign(static_cast<size_t>(c.Tq * c.Tkv), -INFINITY);
            for (int64_t i = 0; i < c.Tq; ++i)
                for (int64_t j = std::max<int64_t>(0, i / 4 * 4 - 4); j < std::min(c.Tkv, i / 4 * 4 + 6); ++j)
                    p.chunk[i * c.Tkv + j] = 0.0f;
            for (int64_t j = 0; j < c.Tkv; ++j) p.chunk[5 * c.Tkv + j] = -INFINITY;
        }
        if (c.pad) {
            p.pad.assign(static_cast<size_t>(c.B * c.Tkv), 0.0f);
            for (int64_t b = 1; b < c.B; ++b)
                for (int64_t j = c.Tkv - 5 * b; j < c.Tkv; ++j) p.pad[b * c.Tkv + j] = -INFINITY;
        }
        const auto got = run(p, c.threads);
        const auto want = reference(p);
        ASSERT_EQ(got.size(), want.size());
        int bad = 0;
        for (size_t e = 0; e < got.size(); ++e) {
            if (!(std::fabs(got[e] - want[e]) <= 2e-6 * (1.0 + std::fabs(want[e]))) && bad++ < 5)
                ADD_FAILURE() << "element " << e << ": " << got[e] << " vs " << want[e];
        }
        EXPECT_EQ(bad, 0);
        if (c.chunk || c.bounds) {
            for (int64_t d = 0; d < c.D; ++d) EXPECT_EQ(got[static_cast<size_t>(5 * c.D + d)], 0.0f) << "dead row";
        }
    }
}

#if ORVEL_HOST_SIMD
// y = exp(x) eight at a time (n a multiple of 8).
ORVEL_SIMD_TARGET void exp_soft_max_rows(const float* x, float* y, size_t n) {
    for (size_t i = 0; i < n; i += 8)
        _mm256_storeu_ps(y + i, orvel::host_simd::exp8_soft_max(_mm256_loadu_ps(x + i)));
}

// The soft-max's exp against double precision over its whole range: within
// two float ulps down to the cut, exactly 0 below it (-inf and NaN too),
// and exactly 1 at 0, so a row's largest score weighs 1.
TEST(HostAttention, SoftMaxExpMatchesDoublePrecision) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    std::vector<float> xs = {0.0f, -0.0f, -1e-30f, -1e-7f, -0.34657359f, -0.34657362f, -0.6931472f, -1.0f,
                             -10.5f, -43.3f, -86.5f, -86.99f, -87.0f};
    for (int i = 0; i <= 20000; ++i) xs.push_back(-87.0f * static_cast<float>(i) / 20000.0f);
    for (int i = 0; i <= 2000; ++i) xs.push_back(-0.01f * static_cast<float>(i) / 2000.0f);
    const std::vector<float> zero = {-87.001f, -87.5f, -88.0f, -103.0f, -1e30f, -INFINITY, NAN};
    auto exp_of = [](const std::vector<float>& x) {
        const size_t n = (x.size() + 7) / 8 * 8;
        std::vector<float> y(n, 0.0f), in(x);
        in.resize(n, 0.0f);
        exp_soft_max_rows(in.data(), y.data(), n);
        y.resize(x.size());
        return y;
    };
    const auto got = exp_of(xs);
    for (size_t i = 0; i < xs.size(); ++i) {
        const double want = std::exp(static_cast<double>(xs[i]));
        EXPECT_LE(std::fabs(got[i] - want), 2.4e-7 * want) << "exp(" << xs[i] << ")";
    }
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[1], 1.0f);
    const auto zeros = exp_of(zero);
    for (size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zeros[i], 0.0f) << "exp(" << zero[i] << ")";
}
#endif

// Sets the operator's key tile for one scope.
struct TileKeys {
    long long prev;
    explicit TileKeys(long long n) : prev(orvel::host_attention::testing::set_tile_keys(n)) {}
    ~TileKeys() { orvel::host_attention::testing::set_tile_keys(prev); }
};

void expect_near_reference(const Problem& p, int threads, double tol) {
    const auto got = run(p, threads);
    const auto want = reference(p);
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t e = 0; e < got.size(); ++e) {
        if (!(std::fabs(got[e] - want[e]) <= tol * (1.0 + std::fabs(want[e]))) && bad++ < 5)
            ADD_FAILURE() << "element " << e << ": " << got[e] << " vs " << want[e];
    }
    EXPECT_EQ(bad, 0);
}

// Keys (and own position columns) past one tile: the running soft-max
// across tiles against the double-precision table, at the real tile past
// the one-pass bound and at small tiles whose edges fall inside a query's
// masks, its batch padding and its own position columns.
TEST(HostAttention, TiledKeysMatchDoublePrecision) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    struct Case {
        const char* what;
        long long tile; // 0: the one-pass bounds
        int64_t D, H, Tq, Tkv, B;
        bool chunk, pad;
        int threads;
        int64_t proj_extra = -1, shift = 0;
        bool plain = false, fused = false;
        bool bounds = false;
    } cases[] = {
        {"key ranges across tile edges", 16, 64, 2, 50, 50, 1, false, false, 3, -1, 0, false, false, true},
        {"key ranges, own position columns far past the bound", 0, 8, 1, 7, 20000, 1, false, false, 2, 0, 0, false, false,
         true},
        {"one key past the one-pass bound", 0, 8, 1, 5, orvel::host_attention::kMaxKeys + 1, 1, false, false, 2},
        {"plain, three tiles and a partial one, padded batch", 48, 96, 2, 40, 160, 2, false, true, 3, -1, 0, true},
        {"plain, keys far past the bound", 0, 8, 1, 3, 20011, 1, false, false, 2, -1, 0, true},
        {"plain, fused, keys past the bound, padded batch", 0, 8, 2, 5, 9000, 2, false, true, 3, -1, 0, true, true},
        {"plain, fused, padded batch over small tiles", 16, 64, 2, 40, 40, 3, false, true, 3, -1, 0, true, true},
        {"plain, heads of 36, tile edges inside a window mask", 32, 72, 2, 45, 45, 1, true, false, 3, -1, 0, true},
        {"keys far past the bound, padded batch", 0, 8, 2, 3, 20011, 2, false, true, 3},
        {"own position columns far past the bound", 0, 8, 1, 7, 20000, 1, false, false, 2, 0, 0},
        {"own position scores, queries past the bound", 0, 8, 1, 8300, 20, 1, false, false, 3, 0, 0},
        {"heads of 64, three tiles and a partial one", 48, 512, 8, 53, 160, 1, false, false, 3},
        {"heads of 24 (a partial value vector)", 16, 72, 3, 19, 19, 1, false, false, 2},
        {"tile edge inside a chunk mask with a dead row", 32, 128, 2, 30, 30, 1, true, false, 4},
        {"a padded item whose last tile is all padding", 16, 64, 2, 20, 40, 3, false, true, 3},
        {"own position scores, many row blocks", 32, 64, 4, 450, 450, 1, false, false, 4, 0, 0},
        {"own position scores, a longer table read from inside", 16, 64, 4, 29, 29, 1, false, false, 3, 9, 4},
        {"own position scores, padded batch with a chunk mask", 16, 48, 3, 26, 26, 2, true, true, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TileKeys tk(c.tile);
        Problem p = random_problem(c.D, c.H, c.Tq, c.Tkv, c.B, static_cast<uint32_t>(c.D * 11 + c.Tkv));
        p.plain = c.plain, p.fused = c.fused;
        if (c.proj_extra >= 0)
            use_projections(p, c.Tq + c.Tkv - 1 + c.proj_extra, c.Tq - 1 + c.shift, static_cast<uint32_t>(c.Tkv));
        if (c.bounds) use_bounds(p);
        if (c.chunk) {
            p.chunk.assign(static_cast<size_t>(c.Tq * c.Tkv), -INFINITY);
            for (int64_t i = 0; i < c.Tq; ++i)
                for (int64_t j = std::max<int64_t>(0, i / 4 * 4 - 4); j < std::min(c.Tkv, i / 4 * 4 + 6); ++j)
                    p.chunk[i * c.Tkv + j] = 0.0f;
            for (int64_t j = 0; j < c.Tkv; ++j) p.chunk[5 * c.Tkv + j] = -INFINITY;
        }
        if (c.pad) {
            // Item b keeps its first T_kv - (T_kv / 2) * b / (B - 1) keys.
            p.pad.assign(static_cast<size_t>(c.B * c.Tkv), 0.0f);
            for (int64_t b = 1; b < c.B; ++b)
                for (int64_t j = c.Tkv - c.Tkv / 2 * b / (c.B - 1); j < c.Tkv; ++j) p.pad[b * c.Tkv + j] = -INFINITY;
        }
        expect_near_reference(p, c.threads, 2e-5);
    }
}

// The encoders' head shapes at thread counts whose runs of rows start and
// end inside row blocks and heads: the same bits as one thread.
TEST(HostAttention, ThreadCountsCutRowsAnywhere) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    struct Case {
        const char* what;
        int64_t D, H, T, B;
        bool plain, fused, pad, own_pos;
        bool window = false;
    } cases[] = {
        {"plain, eight heads of 64", 512, 8, 97, 1, true, false, false, false},
        {"plain, sixteen heads of 48, padded batch", 768, 16, 53, 2, true, false, true, false},
        {"plain, fused, four heads of 128", 512, 4, 67, 1, true, true, false, false},
        {"position table, two heads of 24", 48, 2, 31, 1, false, false, false, false},
        {"own position scores, eight heads of 64, padded batch", 512, 8, 41, 2, false, false, true, true},
        // Each job leaves out the keys outside its rows' band: runs cut
        // elsewhere leave out other keys, all exact zeros.
        {"plain, eight heads of 64, a window mask", 512, 8, 89, 1, true, false, false, false, true},
        {"position table, two heads of 24, a window mask and padding", 48, 2, 75, 2, false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Problem p = random_problem(c.D, c.H, c.T, c.T, c.B, static_cast<uint32_t>(c.D * 3 + c.T));
        p.plain = c.plain, p.fused = c.fused;
        if (c.own_pos) use_projections(p, 2 * c.T - 1, c.T - 1, static_cast<uint32_t>(c.T));
        if (c.window) {
            p.chunk.assign(static_cast<size_t>(c.T * c.T), -INFINITY);
            for (int64_t i = 0; i < c.T; ++i)
                for (int64_t j = std::max<int64_t>(0, i - 20); j < std::min(c.T, i + 7); ++j) p.chunk[i * c.T + j] = 0.0f;
        }
        if (c.pad) {
            p.pad.assign(static_cast<size_t>(c.B * c.T), 0.0f);
            for (int64_t j = c.T - 9; j < c.T; ++j) p.pad[c.T + j] = -INFINITY;
        }
        const auto base = run(p, 1);
        ASSERT_EQ(base.size(), static_cast<size_t>(c.B * c.T * c.D));
        for (int threads : {2, 7, 8}) EXPECT_EQ(run(p, threads), base) << threads << " threads";
    }
}

// A query row's result is the same bits whatever else is computed with it.
TEST(HostAttention, RowsDoNotDependOnTheirCompany) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    constexpr int64_t D = 128, H = 2, T = 45, TB = 61;
    const Problem lone = random_problem(D, H, T, T, 1, 5);
    const auto base = run(lone, 1);
    ASSERT_EQ(base.size(), static_cast<size_t>(T * D));
    for (int threads : {2, 5, 8}) EXPECT_EQ(run(lone, threads), base) << threads << " threads";
    Problem plain = lone;
    plain.plain = true;
    const auto plain_base = run(plain, 1);
    for (int threads : {2, 5, 8}) EXPECT_EQ(run(plain, threads), plain_base) << threads << " threads, plain";

    // Query rows 10 .. 30 alone.
    Problem part = lone;
    constexpr int64_t r0 = 10, rn = 21;
    part.Tq = rn;
    part.q.assign(lone.q.begin() + r0 * D, lone.q.begin() + (r0 + rn) * D);
    part.pos.clear();
    for (int64_t h = 0; h < H; ++h)
        part.pos.insert(part.pos.end(), lone.pos.begin() + (h * T + r0) * T, lone.pos.begin() + (h * T + r0 + rn) * T);
    EXPECT_EQ(run(part, 3), std::vector<float>(base.begin() + r0 * D, base.begin() + (r0 + rn) * D));

    // Item 1 of a padded batch of two: the lone utterance padded to TB frames,
    // its extra keys masked.
    Problem batch = random_problem(D, H, TB, TB, 2, 9);
    batch.bias = lone.bias;
    for (int64_t i = 0; i < T; ++i)
        for (int64_t d = 0; d < D; ++d) {
            batch.q[(TB + i) * D + d] = lone.q[i * D + d];
            batch.k[(TB + i) * D + d] = lone.k[i * D + d];
            batch.v[(TB + i) * D + d] = lone.v[i * D + d];
        }
    for (int64_t h = 0; h < H; ++h)
        for (int64_t i = 0; i < T; ++i)
            for (int64_t j = 0; j < T; ++j) batch.pos[((H + h) * TB + i) * TB + j] = lone.pos[(h * T + i) * T + j];
    batch.pad.assign(static_cast<size_t>(2 * TB), 0.0f);
    for (int64_t j = T; j < TB; ++j) batch.pad[TB + j] = -INFINITY;
    const auto both = run(batch, 4);
    ASSERT_EQ(both.size(), static_cast<size_t>(2 * TB * D));
    EXPECT_EQ(std::vector<float>(both.begin() + TB * D, both.begin() + (TB + T) * D), base);
}

// The plain form's item of a padded batch is the lone utterance's bits,
// though its padding mask leaves out the key panels past its length.
TEST(HostAttention, PlainPaddedItemIsTheLoneUtterance) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    constexpr int64_t D = 72, H = 2, T = 45, TB = 93;
    Problem lone = random_problem(D, H, T, T, 1, 25);
    lone.plain = true;
    const auto base = run(lone, 1);
    ASSERT_EQ(base.size(), static_cast<size_t>(T * D));
    Problem batch = random_problem(D, H, TB, TB, 2, 29);
    batch.plain = true;
    for (int64_t i = 0; i < T; ++i)
        for (int64_t d = 0; d < D; ++d) {
            batch.q[(TB + i) * D + d] = lone.q[i * D + d];
            batch.k[(TB + i) * D + d] = lone.k[i * D + d];
            batch.v[(TB + i) * D + d] = lone.v[i * D + d];
        }
    batch.pad.assign(static_cast<size_t>(2 * TB), 0.0f);
    for (int64_t j = T; j < TB; ++j) batch.pad[TB + j] = -INFINITY;
    const auto both = run(batch, 4);
    ASSERT_EQ(both.size(), static_cast<size_t>(2 * TB * D));
    EXPECT_EQ(std::vector<float>(both.begin() + TB * D, both.begin() + (TB + T) * D), base);
}

// With position scores made from the projections, a query row's result is
// the same bits whatever else is computed with it: rows alone (reading the
// table from their own first column), any thread count, an item of a padded
// batch.
TEST(HostAttention, OwnPositionScoresDoNotDependOnTheirCompany) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    constexpr int64_t D = 128, H = 2, T = 53, TB = 67;
    Problem lone = random_problem(D, H, T, T, 1, 15);
    use_projections(lone, 2 * T - 1, T - 1, 16);
    const auto base = run(lone, 1);
    ASSERT_EQ(base.size(), static_cast<size_t>(T * D));
    for (int threads : {2, 5, 8}) EXPECT_EQ(run(lone, threads), base) << threads << " threads";

    // Query rows r0 .. r0 + rn alone: each block of rows starts elsewhere in
    // the table than in the whole.
    for (const auto& part_rows : {std::pair<int64_t, int64_t>{10, 21}, {0, 7}, {45, 8}, {1, 52}}) {
        const int64_t r0 = part_rows.first, rn = part_rows.second;
        Problem part = lone;
        part.Tq = rn;
        part.q.assign(lone.q.begin() + r0 * D, lone.q.begin() + (r0 + rn) * D);
        part.pos_first = lone.pos_first - r0;
        EXPECT_EQ(run(part, 3), std::vector<float>(base.begin() + r0 * D, base.begin() + (r0 + rn) * D))
            << "rows " << r0 << " + " << rn;
    }

    // Item 1 of a padded batch of two, its projections read from a table
    // whose columns for the lone utterance start TB - T in.
    Problem batch = random_problem(D, H, TB, TB, 2, 19);
    use_projections(batch, 2 * TB - 1, TB - 1, 20);
    batch.bias = lone.bias;
    batch.bias_v = lone.bias_v;
    for (int64_t i = 0; i < T; ++i)
        for (int64_t d = 0; d < D; ++d) {
            batch.q[(TB + i) * D + d] = lone.q[i * D + d];
            batch.k[(TB + i) * D + d] = lone.k[i * D + d];
            batch.v[(TB + i) * D + d] = lone.v[i * D + d];
        }
    // Column c of the lone table is distance (T - 1) - c; in the batch's, (TB - 1) - c.
    for (int64_t c = 0; c < 2 * T - 1; ++c)
        for (int64_t d = 0; d < D; ++d) batch.proj[(c + TB - T) * D + d] = lone.proj[c * D + d];
    batch.pad.assign(static_cast<size_t>(2 * TB), 0.0f);
    for (int64_t j = T; j < TB; ++j) batch.pad[TB + j] = -INFINITY;
    for (int64_t j = 0; j < TB; ++j) batch.pad[j] = j < TB - 3 ? 0.0f : -INFINITY;
    const auto both = run(batch, 4);
    ASSERT_EQ(both.size(), static_cast<size_t>(2 * TB * D));
    EXPECT_EQ(std::vector<float>(both.begin() + TB * D, both.begin() + (TB + T) * D), base);
}

TEST(HostAttention, RefusesWhatItCannotBound) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    struct Case {
        const char* what;
        int64_t D, H, T;
        ggml_type qtype;
        bool ok;
    } cases[] = {
        {"ordinary", 64, 4, 10, GGML_TYPE_F32, true},
        {"more keys than one pass takes (tiled)", 64, 4, orvel::host_attention::kMaxKeys + 1, GGML_TYPE_F32, true},
        {"heads wider than the bound", 2 * orvel::host_attention::kMaxHeadDim, 1, 4, GGML_TYPE_F32, false},
        {"keys times width past one pass's scratch (tiled)", 256, 1, 4096, GGML_TYPE_F32, true},
        {"F16 queries", 64, 4, 10, GGML_TYPE_F16, false},
    };
    for (const Case& c : cases) {
        Inputs in;
        in.q = ggml_new_tensor_3d(ctx, c.qtype, c.D, c.T, 1);
        in.bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.D / c.H, c.H);
        in.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.T, 1);
        in.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.T, 1);
        in.pos = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.T, c.T, c.H, 1);
        const bool want = c.ok && orvel::host_attention::available();
        EXPECT_EQ(orvel::host_attention::takes(in), want) << c.what;
        EXPECT_EQ(orvel::host_attention::attend(ctx, in) != nullptr, want) << c.what;
    }
    // A mask that does not repeat over the scores.
    Inputs in;
    in.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 2);
    in.bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 4);
    in.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 2);
    in.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 2);
    in.pos = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 10, 4, 2);
    in.pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 1, 1, 3);
    EXPECT_FALSE(orvel::host_attention::takes(in));
    in.pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 9, 1, 1, 2);
    EXPECT_FALSE(orvel::host_attention::takes(in));
    // Projections whose columns the rows would read past, or of other shapes.
    struct ProjCase {
        const char* what;
        int64_t dh, P, H, first, bias_dh;
        bool ok;
    } proj_cases[] = {
        {"exactly the columns read", 16, 19, 4, 9, 16, true},
        {"a longer table", 16, 40, 4, 20, 16, true},
        {"row 9 would read before column 0", 16, 19, 4, 8, 16, false},
        {"the last row would read past the table", 16, 19, 4, 10, 16, false},
        {"projections of another head width", 8, 19, 4, 9, 16, false},
        {"projections of another head count", 16, 19, 2, 9, 16, false},
        {"bias_v of another width", 16, 19, 4, 9, 8, false},
        {"a first column past the operator's bound", 16, (1ll << 28) + 20, 4, 1ll << 28, 16, false},
    };
    for (const ProjCase& c : proj_cases) {
        Inputs pi;
        pi.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 1);
        pi.bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 4);
        pi.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 1);
        pi.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 1);
        pi.pos_proj = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.dh, c.P, c.H);
        pi.bias_v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.bias_dh, 4);
        pi.pos_first = c.first;
        EXPECT_EQ(orvel::host_attention::takes(pi), c.ok && orvel::host_attention::available()) << c.what;
    }
    // Without position scores: a head count that splits the width, and no bias_u.
    struct PlainCase {
        const char* what;
        long long heads;
        bool bias;
        bool ok;
    } plain_cases[] = {
        {"four heads of 16", 4, false, true},
        {"no head count", 0, false, false},
        {"heads that do not split the width", 5, false, false},
        {"more heads than channels", 128, false, false},
        {"a bias_u without position scores", 4, true, false},
    };
    for (const PlainCase& c : plain_cases) {
        Inputs pl;
        pl.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 1);
        pl.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 1);
        pl.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 1);
        pl.bias_u = c.bias ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 4) : nullptr;
        pl.n_heads = c.heads;
        EXPECT_EQ(orvel::host_attention::takes(pl), c.ok && orvel::host_attention::available()) << c.what;
    }
    ggml_free(ctx);
}

// Plain attention over rotary heads: the operator rotating query and key
// rows as it reads them gives the bits of rotating q and k first (the
// rotary encoders' two forms), in one pass and over key tiles, in a batch,
// at any thread count; it refuses a table it cannot line up with the rows.
TEST(HostAttention, RotatesRowsAsRotatedInputsWould) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    struct Case {
        const char* what;
        int64_t D, H, T, B;
        long long tile; // 0: the one-pass bounds
    } cases[] = {
        {"heads of 64, one pass", 512, 8, 37, 1, 0},
        {"heads of 48, a batch of two", 96, 2, 29, 2, 0},
        {"heads of 36 over small key tiles", 72, 2, 45, 1, 16},
        {"heads of 2", 4, 2, 5, 1, 0},
        {"eight heads of 64, odd length", 512, 8, 97, 1, 0},
        {"four heads of 128, odd length, a batch of two", 512, 4, 41, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TileKeys tk(c.tile);
        const Problem p = random_problem(c.D, c.H, c.T, c.T, c.B, static_cast<uint32_t>(c.D + c.T));
        const int64_t dh = c.D / c.H;
        std::vector<int32_t> positions(static_cast<size_t>(c.T));
        for (int64_t t = 0; t < c.T; ++t) positions[static_cast<size_t>(t)] = static_cast<int32_t>(3 + 2 * t);
        std::vector<float> first;
        for (int threads : {1, 2, 7, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            ggml_init_params ip{};
            ip.mem_size = 1 << 20;
            ip.no_alloc = true;
            ggml_context* ctx = ggml_init(ip);
            ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.T, c.B);
            ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.T, c.B);
            ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.T, c.B);
            ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c.T);
            for (ggml_tensor* t : {q, k, v, pos}) ggml_set_input(t);
            const orvel::host_rope::Table rope =
                orvel::host_rope::table(ctx, pos, static_cast<int>(dh), 10000.0f, 0, true);
            ASSERT_NE(rope.angles, nullptr);
            auto rotated = [&](ggml_tensor* t) {
                ggml_tensor* r = orvel::host_rope::neox(ctx, ggml_reshape_4d(ctx, t, dh, c.H, c.T, c.B), rope);
                return ggml_reshape_3d(ctx, r, c.D, c.T, c.B);
            };
            Inputs first_rotated;
            first_rotated.q = rotated(q), first_rotated.k = rotated(k), first_rotated.v = v;
            first_rotated.n_heads = c.H;
            first_rotated.scale = 1.0f / std::sqrt(static_cast<float>(dh));
            Inputs as_read = first_rotated;
            as_read.q = q, as_read.k = k, as_read.rope = rope.angles;
            ASSERT_TRUE(orvel::host_attention::takes(as_read));
            // Rows that do not line up with the table's, or a relative-position attention.
            Inputs fewer_keys = as_read;
            fewer_keys.k = ggml_view_3d(ctx, k, c.D, c.T - 1, c.B, k->nb[1], k->nb[2], 0);
            fewer_keys.v = ggml_view_3d(ctx, v, c.D, c.T - 1, c.B, v->nb[1], v->nb[2], 0);
            EXPECT_FALSE(orvel::host_attention::takes(fewer_keys));
            Inputs with_bias = as_read;
            with_bias.bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dh, c.H);
            with_bias.pos = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.T, c.T, c.H, c.B);
            EXPECT_FALSE(orvel::host_attention::takes(with_bias));
            ggml_tensor* a = orvel::host_attention::attend(ctx, first_rotated);
            ggml_tensor* b = orvel::host_attention::attend(ctx, as_read);
            ASSERT_TRUE(a != nullptr && b != nullptr);
            ggml_set_output(a);
            ggml_set_output(b);
            ggml_cgraph* gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, a);
            ggml_build_forward_expand(gf, b);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, threads);
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
            ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
            ggml_backend_tensor_set(q, p.q.data(), 0, p.q.size() * sizeof(float));
            ggml_backend_tensor_set(k, p.k.data(), 0, p.k.size() * sizeof(float));
            ggml_backend_tensor_set(v, p.v.data(), 0, p.v.size() * sizeof(float));
            ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
            ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
            std::vector<float> want(static_cast<size_t>(ggml_nelements(a))), got(want.size());
            ggml_backend_tensor_get(a, want.data(), 0, want.size() * sizeof(float));
            ggml_backend_tensor_get(b, got.data(), 0, got.size() * sizeof(float));
            ggml_gallocr_free(ga);
            ggml_backend_free(cpu);
            ggml_free(ctx);
            EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0);
            if (first.empty()) first = got;
            EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0);
        }
    }
}

} // namespace
