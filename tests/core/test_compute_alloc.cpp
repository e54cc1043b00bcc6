// Allocating a run's compute graph: a graph the backend cannot hold is out of
// memory (7) with the buffer it asked for in the message, and the scheduler
// then allocates and computes the next graph, even one of the same shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/compute_alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/test_util.h"

namespace {

using orvel::test::LogCapture;

struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* y = nullptr;
    ~Graph() { ggml_free(ctx); }
};

// y = 2 x over n floats.
void build(Graph& g, int64_t n) {
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * 8 + ggml_graph_overhead();
    ip.no_alloc = true;
    g.ctx = ggml_init(ip);
    g.x = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, n);
    ggml_set_input(g.x);
    g.y = ggml_scale(g.ctx, g.x, 2.0f);
    ggml_set_output(g.y);
    g.gf = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.gf, g.y);
}

TEST(ComputeAlloc, AGraphThatCannotBeAllocatedIsOutOfMemory) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_t list[1] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(list, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    struct Case {
        const char* what;
        int64_t floats;
        size_t cap;
        double audio_s;
        const char* what_graph;
        orvel_status want;
        const char* msg;
    } cases[] = {
        {"fits", 1024, 0, 2.0, "encoder", ORVEL_STATUS_OK, nullptr},
        {"past the cap, the audio named", 1 << 20, 64 * 1024, 1800.0, "encoder", ORVEL_STATUS_OUT_OF_MEMORY,
         "test run: 1800 s of audio needs 4.0 MB of compute buffer for its encoder graph, more than the 64.0 KB "
         "allowed"},
        {"past the cap, no audio", 1 << 20, 64 * 1024, -1.0, "step", ORVEL_STATUS_OUT_OF_MEMORY,
         "test run: the step graph needs 4.0 MB of compute buffer, more than the 64.0 KB allowed"},
        {"more than any machine holds", int64_t{1} << 50, 0, 2.5, "encoder", ORVEL_STATUS_OUT_OF_MEMORY,
         "test run: 2.5 s of audio needs 4194304.0 GB of compute buffer for its encoder graph, more than could be "
         "allocated"},
        // The failed graph's layout is gone: the same graph again fails as
        // the first did (a kept layout would hand out memory never allocated),
        // and one that fits runs.
        {"the same graph again", int64_t{1} << 50, 0, 2.5, "encoder", ORVEL_STATUS_OUT_OF_MEMORY,
         "more than could be allocated"},
        {"fits after a failure", 1024, 0, 2.0, "encoder", ORVEL_STATUS_OK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph g;
        build(g, c.floats);
        LogCapture log;
        const size_t prev = orvel::testing::set_compute_buffer_cap(c.cap);
        const orvel_status st = orvel::alloc_compute_graph(sched, g.gf, "test run", c.audio_s, c.what_graph);
        orvel::testing::set_compute_buffer_cap(prev);
        EXPECT_EQ(st, c.want) << log.joined();
        if (c.msg != nullptr) EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        if (st != ORVEL_STATUS_OK) continue;
        std::vector<float> in(static_cast<size_t>(c.floats), 1.5f), out(in.size());
        ggml_backend_tensor_set(g.x, in.data(), 0, in.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.gf), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(g.y, out.data(), 0, out.size() * sizeof(float));
        EXPECT_EQ(out.front(), 3.0f);
        EXPECT_EQ(out.back(), 3.0f);
    }
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

} // namespace
