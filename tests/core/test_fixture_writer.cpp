// The fixture writer is what every family's tests stand on: check that the
// file it writes holds what was described, and that numpy reads its .npy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::test::FixtureSpec;

TEST(FixtureWriter, TensorsRoundTripThroughGguf) {
    orvel::test::TempDir dir;
    std::vector<float> given(24);
    // Runs from -3 to 20 in whole steps, which float holds exactly, so the values can be compared
    // with ==.
    for (size_t i = 0; i < given.size(); ++i) given[i] = static_cast<float>(i) - 3.0f;
    FixtureSpec f("demo", "v1");
    // One tensor with given data and two with generated data. The Q8_0 row length of 64 is a
    // multiple of that type's block of 32, as ggml requires.
    f.add_tensor_data("given", {4, 3, 2}, given)
        .add_tensor("w.f16", {8, 2}, GGML_TYPE_F16)
        .add_tensor("w.q8", {64, 2}, GGML_TYPE_Q8_0);
    ASSERT_TRUE(f.write(dir / "m.gguf"));

    ggml_context* data = nullptr;
    // With no_alloc false and a context to fill, this loads the tensor data as well as the
    // metadata.
    gguf_context* g = gguf_init_from_file((dir / "m.gguf").c_str(), {false, &data});
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), "demo");
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "stt.variant")), "v1");
    for (const auto& t : f.tensors()) {
        ggml_tensor* got = ggml_get_tensor(data, t.name.c_str());
        ASSERT_NE(got, nullptr) << t.name;
        EXPECT_EQ(got->type, t.type) << t.name;
        for (size_t d = 0; d < t.ne.size(); ++d) EXPECT_EQ(got->ne[d], t.ne[d]) << t.name;
        ASSERT_EQ(ggml_nbytes(got), t.raw.size()) << t.name;
        EXPECT_EQ(std::memcmp(got->data, t.raw.data(), t.raw.size()), 0) << t.name;
        std::vector<float> back(t.values.size());
        if (t.type == GGML_TYPE_F32) std::memcpy(back.data(), got->data, back.size() * 4);
        else ggml_get_type_traits(t.type)->to_float(got->data, back.data(), static_cast<int64_t>(back.size()));
        EXPECT_EQ(back, t.values) << t.name << ": values are what the file dequantises to";
    }
    EXPECT_EQ(f.tensor("given").values, given);
    ggml_free(data);
    gguf_free(g);

    // An empty tensor is a case hostile files present; the writer must produce it.
    FixtureSpec e("demo");
    e.add_tensor("empty", {0, 4}).add_tensor("after", {2});
    ASSERT_TRUE(e.write(dir / "e.gguf"));
    // Metadata is enough here, so no tensor context is requested.
    gguf_context* ge = gguf_init_from_file((dir / "e.gguf").c_str(), {true, nullptr});
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(gguf_get_tensor_size(ge, gguf_find_tensor(ge, "empty")), 0u);
    // Two floats of 4 bytes. The tensor follows an empty one, so it also shows that a size of 0
    // does not upset the entries after it.
    EXPECT_EQ(gguf_get_tensor_size(ge, gguf_find_tensor(ge, "after")), 8u);
    gguf_free(ge);

    // Seeds follow the name, not the order of adding.
    FixtureSpec a, b;
    a.add_tensor("x", {5}).add_tensor("y", {5});
    b.add_tensor("y", {5}).add_tensor("x", {5});
    EXPECT_EQ(a.tensor("x").values, b.tensor("x").values);
    // Same shape but different names, so the generated values must differ.
    EXPECT_NE(a.tensor("x").values, a.tensor("y").values);
}

TEST(FixtureWriter, NpyReadByNumpy) {
    orvel::test::TempDir dir;
    std::vector<float> v(2 * 3 * 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i);
    FixtureSpec f;
    f.add_tensor_data("blk.0.w", {4, 3, 2}, v).add_tensor_data("vec", {5}, {1, 2, 3, 4, 5});
    ASSERT_TRUE(f.write_npy(dir.path()));
    std::string out;
    ASSERT_EQ(orvel::test::run_python("core/check_fixture_npy.py", {dir.path().string()}, &out), 0) << out;

    std::vector<float> back;
    std::vector<int64_t> shape;
    ASSERT_TRUE(orvel::test::read_npy(dir / "blk.0.w.npy", back, shape));
    // ggml lists the fastest-varying dimension first and numpy lists it last, so {4, 3, 2} reads
    // back as 2, 3, 4. The data itself keeps its order.
    EXPECT_EQ(shape, (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(back, v);
}

} // namespace
