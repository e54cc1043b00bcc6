// The decoder step's attention operator on the CPU backend: a table of
// cases against a double-precision attention of the same (F16-rounded where
// the cache is F16) keys and values: odd head widths and key counts,
// grouped heads, batches broadcast over a shared cache, a strided query
// view, masks per row and per batch with masked keys, a masked tail of a
// long cache and a fully masked row; caches cut into chunks of keys, at
// and around the chunk boundaries, with a whole chunk masked; every case
// equal to itself at 1, 2, 3, 7 and 8 threads; keys masked past a cache's
// end leaving its bits as they were; and the operands it declines.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/step_attention.h"

namespace {

// Shapes and options of one attention problem. D is the width of queries and keys, DV that of
// values, n_q the query rows per head and n_kv the keys. H and B count heads and batch items of
// the query, H_k and B_k those of the cache. H must be a multiple of H_k and B of B_k, because
// reference() maps one to the other by integer division.
struct Case {
    const char* name;
    int64_t D, DV, n_q, H, H_k, B, B_k, n_kv;
    ggml_type kv_type;
    // 0 none, 1 per query row, 2 per batch item with masked keys, 3 row 0 fully masked, 4 masked tail,
    // 5 the second chunk of keys masked in every row
    int mask;
    // Makes run() pass the query as a view of D columns into a tensor D + 5 wide, so its rows are
    // not adjacent in memory.
    bool strided_q;
};

// ok stays false and out stays empty when attend() returns null, so callers assert ok before they
// read out.
struct Result {
    std::vector<float> out;
    bool ok = false;
};

// Rounding here lets the reference work on the very values an F16 tensor will hold. The second
// conversion, in run(), then loses nothing, and rounding of the inputs does not count as operator
// error.
float f16_round(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

constexpr int64_t kChunk = orvel::step_attention::kKeyChunk;

// Plain float operands shared by reference() and run(). The innermost dimension is listed last,
// the reverse of ggml's ne order, so the flat arrays can be copied into the tensors unchanged.
struct Data {
    std::vector<float> q, k, v, mask; // q [B][H][n_q][D]; k [B_k][H_k][n_kv][D]; v likewise DV; mask [M3][n_q][n_kv]
    // Both stay 0 without a mask, so reference() must check Case::mask before it takes b % mask_b.
    int64_t mask_rows = 0, mask_b = 0;
};

// Fills the operands from one seeded generator in the fixed order q, k, v, mask, so a given case
// and seed repeat exactly. Queries are never rounded, because their tensor is F32 in every case.
Data make_data(const Case& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    Data d;
    d.q.resize(static_cast<size_t>(c.B * c.H * c.n_q * c.D));
    d.k.resize(static_cast<size_t>(c.B_k * c.H_k * c.n_kv * c.D));
    d.v.resize(static_cast<size_t>(c.B_k * c.H_k * c.n_kv * c.DV));
    for (float& x : d.q) x = nd(rng);
    for (auto* t : {&d.k, &d.v})
        for (float& x : *t) x = c.kv_type == GGML_TYPE_F16 ? f16_round(nd(rng)) : nd(rng);
    if (c.mask != 0) {
        d.mask_rows = c.n_q;
        // Kind 2 has one mask plane per batch item. The other kinds have a single plane that all
        // items share.
        d.mask_b = c.mask == 2 ? c.B : 1;
        d.mask.assign(static_cast<size_t>(d.mask_b * d.mask_rows * c.n_kv), 0.0f);
        std::uniform_int_distribution<int> coin(0, 3);
        for (int64_t b = 0; b < d.mask_b; ++b)
            for (int64_t i = 0; i < d.mask_rows; ++i)
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    float& m = d.mask[static_cast<size_t>((b * d.mask_rows + i) * c.n_kv + j)];
                    // Kind 1 is causal: with 23 keys and 5 rows, row 0 sees keys 0 to 18 and row 4
                    // sees all 23. Keys left visible get small random biases instead of zero, so
                    // an operator that only tested for -INFINITY would give wrong results. The
                    // biases are rounded because the mask tensor is F16.
                    if (c.mask == 1) m = j > c.n_kv - c.n_q + i ? -INFINITY : f16_round(0.25f * nd(rng));
                    else if (c.mask == 2) m = coin(rng) == 0 ? -INFINITY : 0.0f;
                    else if (c.mask == 4) m = j >= c.n_kv - 37 ? -INFINITY : f16_round(0.25f * nd(rng));
                    else if (c.mask == 5)
                        m = j / kChunk == 1 ? -INFINITY : f16_round(0.25f * nd(rng));
                    else m = i == 0 ? -INFINITY : 0.0f;
                }
    }
    return d;
}

// Straightforward softmax attention in double. The result is ordered [B][n_q][H][DV], with rows
// outside heads, while the queries have heads outside rows; this matches the operator's output
// layout.
std::vector<double> reference(const Case& c, const Data& d, float scale) {
    std::vector<double> out(static_cast<size_t>(c.B * c.n_q * c.H * c.DV), 0.0);
    for (int64_t b = 0; b < c.B; ++b)
        for (int64_t h = 0; h < c.H; ++h)
            for (int64_t i = 0; i < c.n_q; ++i) {
                // Consecutive query heads share a cache head: with H = 8 and H_k = 2, heads 0 to 3
                // read cache head 0 and heads 4 to 7 read head 1. Batch items map the same way, so
                // B = 4 over B_k = 1 sends every item to cache 0.
                const int64_t kb = b / (c.B / c.B_k), kh = h / (c.H / c.H_k);
                std::vector<double> s(static_cast<size_t>(c.n_kv));
                double m = -INFINITY;
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    double mv = 0.0;
                    if (c.mask != 0) {
                        // A single mask plane gives index 0 for every item, while a plane per item
                        // gives b itself.
                        const int64_t mb = b % d.mask_b;
                        mv = d.mask[static_cast<size_t>((mb * d.mask_rows + i) * c.n_kv + j)];
                    }
                    double x = 0.0;
                    for (int64_t e = 0; e < c.D; ++e)
                        x += static_cast<double>(d.q[static_cast<size_t>(((b * c.H + h) * c.n_q + i) * c.D + e)]) *
                             d.k[static_cast<size_t>(((kb * c.H_k + kh) * c.n_kv + j) * c.D + e)];
                    // The mask is added after scaling, so its biases are not multiplied by scale.
                    s[static_cast<size_t>(j)] = x * scale + mv;
                    m = std::max(m, s[static_cast<size_t>(j)]);
                }
                // With every key masked the row keeps its initial zeros. Going on would compute
                // -INFINITY minus -INFINITY and fill the row with NaN.
                if (m == -INFINITY) continue;
                double sum = 0.0;
                // Scores are replaced in place by their weights while sum collects the normaliser.
                // Subtracting the maximum keeps each exponential at or below 1, so none overflows,
                // and a masked key gets a weight of exactly 0.
                for (double& x : s) sum += (x = std::exp(x - m));
                for (int64_t e = 0; e < c.DV; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < c.n_kv; ++j)
                        acc += s[static_cast<size_t>(j)] *
                               d.v[static_cast<size_t>(((kb * c.H_k + kh) * c.n_kv + j) * c.DV + e)];
                    out[static_cast<size_t>(((b * c.n_q + i) * c.H + h) * c.DV + e)] = acc / sum;
                }
            }
    return out;
}

// Out [B][n_q][H][DV] from the operator at `threads`.
Result run(const Case& c, const Data& d, float scale, int threads) {
    // The caller sees a declined operand set as ok == false; shape, allocation and compute errors
    // are reported by the EXPECT checks below.
    Result r;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    // The contexts hold only tensor and graph descriptions, which is why 1 MiB is enough for long
    // caches too. Tensor data comes from the backend buffer and the graph allocator.
    ip.no_alloc = true;
    // The caches live in a buffer of their own before the graph is built, as a session's do.
    ggml_context* cache_ctx = ggml_init(ip);
    ggml_tensor* k = ggml_new_tensor_4d(cache_ctx, c.kv_type, c.D, c.n_kv, c.H_k, c.B_k);
    ggml_tensor* v = ggml_new_tensor_4d(cache_ctx, c.kv_type, c.DV, c.n_kv, c.H_k, c.B_k);
    // The caches need memory before attend() is called: takes() declines keys that have none, as
    // the last test checks.
    ggml_backend_buffer_t cache_buf = ggml_backend_alloc_ctx_tensors(cache_ctx, cpu);
    // Writes floats in the tensor's own type: F32 is copied as it is, and anything else is
    // converted to F16. It therefore serves only F32 and F16 tensors.
    auto set_as = [](ggml_tensor* t, const std::vector<float>& x) {
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, x.data(), 0, x.size() * sizeof(float));
            return;
        }
        std::vector<ggml_fp16_t> h(x.size());
        for (size_t i = 0; i < x.size(); ++i) h[i] = ggml_fp32_to_fp16(x[i]);
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    };
    set_as(k, d.k);
    set_as(v, d.v);

    ggml_context* ctx = ggml_init(ip);
    // A strided query: every row of a wider tensor's first D columns.
    const int64_t qw = c.strided_q ? c.D + 5 : c.D;
    ggml_tensor* qsrc = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, qw, c.n_q, c.H, c.B);
    ggml_set_input(qsrc);
    ggml_tensor* q =
        c.strided_q ? ggml_view_4d(ctx, qsrc, c.D, c.n_q, c.H, c.B, qsrc->nb[1], qsrc->nb[2], qsrc->nb[3], 0) : qsrc;
    ggml_tensor* mask = nullptr;
    if (c.mask != 0) {
        // The head dimension is 1, so one mask row applies to all heads of a query row.
        mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.n_kv, d.mask_rows, 1, d.mask_b);
        ggml_set_input(mask);
    }
    ggml_tensor* y = orvel::step_attention::attend(ctx, q, k, v, mask, scale);
    if (y != nullptr) {
        EXPECT_EQ(y->ne[0], c.DV);
        EXPECT_EQ(y->ne[1], c.H);
        EXPECT_EQ(y->ne[2], c.n_q);
        EXPECT_EQ(y->ne[3], c.B);
        // Marking y as an output keeps the graph allocator from reusing its memory before it is
        // read back.
        ggml_set_output(y);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        // This must come before the query and mask are written, since neither has memory until the
        // graph is allocated.
        EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
        // Rows are spread qw floats apart and the extra columns stay zero. Without striding qw
        // equals D and this is a plain copy.
        std::vector<float> qh(static_cast<size_t>(ggml_nelements(qsrc)), 0.0f);
        for (int64_t row = 0; row < c.n_q * c.H * c.B; ++row)
            for (int64_t e = 0; e < c.D; ++e)
                qh[static_cast<size_t>(row * qw + e)] = d.q[static_cast<size_t>(row * c.D + e)];
        ggml_backend_tensor_set(qsrc, qh.data(), 0, qh.size() * sizeof(float));
        if (mask != nullptr) set_as(mask, d.mask);
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        r.out.resize(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, r.out.data(), 0, r.out.size() * sizeof(float));
        r.ok = true;
        // The allocator owns the memory behind y, so it is freed only after the result has been
        // copied to r.out.
        ggml_gallocr_free(ga);
    }
    ggml_free(ctx);
    ggml_backend_buffer_free(cache_buf);
    ggml_free(cache_ctx);
    ggml_backend_free(cpu);
    return r;
}

TEST(StepAttention, MatchesDoublePrecisionAndItselfAcrossThreads) {
    if (!orvel::step_attention::available()) {
        GTEST_SKIP() << "no AVX2/FMA/F16C";
    }
    // Fields follow Case: name, D, DV, n_q, H, H_k, B, B_k, n_kv, cache type, mask kind, strided
    // query. Key counts written in terms of kChunk keep their place relative to a chunk boundary
    // if that constant changes.
    const Case cases[] = {
        {"one query, F16 cache, whisper-like", 64, 64, 1, 8, 8, 1, 1, 1500, GGML_TYPE_F16, 0, false},
        {"odd width 36, F32 cache, odd keys", 36, 36, 1, 8, 8, 1, 1, 417, GGML_TYPE_F32, 0, false},
        {"width 5, one key", 5, 5, 1, 3, 3, 1, 1, 1, GGML_TYPE_F16, 0, false},
        {"odd width 44 past a block of 32, F16 cache", 44, 44, 1, 4, 4, 1, 1, 131, GGML_TYPE_F16, 0, false},
        {"causal prompt rows, per-row mask", 40, 40, 5, 4, 4, 1, 1, 23, GGML_TYPE_F16, 1, true},
        {"grouped heads, value width differs", 32, 24, 2, 8, 2, 1, 1, 70, GGML_TYPE_F32, 1, false},
        {"batch with its own masks", 16, 16, 1, 4, 4, 3, 3, 61, GGML_TYPE_F16, 2, true},
        {"batch over a shared cache", 24, 24, 1, 2, 2, 4, 1, 33, GGML_TYPE_F32, 0, false},
        {"a fully masked row gives zeros", 8, 8, 3, 2, 2, 1, 1, 9, GGML_TYPE_F16, 3, false},
        {"long cache, twelve heads, masked tail", 64, 64, 1, 12, 12, 1, 1, 1501, GGML_TYPE_F16, 4, false},
        {"long cache, odd width, eight heads, masked tail", 36, 36, 1, 8, 8, 1, 1, 1499, GGML_TYPE_F16, 4, true},
        {"eight heads together, a fully masked row", 20, 20, 2, 8, 8, 1, 1, 77, GGML_TYPE_F32, 3, false},
        {"one node at a whole chunk", 16, 16, 1, 8, 8, 1, 1, kChunk, GGML_TYPE_F16, 0, false},
        {"chunks: one key past a chunk", 64, 64, 1, 8, 8, 1, 1, kChunk + 1, GGML_TYPE_F16, 0, false},
        {"chunks: one key short of two", 40, 40, 1, 6, 6, 1, 1, 2 * kChunk - 1, GGML_TYPE_F32, 0, false},
        {"chunks: two whole ones, per-row mask", 24, 24, 3, 8, 8, 1, 1, 2 * kChunk, GGML_TYPE_F16, 1, false},
        {"chunks: whisper cross, second chunk masked", 64, 64, 1, 8, 8, 1, 1, 1500, GGML_TYPE_F16, 5, false},
        {"chunks: F32 cache, second chunk masked", 36, 36, 1, 8, 8, 1, 1, 1500, GGML_TYPE_F32, 5, true},
        {"chunks: batch with its own masks", 36, 36, 1, 8, 8, 3, 3, 1500, GGML_TYPE_F32, 2, false},
        {"chunks: prompt rows over grouped heads", 32, 32, 5, 8, 2, 1, 1, 3 * kChunk + 5, GGML_TYPE_F16, 1, true},
        {"an LLM step's sixteen heads of 128, past the task's scratch on the stack", 128, 128, 1, 16, 8, 1, 1, 100,
         GGML_TYPE_F16, 4, false},
        {"chunks: a fully masked row", 20, 20, 3, 4, 4, 1, 1, 5 * kChunk + 3, GGML_TYPE_F32, 3, false},
        {"chunks: batch over a shared cache, masked tail", 64, 64, 1, 8, 8, 4, 1, 200, GGML_TYPE_F16, 4, false},
        {"chunks: one wide head, a last chunk of one key", 128, 128, 1, 1, 1, 1, 1, 4 * kChunk + 1, GGML_TYPE_F16,
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed depends on the key count alone, so a case's data does not change when cases are
        // added or reordered.
        const Data d = make_data(c, 7u + static_cast<uint32_t>(c.n_kv));
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
        const std::vector<double> want = reference(c, d, scale);
        const Result one = run(c, d, scale, 1);
        ASSERT_TRUE(one.ok);
        // The sizes must agree before the loop below indexes both vectors with the same i.
        ASSERT_EQ(one.out.size(), want.size());
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            // Checked separately because std::max(worst, NaN) returns worst, so a NaN would
            // otherwise slip past the error bound.
            ASSERT_TRUE(std::isfinite(one.out[i])) << i;
            // The error is close to absolute for small values and relative for large ones: a
            // difference of 4e-5 at a wanted value of 3 counts as 1e-5, and at 0 it counts in
            // full.
            worst = std::max(worst, std::fabs(one.out[i] - want[i]) / (1.0 + std::fabs(want[i])));
        }
        EXPECT_LT(worst, 2e-5);
        if (c.mask == 3) {
            // These cases have one batch item, so row 0 of all heads is the first H * DV floats:
            // 16 of 48 for two heads of width 8 and three rows. The zeros must be exact, with no
            // tolerance.
            for (int64_t e = 0; e < c.H * c.DV; ++e) EXPECT_EQ(one.out[static_cast<size_t>(e)], 0.0f);
        }
        for (int threads : {2, 3, 7, 8}) {
            const Result other = run(c, d, scale, threads);
            ASSERT_TRUE(other.ok);
            // Vectors are compared element by element without tolerance, so splitting the work
            // differently must not change the order in which rounding happens.
            EXPECT_EQ(other.out, one.out) << threads << " threads";
        }
    }
}

// A batch pads each item's cache to the longest with masked keys; a row's
// result must keep every bit of its own cache's, whether the padding takes
// it past a chunk, into further chunks or from one node to two.
TEST(StepAttention, KeysMaskedPastTheEndLeaveTheBits) {
    if (!orvel::step_attention::available()) {
        GTEST_SKIP() << "no AVX2/FMA/F16C";
    }
    // n_kv is the number of real keys and extra the number of masked keys appended after them.
    struct Pad {
        const char* name;
        int64_t D, n_q, H, B, n_kv, extra;
        ggml_type kv_type;
    };
    const Pad pads[] = {
        {"one node to chunks", 64, 1, 8, 1, 20, 50, GGML_TYPE_F16},
        {"a whole chunk by one key", 36, 1, 8, 1, kChunk, 1, GGML_TYPE_F16},
        {"one node's chunks to two nodes'", 64, 1, 8, 1, 4 * kChunk, 1, GGML_TYPE_F16},
        {"chunks to more chunks, batch and rows", 24, 3, 4, 2, 3 * kChunk + 7, 2 * kChunk + 3, GGML_TYPE_F32},
        {"whisper cross to a longer pad", 64, 1, 8, 1, 1500, 36, GGML_TYPE_F16},
    };
    for (const Pad& p : pads) {
        SCOPED_TRACE(p.name);
        const int64_t n_long = p.n_kv + p.extra;
        // Built with mask kind 0 so that make_data() leaves the mask empty; it is filled by hand
        // below. The padded keys and values hold ordinary random numbers, so any that leaked into
        // the result would show.
        Case lc{p.name, p.D, p.D, p.n_q, p.H, p.H, p.B, p.B, n_long, p.kv_type, 0, false};
        Data dl = make_data(lc, 11u);
        // run() only tests this for being nonzero, so 1 here means that a mask is present and does
        // not ask for the causal pattern.
        lc.mask = 1;
        dl.mask_rows = p.n_q;
        dl.mask_b = p.B;
        dl.mask.resize(static_cast<size_t>(p.B * p.n_q * n_long));
        std::mt19937 rng(5);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        // The remainder is the key index within a mask row. With 20 real keys and 50 extra,
        // entries 20 to 69 of each row are masked.
        for (size_t x = 0; x < dl.mask.size(); ++x)
            dl.mask[x] = static_cast<int64_t>(x) % n_long >= p.n_kv ? -INFINITY : f16_round(0.25f * nd(rng));
        // Copied after the mask kind is set, so the short run also goes through the masked path
        // and differs only in its key count.
        Case sc = lc;
        sc.n_kv = p.n_kv;
        Data ds = dl;
        // Every [.., n_long, width] block of the long operands cut to its first n_kv rows.
        auto cut = [&](const std::vector<float>& x, int64_t width) {
            std::vector<float> y;
            // For 70 keys of width 64 each step moves 4480 floats and keeps the first 1280, the 20
            // real keys. The mask uses width 1, so it keeps 20 entries of each 70. Queries have no
            // key dimension and stay as they are.
            for (size_t at = 0; at < x.size(); at += static_cast<size_t>(n_long * width))
                y.insert(y.end(), x.begin() + static_cast<std::ptrdiff_t>(at),
                         x.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(p.n_kv * width)));
            return y;
        };
        ds.k = cut(dl.k, p.D);
        ds.v = cut(dl.v, p.D);
        ds.mask = cut(dl.mask, 1);
        const float scale = 1.0f / std::sqrt(static_cast<float>(p.D));
        for (int threads : {1, 7}) {
            // Both runs use the same thread count, so a mismatch points to the padding and not to
            // the threading.
            const Result a = run(sc, ds, scale, threads), b = run(lc, dl, scale, threads);
            ASSERT_TRUE(a.ok && b.ok);
            EXPECT_EQ(a.out, b.out) << threads << " threads";
        }
    }
}

// Each rejected call changes the accepted set q, k, v in a way takes() must notice. No data is
// written and no graph is computed, since the decision rests on types, shapes, strides and
// placement.
TEST(StepAttention, DeclinesWhatItDoesNotTake) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* cache_ctx = ggml_init(ip);
    ggml_tensor* k = ggml_new_tensor_4d(cache_ctx, GGML_TYPE_F16, 16, 10, 2, 1);
    ggml_tensor* v = ggml_new_tensor_4d(cache_ctx, GGML_TYPE_F16, 16, 10, 2, 1);
    // Q8_0 stores rows in blocks of 32 values, so this cache is 32 wide and is paired with q32.
    // The widths then agree and the type is what remains to be declined.
    ggml_tensor* kq8 = ggml_new_tensor_4d(cache_ctx, GGML_TYPE_Q8_0, 32, 10, 2, 1);
    ggml_tensor* wide = ggml_new_tensor_4d(cache_ctx, GGML_TYPE_F32, 300, 10, 1, 1);
    // Only tensors of cache_ctx get memory here. Those made in ctx below have none, which is what
    // unplaced relies on; q has none either and is still accepted.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(cache_ctx, cpu);
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 1, 2, 1);
    ggml_tensor* q3 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 1, 3, 1);
    ggml_tensor* q16 = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 16, 1, 2, 1);
    ggml_tensor* q32 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 32, 1, 2, 1);
    ggml_tensor* qw = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 300, 1, 1, 1);
    ggml_tensor* unplaced = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 16, 10, 2, 1);
    // The shape fits the ten keys, so only the type is wrong; mask_short has the right type and is
    // one key too narrow.
    ggml_tensor* mask32 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 1, 1, 1);
    ggml_tensor* mask_short = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 9, 1, 1, 1);
    ggml_tensor* vt = ggml_transpose(ctx, v); // rows not contiguous
    using orvel::step_attention::takes;
    // Acceptance depends on what the CPU supports, so it is guarded. The refusals below are
    // expected on every machine.
    if (orvel::step_attention::available()) {
        EXPECT_TRUE(takes(q, k, v, nullptr));
    }
    EXPECT_FALSE(takes(q3, k, v, nullptr));          // 3 heads over 2
    EXPECT_FALSE(takes(q16, k, v, nullptr));         // F16 queries
    EXPECT_FALSE(takes(q32, kq8, kq8, nullptr));     // quantized cache
    EXPECT_FALSE(takes(qw, wide, wide, nullptr));    // wider than kMaxHeadDim
    EXPECT_FALSE(takes(q, unplaced, v, nullptr));    // keys not in CPU memory yet
    EXPECT_FALSE(takes(q, k, vt, nullptr));          // strided value rows
    EXPECT_FALSE(takes(q, k, v, mask32));            // F32 mask
    EXPECT_FALSE(takes(q, k, v, mask_short));        // mask narrower than the keys
    // attend() answers null for operands that takes() declines, and run() relies on this to tell a
    // refusal from a result.
    EXPECT_EQ(orvel::step_attention::attend(ctx, q3, k, v, nullptr, 1.0f), nullptr);
    ggml_free(ctx);
    ggml_backend_buffer_free(buf);
    ggml_free(cache_ctx);
    ggml_backend_free(cpu);
}

} // namespace
