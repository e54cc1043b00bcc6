/*
 * Checks the helpers that pack utterance features into one padded buffer, fill length masks in
 * ggml tensors and run a decoder over the slices of a batch. The packing and mask tests compare
 * whole buffers with expected values, then go through tables of bad arguments that must be
 * refused. The mask tests share a fixture that builds its tensors before each test and frees them
 * after. The decoding test scripts an abort by poll count and inspects the results left in the
 * session.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/batch.h"

namespace {

TEST(PackPad, Layout) {
    // Utterance b, channel c, frame t holds 100 b + 10 c + t.
    const std::vector<int32_t> lengths = {4, 0, 2};
    // Each vector is channel-major without padding: the third holds 200, 201, 210, 211, and the
    // second stays empty because its length is 0.
    std::vector<std::vector<float>> feats(3);
    for (int b = 0; b < 3; ++b)
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < lengths[static_cast<size_t>(b)]; ++t) feats[static_cast<size_t>(b)].push_back(100.0f * b + 10.0f * c + t);
    // The leftover element would make the size 25 instead of 24 if the packer appended.
    std::vector<float> out = {7.0f};
    ASSERT_EQ(orvel::pack_pad_channel_major(out, feats, lengths, 2, 4), ORVEL_STATUS_OK);
    ASSERT_EQ(out.size(), 3u * 2u * 4u);
    for (int b = 0; b < 3; ++b)
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < 4; ++t) {
                const float want = t < lengths[static_cast<size_t>(b)] ? 100.0f * b + 10.0f * c + t : 0.0f;
                // For b = 2, c = 1, t = 1 the index is 16 + 4 + 1 = 21 and the value 211; index 22
                // is already padding.
                EXPECT_EQ(out[static_cast<size_t>(b * 8 + c * 4 + t)], want) << b << "," << c << "," << t;
            }
    // An empty batch succeeds and must also drop the 24 values of the previous call.
    ASSERT_EQ(orvel::pack_pad_channel_major(out, {}, {}, 2, 4), ORVEL_STATUS_OK);
    EXPECT_TRUE(out.empty());
}

// Lengths and sizes that would read or write outside the buffers are
// refused before anything is touched.
TEST(PackPad, Refusals) {
    struct Case { const char* what; std::vector<int32_t> lengths; std::vector<size_t> sizes; int32_t channels, T_max; };
    // Ten floats do hold 2 channels of 5 frames, so the second row fails on T_max alone; in the
    // third, 3 frames need 6 floats and there are 5.
    const Case cases[] = {
        {"negative length", {2, -1}, {4, 4}, 2, 4},
        {"length beyond T_max", {5, 1}, {10, 2}, 2, 4},
        {"utterance shorter than channels x length", {3, 1}, {5, 2}, 2, 4},
        {"fewer lengths than utterances", {2}, {4, 4}, 2, 4},
        {"negative channels", {0, 0}, {0, 0}, -2, 4},
        {"negative T_max", {0, 0}, {0, 0}, 2, -1},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<float>> feats;
        for (size_t s : c.sizes) feats.emplace_back(s, 1.0f);
        std::vector<float> out = {7.0f, 8.0f};
        EXPECT_EQ(orvel::pack_pad_channel_major(out, feats, c.lengths, c.channels, c.T_max),
                  ORVEL_STATUS_INVALID_ARGUMENT)
            << c.what;
        // Comparing the whole vector catches a resize as well as a write.
        EXPECT_EQ(out, (std::vector<float>{7.0f, 8.0f})) << c.what;
    }
}

class MaskTensor : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = ggml_backend_cpu_init();
        // The last argument keeps the context from allocating tensor data, so the backend can
        // supply it below.
        ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
        ctx_ = ggml_init(ip);
        f32_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 5, 3);
        small_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 5, 2);
        f16_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, 5, 3);
        unallocated_ = nullptr;
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        ggml_init_params ip2{ggml_tensor_overhead() * 2, nullptr, true};
        ctx2_ = ggml_init(ip2);
        // Made in a second context that is never given a buffer, since the allocation above covers
        // every tensor of the first.
        unallocated_ = ggml_new_tensor_2d(ctx2_, GGML_TYPE_F32, 5, 3);
    }
    void TearDown() override {
        ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
        ggml_free(ctx2_);
        ggml_backend_free(backend_);
    }
    // The target must be F32 with a buffer, because the byte count assumes four bytes per element.
    std::vector<float> read(ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_context* ctx2_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    ggml_tensor *f32_ = nullptr, *small_ = nullptr, *f16_ = nullptr, *unallocated_ = nullptr;
};

TEST_F(MaskTensor, KeyPadAndValidFrames) {
    const std::vector<int32_t> lengths = {0, 3, 9}; // empty row, partial row, past T
    const float inf = std::numeric_limits<float>::infinity();
    ASSERT_EQ(orvel::fill_keypad_mask(f32_, lengths, 5, 3), ORVEL_STATUS_OK);
    // Rows of T = 5 values follow each other, 0 inside the length and -inf beyond it; the length 9
    // acts as 5.
    EXPECT_EQ(read(f32_), (std::vector<float>{-inf, -inf, -inf, -inf, -inf, 0, 0, 0, -inf, -inf, 0, 0, 0, 0, 0}));
    // Reuses the same tensor, so any -inf that is not overwritten would show.
    ASSERT_EQ(orvel::fill_valid_frame_mask(f32_, lengths, 5, 3), ORVEL_STATUS_OK);
    EXPECT_EQ(read(f32_), (std::vector<float>{0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
    // A null target counts as success, unlike the unusable tensors of the next test.
    EXPECT_EQ(orvel::fill_keypad_mask(nullptr, lengths, 5, 3), ORVEL_STATUS_OK);
}

// ggml asserts on each of these; the helpers refuse them instead.
TEST_F(MaskTensor, UnsafeTargetsRefused) {
    const std::vector<int32_t> lengths = {1, 2, 3};
    struct Case { const char* what; ggml_tensor* t; std::vector<int32_t> lengths; int32_t T, B; };
    // The small tensor has 10 elements where 5 x 3 needs 15; the F16 one has the right shape but
    // the wrong element type.
    const Case cases[] = {
        {"tensor smaller than batch x T", small_, lengths, 5, 3},
        {"F16 tensor", f16_, lengths, 5, 3},
        {"tensor without a buffer", unallocated_, lengths, 5, 3},
        {"fewer lengths than the batch", f32_, {1, 2}, 5, 3},
        {"negative T", f32_, lengths, -5, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::fill_keypad_mask(c.t, c.lengths, c.T, c.B), ORVEL_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(orvel::fill_valid_frame_mask(c.t, c.lengths, c.T, c.B), ORVEL_STATUS_INVALID_ARGUMENT)
            << c.what;
    }
}

struct AbortAt {
    int polls = 0;
    int raise_at = -1; // poll index at which the callback says stop
};

bool abort_cb(void* user) {
    auto* a = static_cast<AbortAt*>(user);
    // Compares the count before raising it, so exactly one poll says stop and later ones would say
    // go on; the default -1 never matches.
    return a->polls++ == a->raise_at;
}

TEST(DecodeBatchSlices, ResultsPerUtterance) {
    struct Case { const char* what; int32_t n; int raise_at; orvel_status want; size_t results; };
    // An abort at poll 2 leaves two results, which holds when the loop polls once before each
    // utterance.
    const Case cases[] = {
        {"all four", 4, -1, ORVEL_STATUS_OK, 4},
        {"abort before utterance 2", 4, 2, ORVEL_STATUS_ABORTED, 2},
        {"abort before the first", 4, 0, ORVEL_STATUS_ABORTED, 0},
        {"nothing to decode", 0, -1, ORVEL_STATUS_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_session s;
        // The callback never changes this time, so every result is expected to carry 77; the stale
        // text and token must be gone before the first slice.
        s.decode_us = 77;
        s.text = "stale";
        s.tokens.push_back({});
        AbortAt abort;
        abort.raise_at = c.raise_at;
        s.abort_callback = abort_cb;
        s.abort_user_data = &abort;
        std::vector<float> data(4 * 3);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
        std::vector<int32_t> seen;
        const orvel_status st = orvel::decode_batch_slices(&s, c.n, data.data(), 3, 1000, 401,
                                                           [&](int32_t i, const float* slice) {
            // From the second slice on, this also shows that the text set by the previous call was
            // cleared.
            EXPECT_TRUE(s.text.empty());
            EXPECT_TRUE(s.tokens.empty());
            // Slices are 3 floats apart, so slice 2 starts at value 6.
            EXPECT_EQ(slice[0], static_cast<float>(3 * i));
            seen.push_back(i);
            s.text = "utt" + std::to_string(i);
            s.has_result = true;
            return i == 1 ? ORVEL_STATUS_GGUF_LOAD_ERROR : ORVEL_STATUS_OK;
        });
        EXPECT_EQ(st, c.want);
        EXPECT_EQ(s.aborted, c.want == ORVEL_STATUS_ABORTED);
        ASSERT_EQ(s.batch_results.size(), c.results);
        for (size_t i = 0; i < c.results; ++i) {
            const auto& r = s.batch_results[i];
            EXPECT_EQ(r.text, "utt" + std::to_string(i));
            // A failing utterance keeps its status and does not stop the loop.
            EXPECT_EQ(r.status, i == 1 ? ORVEL_STATUS_GGUF_LOAD_ERROR : ORVEL_STATUS_OK);
            // The batch totals are shared out by integer division: 401 over 4 utterances gives 100
            // each. With n = 0 this loop has no rounds, so nothing divides by zero.
            EXPECT_EQ(r.encode_us, 1000 / c.n);
            EXPECT_EQ(r.mel_us, 401 / c.n);
            EXPECT_EQ(r.decode_us, 77);
        }
        // The callback must not have run for the utterance at which the abort came.
        EXPECT_EQ(seen.size(), c.results);
    }
}

} // namespace
