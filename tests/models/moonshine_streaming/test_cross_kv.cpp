// The incremental cross-attention path: frames projected to host keys and
// values in two windows and then committed fill the cache exactly as the
// whole-utterance fill does.
#include <gtest/gtest.h>

#include <vector>

#include "ggml-backend.h"
#include "layers/threads.h"
#include "models/moonshine_streaming/graphs.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/steps.h"
#include "mss_fixture.h"

namespace {

using orvel::test::MssCase;
namespace mss = orvel::moonshine_streaming;

// Holds only tensor and graph descriptions, in 8 MiB; with no_alloc the data lives in backend
// buffers. Each graph below gets its own Ctx, so its outputs must be read before the scope closes.
struct Ctx {
    ggml_context* ctx = nullptr;
    Ctx() {
        ggml_init_params ip{};
        ip.mem_size = 0x800000;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

// The graphs share one scheduler, so the previous graph's allocation is dropped first. Inputs can
// be set only after this succeeds, because until then they have no buffer.
bool allocate(ggml_backend_sched_t sched, ggml_cgraph* g) {
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g)) return false;
    return true;
}

// Copies a tensor's elements to the host as floats, so the tensor must be F32. That is why the
// test opens its case with the default precision rather than asking for an F16 cache, whose
// tensors hold half as many bytes.
std::vector<float> read_all(ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(MoonshineStreamingCrossKv, TwoWindowsThenCommitEqualTheWholeFill) {
    MssCase mc;
    // The decoder is made wider than the encoder, 24 against 16, so the projection is needed and a
    // mix-up of the two widths would show. Three heads of the default size 8 keep heads times head
    // size equal to D. These edits have to precede open, which builds the fixture from g.
    mc.g.adapter_proj = true;
    mc.g.D = 24;
    mc.g.dec_heads = 3;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const auto* m = static_cast<const mss::MoonshineStreamingModel*>(mc.model);
    mss::MoonshineStreamingSession& s = *static_cast<mss::MoonshineStreamingSession*>(mc.session);
    const std::vector<float> audio = orvel::test::mss_audio(1024, 5);
    std::vector<float> frames, adapted;
    int32_t T = 0;
    ASSERT_EQ(mss::encode_window_to_host(s, *m, audio.data(), 1024, false, frames, T), ORVEL_STATUS_OK);
    // One encoder frame covers 4 * frame_len = 64 samples, so 1024 samples give 16 frames.
    ASSERT_EQ(T, 16);
    ASSERT_EQ(mss::apply_adapter_window(s, *m, frames.data(), T, 0, false, adapted), ORVEL_STATUS_OK);
    const int32_t D = m->hparams.dec_d_model, L = m->hparams.dec_n_layers;
    ggml_backend_sched_t sched = mss::session_sched(s, *m);
    ASSERT_NE(sched, nullptr);

    // Whole-utterance fill.
    ASSERT_EQ(mss::ensure_kv_cache_for_T(s, *m, T), ORVEL_STATUS_OK);
    std::vector<float> whole_k, whole_v;
    {
        Ctx c;
        mss::MoonshineStreamingCrossKvGraph g = mss::build_cross_kv_graph(c.ctx, m->weights, m->hparams, s.kv, T);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(allocate(sched, g.graph));
        ggml_backend_tensor_set(g.enc_in, adapted.data(), 0, adapted.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        whole_k = read_all(s.kv.cross_k);
        whole_v = read_all(s.kv.cross_v);
    }

    // Frames 0..4 and 5..15 projected on their own, gathered per layer.
    std::vector<std::vector<float>> hk(static_cast<size_t>(L)), hv(static_cast<size_t>(L));
    // Half-open ranges of unequal length, 5 and 11 frames, which together cover all 16 once.
    for (const auto& w : {std::pair<int32_t, int32_t>{0, 5}, {5, 16}}) {
        Ctx c;
        const int32_t n = w.second - w.first;
        mss::CrossKVProjectionBuild g = mss::build_cross_kv_projection_graph(c.ctx, m->weights, m->hparams, n);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.k_out.size(), static_cast<size_t>(L));
        ASSERT_TRUE(allocate(sched, g.graph));
        // Frames lie one after another, D floats each, so the second window starts at float 5 * 24
        // = 120.
        ggml_backend_tensor_set(g.input, adapted.data() + static_cast<size_t>(w.first) * D, 0,
                                static_cast<size_t>(n) * D * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        for (int32_t l = 0; l < L; ++l) {
            const std::vector<float> k = read_all(g.k_out[static_cast<size_t>(l)]);
            const std::vector<float> v = read_all(g.v_out[static_cast<size_t>(l)]);
            // Appending in window order keeps each layer's frames in time order, which the commit
            // of T frames relies on.
            hk[static_cast<size_t>(l)].insert(hk[static_cast<size_t>(l)].end(), k.begin(), k.end());
            hv[static_cast<size_t>(l)].insert(hv[static_cast<size_t>(l)].end(), v.begin(), v.end());
        }
    }

    // A cleared cache, then the commit.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    ggml_backend_buffer_clear(s.kv.cross_buf, 0);
    {
        Ctx c;
        mss::CrossKVCommitBuild g = mss::build_cross_kv_commit_graph(c.ctx, m->hparams, s.kv, T);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(allocate(sched, g.graph));
        for (int32_t l = 0; l < L; ++l) {
            ggml_backend_tensor_set(g.k_in[static_cast<size_t>(l)], hk[static_cast<size_t>(l)].data(), 0,
                                    hk[static_cast<size_t>(l)].size() * sizeof(float));
            ggml_backend_tensor_set(g.v_in[static_cast<size_t>(l)], hv[static_cast<size_t>(l)].data(), 0,
                                    hv[static_cast<size_t>(l)].size() * sizeof(float));
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    }
    const std::vector<float> k = read_all(s.kv.cross_k), v = read_all(s.kv.cross_v);
    // The sizes must agree before the loop, which indexes both key arrays together. A small
    // tolerance is allowed because projecting 5 or 11 frames at a time may round differently from
    // projecting 16.
    ASSERT_EQ(k.size(), whole_k.size());
    size_t nonzero = 0;
    for (size_t i = 0; i < k.size(); ++i) {
        EXPECT_NEAR(k[i], whole_k[i], 1e-5f) << i;
        EXPECT_NEAR(v[i], whole_v[i], 1e-5f) << i;
        nonzero += whole_k[i] != 0.0f ? 1 : 0;
    }
    // Two all-zero caches would also compare equal, so more than half of the expected keys must be
    // nonzero for the match to mean anything.
    EXPECT_GT(nonzero, k.size() / 2);

    // Without a cache the commit refuses, naming it.
    orvel::test::LogCapture log;
    mss::MoonshineStreamingKvCache none;
    Ctx c;
    EXPECT_EQ(mss::build_cross_kv_commit_graph(c.ctx, m->hparams, none, T).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine_streaming cross_kv_commit: invalid arg")) << log.joined();
    EXPECT_TRUE(log.contains("cache=null")) << log.joined();
}

} // namespace
