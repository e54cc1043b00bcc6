// Plain soft-max attention in blocks of query rows through a real graph on
// the CPU backend: against a double-precision attention over the same
// inputs, whole and in blocks (an odd last block, more blocks than the cap
// allows, a padded batch's key mask, a mask per query row), and the blocks
// counted where the table passes its bound.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/graph.h"

namespace {

// The layouts in brackets run from slowest to fastest index, the reverse of ggml's ne order. Mask
// values are added to the scores, so 0 leaves a key open and minus infinity shuts it.
struct Problem {
    int64_t e = 0, h = 0, Tq = 0, Tk = 0, B = 1;
    std::vector<float> q, k, v; // q [B][h][Tq][e], k and v [B][h][Tk][e]
    std::vector<float> mask;    // [B][Tk] per key, or [Tq][Tk] per query row (empty: none)
    bool per_row = false;
};

// One seeded generator fills q, k and v in that order, so equal arguments give equal inputs. The
// mask stays empty, and the caller fills it where a case needs one.
Problem random_problem(int64_t e, int64_t h, int64_t Tq, int64_t Tk, int64_t B, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    Problem p;
    p.e = e, p.h = h, p.Tq = Tq, p.Tk = Tk, p.B = B;
    for (auto* x : {&p.q, &p.k, &p.v}) {
        // Only q has a row per query; k and v share the key length.
        const int64_t T = x == &p.q ? Tq : Tk;
        x->resize(static_cast<size_t>(B * h * T * e));
        for (float& f : *x) f = nd(rng);
    }
    return p;
}

// Output [B][Tq][h][e] and the soft-max count of the graph.
std::vector<float> run(const Problem& p, int64_t table_floats, int64_t max_blocks, int* soft_maxes) {
    // The context holds only tensor and graph records, since no_alloc leaves the data to the graph
    // allocator further down.
    ggml_init_params ip{};
    ip.mem_size = 8 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.e, p.Tq, p.h, p.B);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.e, p.Tk, p.h, p.B);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.e, p.Tk, p.h, p.B);
    ggml_tensor* mask = nullptr;
    if (!p.mask.empty())
        mask = p.per_row ? ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.Tk, p.Tq, 1, 1)
                         : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.Tk, 1, 1, p.B);
    // Marking the inputs keeps the allocator from reusing their memory for other results before
    // the graph has read them. The mask may be null.
    for (ggml_tensor* t : {q, k, v, mask})
        if (t != nullptr) ggml_set_input(t);
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v)); // [Tk, e, h, B]
    ggml_tensor* y = orvel::graph::plain_attention(ctx, q, k, vt, mask, 1.0f / std::sqrt(static_cast<float>(p.e)),
                                                   table_floats, max_blocks);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    *soft_maxes = 0;
    // Each block of query rows has a soft-max of its own, so counting these nodes tells how many
    // blocks were built, without running the graph.
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) *soft_maxes += ggml_graph_node(gf, i)->op == GGML_OP_SOFT_MAX;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // Tensors have no storage until this call, so the inputs can be written only after it and
    // before the compute.
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    auto set = [](ggml_tensor* t, const std::vector<float>& x) {
        if (t != nullptr) ggml_backend_tensor_set(t, x.data(), 0, x.size() * sizeof(float));
    };
    set(q, p.q), set(k, p.k), set(v, p.v), set(mask, p.mask);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    // Heads lie inside each query row of the output, as ne is [e, h, Tq, B], whereas q has the
    // rows inside each head. The reference writes its result in this same order.
    EXPECT_EQ(y->ne[0], p.e);
    EXPECT_EQ(y->ne[1], p.h);
    EXPECT_EQ(y->ne[2], p.Tq);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

// Computes the attention one query row at a time in double precision, with no blocks, so its
// result does not depend on how the graph splits the table.
std::vector<double> reference(const Problem& p) {
    const double scale = 1.0 / std::sqrt(static_cast<double>(p.e));
    std::vector<double> out(static_cast<size_t>(p.B * p.Tq * p.h * p.e), 0.0), s(static_cast<size_t>(p.Tk));
    for (int64_t b = 0; b < p.B; ++b)
        for (int64_t hh = 0; hh < p.h; ++hh)
            for (int64_t i = 0; i < p.Tq; ++i) {
                const float* qi = p.q.data() + ((b * p.h + hh) * p.Tq + i) * p.e;
                double mx = -INFINITY;
                for (int64_t j = 0; j < p.Tk; ++j) {
                    const float* kj = p.k.data() + ((b * p.h + hh) * p.Tk + j) * p.e;
                    double dot = 0.0;
                    for (int64_t d = 0; d < p.e; ++d) dot += static_cast<double>(qi[d]) * kj[d];
                    // The mask is added before scaling, but for values of 0 and minus infinity the
                    // order makes no difference.
                    double m = 0.0;
                    if (!p.mask.empty()) m = p.per_row ? p.mask[i * p.Tk + j] : p.mask[b * p.Tk + j];
                    s[j] = scale * (dot + m);
                    mx = std::max(mx, s[j]);
                }
                double sum = 0.0;
                // Taking off the maximum keeps exp from overflowing: the best key becomes exp(0) =
                // 1 and a shut key becomes 0. The sum is then at least 1, provided the row has an
                // open key.
                for (int64_t j = 0; j < p.Tk; ++j) sum += s[j] = std::exp(s[j] - mx);
                double* o = out.data() + ((b * p.Tq + i) * p.h + hh) * p.e;
                for (int64_t j = 0; j < p.Tk; ++j)
                    for (int64_t d = 0; d < p.e; ++d) o[d] += s[j] / sum * p.v[((b * p.h + hh) * p.Tk + j) * p.e + d];
            }
    return out;
}

TEST(PlainAttention, RowBlocksMatchDoublePrecision) {
    struct Case {
        const char* what;
        int64_t e, h, Tq, Tk, B;
        int mask; // 0 none, 1 per key of each item, 2 per query row
        int64_t table_floats, max_blocks;
        // With a bound of 64 floats the blocks hold 16 rows: 37 rows split into 16 + 16 + 5, and
        // 50 into three full blocks and one of 2. At that size 70 rows would need five blocks, but
        // the cap of two makes the blocks larger instead.
        int want_blocks;
    } cases[] = {
        {"one table", 16, 2, 37, 37, 1, 0, 1 << 20, 64, 1},
        {"blocks of 16 rows, an odd last one", 16, 2, 37, 37, 1, 0, 64, 64, 3},
        {"padded batch in blocks", 8, 3, 50, 50, 3, 1, 64, 64, 4},
        {"mask per query row in blocks", 8, 2, 40, 40, 1, 2, 64, 64, 3},
        {"capped at two blocks", 8, 2, 70, 70, 1, 1, 64, 2, 2},
        {"more keys than queries, heads of 5", 5, 2, 33, 61, 2, 1, 64, 64, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases share sizes and seed, so the whole table and the split one are
        // checked on the same inputs.
        Problem p = random_problem(c.e, c.h, c.Tq, c.Tk, c.B, static_cast<uint32_t>(c.Tq * 13 + c.B));
        if (c.mask == 1) {
            p.mask.assign(static_cast<size_t>(c.B * c.Tk), 0.0f);
            // Item 0 has no padding and item b loses its last 7 * b keys. With 50 keys, item 1 is
            // shut from key 43 and item 2 from key 36. A batch of one keeps an all-zero mask.
            for (int64_t b = 1; b < c.B; ++b)
                for (int64_t j = c.Tk - 7 * b; j < c.Tk; ++j) p.mask[b * c.Tk + j] = -INFINITY;
        } else if (c.mask == 2) {
            p.per_row = true;
            p.mask.assign(static_cast<size_t>(c.Tq * c.Tk), 0.0f);
            // Row i sees keys 0 to i + 2, so even row 0 has three open keys. The rows differ, so a
            // block that took its mask from the wrong row offset would give wrong values.
            for (int64_t i = 0; i < c.Tq; ++i)
                for (int64_t j = i + 3; j < c.Tk; ++j) p.mask[i * c.Tk + j] = -INFINITY;
        }
        int soft_maxes = 0;
        const auto got = run(p, c.table_floats, c.max_blocks, &soft_maxes);
        EXPECT_EQ(soft_maxes, c.want_blocks);
        const auto want = reference(p);
        ASSERT_EQ(got.size(), want.size());
        int bad = 0;
        // The negated comparison also catches NaN, which fails any <=. The tolerance is absolute
        // near zero and relative for large values. Only the first five mismatches are printed, but
        // `bad` counts them all.
        for (size_t i = 0; i < got.size(); ++i)
            if (!(std::fabs(got[i] - want[i]) <= 2e-6 * (1.0 + std::fabs(want[i]))) && bad++ < 5)
                ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << want[i];
        EXPECT_EQ(bad, 0);
    }
}

} // namespace
