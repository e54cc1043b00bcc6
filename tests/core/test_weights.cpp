/*
 * Checks how model weights get from a GGUF file into ggml tensors, and how the environment
 * switches are read. The file-based tests write a fixture into a temporary directory, reopen it as
 * metadata plus allocated tensors, stream the bytes in, and compare the tensor contents or the
 * exact log text. Lookup tests need no file: they build small unallocated contexts and pass them
 * to the tensor finder. The backend plan made during set-up supplies the buffers, so tensors and
 * buffers have to be released before the plan goes. Environment tests change process-wide
 * variables and unset them again before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/env.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;
namespace lc = orvel::load_common;

// A model file opened the way families open it: metadata plus a context of
// every tensor, allocated in one CPU buffer.
struct Opened {
    // All three handles start null and are filled in order by open(), so the destructor can
    // release whatever subset exists. That matters because a failed ASSERT returns from the test
    // body at once, and cleanup then depends on this object's scope.
    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    // The buffer goes first because the context's tensors point into it, and ggml_free releases
    // the tensor descriptions without freeing a backend buffer.
    ~Opened() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        if (ctx != nullptr) ggml_free(ctx);
        if (gguf != nullptr) gguf_free(gguf);
    }
    // Returns false when the file does not parse or the tensors cannot be allocated; whatever was
    // created before that stays in the members for the destructor. Use an object for one file,
    // since a second call would overwrite the handles. Success means the tensors have storage, not
    // contents: those arrive with stream_tensor_data.
    bool open(const std::filesystem::path& p, ggml_backend_t backend) {
        // The first field is no_alloc: gguf creates tensor descriptions in ctx without reading
        // their data. This is also why a file with missing tensor data can still be opened here.
        gguf_init_params ip{true, &ctx};
        gguf = gguf_init_from_file(p.c_str(), ip);
        if (gguf == nullptr) return false;
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        return buf != nullptr;
    }
};

// Five tensors with differing element types and sizes that leave gaps under alignment: a.f32 is 7
// x 3 x 4 = 84 bytes, d.bf16 is 9 x 2 = 18 and e.last is 33 x 4 = 132. A reader that ignored the
// padding between tensors would deliver shifted bytes. The order matters too, because the
// truncation test cuts at named tensors and expects the earlier ones to fit.
FixtureSpec weights_fixture() {
    FixtureSpec f("parakeet");
    f.add_tensor("a.f32", {7, 3})
        .add_tensor("b.f16", {16, 5}, GGML_TYPE_F16)
        .add_tensor("c.q8", {64, 2}, GGML_TYPE_Q8_0)
        .add_tensor("d.bf16", {9}, GGML_TYPE_BF16)
        .add_tensor("e.last", {33});
    return f;
}

class Weights : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use plan_.primary
    // without checking it. The capture ends with this function, which keeps start-up messages out
    // of the logs that tests count.
    void SetUp() override {
        LogCapture quiet;
        ASSERT_EQ(lc::init_backends(ORVEL_BACKEND_CPU, 0, "t", plan_), ORVEL_STATUS_OK);
    }
    // Outlives the locals of a test body, among them the Opened objects whose buffers were
    // allocated on its primary backend.
    orvel::BackendPlan plan_;
    TempDir dir_;
};

TEST_F(Weights, StreamedBytesEqualTheFixture) {
    const FixtureSpec f = weights_fixture();
    ASSERT_TRUE(f.write(dir_ / "m.gguf"));
    Opened o;
    ASSERT_TRUE(o.open(dir_ / "m.gguf", plan_.primary));
    LogCapture log;
    ASSERT_EQ(lc::stream_tensor_data((dir_ / "m.gguf").c_str(), o.gguf, o.ctx, "t"), ORVEL_STATUS_OK) << log.joined();
    // Success has to be silent, so a warning on a good file fails the test as well.
    EXPECT_TRUE(log.messages().empty());
    for (const auto& spec : f.tensors()) {
        ggml_tensor* t = ggml_get_tensor(o.ctx, spec.name.c_str());
        ASSERT_NE(t, nullptr);
        // Compares raw storage rather than decoded values: the Q8_0, F16 and BF16 tensors must
        // arrive with the very bytes the fixture wrote. ggml_nbytes gives the size for the
        // tensor's own type, which for a block-quantized type is not elements times a fixed width.
        std::vector<uint8_t> got(ggml_nbytes(t));
        ggml_backend_tensor_get(t, got.data(), 0, got.size());
        EXPECT_EQ(got, spec.raw) << spec.name;
    }
}

// A file cut short, at several places: the tensor that no longer fits is
// refused with the short-read message, never read past the end.
TEST_F(Weights, TruncatedFileIsRefused) {
    const FixtureSpec f = weights_fixture();
    ASSERT_TRUE(f.write(dir_ / "full.gguf"));
    const std::string bytes = orvel::test::read_file(dir_ / "full.gguf");
    // Metadata alone, with no ggml context requested; it is needed just to work out where each
    // tensor's data ends in the complete file.
    gguf_context* meta = gguf_init_from_file((dir_ / "full.gguf").c_str(), {true, nullptr});
    ASSERT_NE(meta, nullptr);
    // The tensor offset counts from the start of the data section, so the section's own offset
    // must be added to get a position in the file. The lambda expects a name that exists, since
    // the index from gguf_find_tensor is used unchecked.
    auto data_end = [&](const char* name) {
        const int64_t i = gguf_find_tensor(meta, name);
        return gguf_get_data_offset(meta) + gguf_get_tensor_offset(meta, i) + gguf_get_tensor_size(meta, i);
    };
    // The file ends this many bytes short of the end of the named tensor's data.
    const struct {
        // Each row names the first tensor that no longer fits. One missing byte is the smallest
        // cut; 128 off e.last leaves 4 of its 132 bytes; 84 off a.f32 removes all of its data, so
        // the file ends exactly where that tensor would begin.
        const char* tensor;
        size_t short_by;
    } cases[] = {{"e.last", 1}, {"e.last", 128}, {"d.bf16", 1}, {"a.f32", 84}};
    // The file may carry padding after the last tensor, hence a bound and not an equality. Cuts
    // are measured from the end of the data for the same reason: dropping one byte from the end of
    // the file might remove padding and leave the tensor whole.
    const size_t end_last = data_end("e.last");
    ASSERT_LE(end_last, bytes.size());
    for (const auto& c : cases) {
        // The kept length also goes into the file name, which gives each cut its own file.
        const size_t keep = data_end(c.tensor) - c.short_by;
        const auto path = dir_ / ("cut" + std::to_string(keep) + ".gguf");
        ASSERT_TRUE(orvel::test::write_file(path, bytes.substr(0, keep)));
        Opened o;
        ASSERT_TRUE(o.open(path, plan_.primary)) << "the metadata alone still reads";
        LogCapture log;
        EXPECT_EQ(lc::stream_tensor_data(path.c_str(), o.gguf, o.ctx, "t"), ORVEL_STATUS_GGUF_LOAD_ERROR) << c.tensor;
        ggml_tensor* t = ggml_get_tensor(o.ctx, c.tensor);
        const std::string want =
            "t: short read for tensor \"" + std::string(c.tensor) + "\" (" + std::to_string(ggml_nbytes(t)) + " bytes)";
        // Exactly one message proves that streaming stops at the first tensor that fails. With the
        // cut in d.bf16, e.last is gone as well, yet it must not be reported.
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(log.messages()[0].second, want);
    }
    gguf_free(meta);
}

TEST_F(Weights, StreamRefusals) {
    const FixtureSpec f = weights_fixture();
    ASSERT_TRUE(f.write(dir_ / "m.gguf"));
    Opened o;
    ASSERT_TRUE(o.open(dir_ / "m.gguf", plan_.primary));
    {
        LogCapture log;
        // The metadata and tensors are valid and come from m.gguf; only the path is wrong, so the
        // failure has to come from opening the file a second time for its data.
        EXPECT_EQ(lc::stream_tensor_data((dir_ / "gone.gguf").c_str(), o.gguf, o.ctx, "t"),
                  ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("t: failed to reopen " + (dir_ / "gone.gguf").string() + " for tensor data"));
    }
    // A context holding a tensor the file does not have, and one never allocated.
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    // With no_alloc set, the context needs room for tensor descriptions alone. The same parameters
    // serve again below for the second context.
    ggml_context* extra = ggml_init(ip);
    ggml_set_name(ggml_new_tensor_1d(extra, GGML_TYPE_F32, 4), "absent");
    // Allocated on purpose: with a buffer in place, the missing name is the one thing left to
    // object to.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(extra, plan_.primary);
    {
        LogCapture log;
        EXPECT_EQ(lc::stream_tensor_data((dir_ / "m.gguf").c_str(), o.gguf, extra, "t"), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("t: tensor \"absent\" not in gguf data")) << log.joined();
    }
    // Frees the buffer before the context that describes its tensors, as Opened does.
    ggml_backend_buffer_free(buf);
    ggml_free(extra);
    extra = ggml_init(ip);
    // The opposite case: name, type and the 33 elements agree with the file, but no buffer is ever
    // allocated, so there is nowhere to put the data.
    ggml_set_name(ggml_new_tensor_1d(extra, GGML_TYPE_F32, 33), "e.last");
    {
        LogCapture log;
        EXPECT_EQ(lc::stream_tensor_data((dir_ / "m.gguf").c_str(), o.gguf, extra, "t"), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("t: tensor \"e.last\" has no backend buffer")) << log.joined();
    }
    ggml_free(extra);
}

// Runs the lookup against a table of accepted and rejected requests and compares whole messages,
// so a change of wording or of the order of the checks shows up here.
TEST(FindTensor, MessageTable) {
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 640), "w");
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 640, 2), "w2");
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3), "h");
    // Enough type names to overflow the 192-byte list.
    std::vector<ggml_type> many;
    // Numbers without a type name are skipped. F32 is left out because it is the type of "w": with
    // it in the list the lookup would succeed and no type list would be printed.
    for (int i = 0; i < 40; ++i) {
        if (ggml_type_name(static_cast<ggml_type>(i)) != nullptr && i != GGML_TYPE_F32) many.push_back(static_cast<ggml_type>(i));
    }
    struct Case {
        const char* name;
        // Any listed type is accepted, so {F16, F32} finds the F32 tensor. An empty list accepts
        // nothing and is printed as {}.
        std::vector<ggml_type> types;
        // One to four extents, with those left out taken as 1. So {640} and {640, 1, 1, 1} both
        // match "w", while {640} against the 640 x 2 tensor "w2" fails on ne[1]=2. Zero or five
        // extents are refused before any shape is compared.
        std::vector<int64_t> ne;
        const char* msg; // null: found
    };
    const Case cases[] = {
        {"w", {GGML_TYPE_F32}, {640}, nullptr},
        {"w", {GGML_TYPE_F16, GGML_TYPE_F32}, {640, 1, 1, 1}, nullptr},
        {"h", {GGML_TYPE_F16}, {4, 3}, nullptr},
        {"nope", {GGML_TYPE_F32}, {640}, "t: missing tensor \"nope\""},
        {"w", {GGML_TYPE_F16, GGML_TYPE_Q8_0}, {640}, "t: tensor \"w\" type mismatch: expected one of {f16,q8_0}, got f32"},
        {"w", {}, {640}, "t: tensor \"w\" type mismatch: expected one of {}, got f32"},
        {"w", {GGML_TYPE_F32}, {}, "t: bad expected_ne size 0 for \"w\""},
        {"w", {GGML_TYPE_F32}, {640, 1, 1, 1, 1}, "t: bad expected_ne size 5 for \"w\""},
        {"w", {GGML_TYPE_F32}, {64}, "t: tensor \"w\" shape mismatch: expected ne[0]=64, got 640"},
        {"h", {GGML_TYPE_F16}, {4, 2}, "t: tensor \"h\" shape mismatch: expected ne[1]=2, got 3"},
        {"w2", {GGML_TYPE_F32}, {640}, "t: tensor \"w2\" has unexpected non-1 ne[1]=2 (rank too high)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ggml_tensor* t = orvel::weights::find_tensor(ctx, c.name, c.types, c.ne, "t");
        if (c.msg == nullptr) {
            // A find must return the context's own tensor, not a copy, and log nothing.
            EXPECT_EQ(t, ggml_get_tensor(ctx, c.name)) << c.name;
            EXPECT_TRUE(log.messages().empty()) << log.joined();
        } else {
            EXPECT_EQ(t, nullptr) << c.msg;
            ASSERT_EQ(log.messages().size(), 1u) << c.msg;
            EXPECT_EQ(log.messages()[0].second, c.msg);
            EXPECT_EQ(log.messages()[0].first, ORVEL_LOG_LEVEL_ERROR);
        }
    }
    LogCapture log;
    EXPECT_EQ(orvel::weights::find_tensor(ctx, "w", many, {640}, "t"), nullptr);
    ASSERT_EQ(log.messages().size(), 1u);
    const std::string& m = log.messages()[0].second;
    // Cuts out the text between the braces; its length is what the buffer limit applies to.
    const size_t open = m.find('{'), close = m.find('}');
    ASSERT_NE(close, std::string::npos);
    const std::string list = m.substr(open + 1, close - open - 1);
    // Below 192 leaves room for the terminating null. The lower bound of 150 makes sure the list
    // was really filled near its limit; a list dropped on overflow would pass the upper bound
    // alone.
    EXPECT_LT(list.size(), 192u);
    EXPECT_GT(list.size(), 150u);
    EXPECT_NE(list.back(), ',') << "the list stops at a whole name";
    ggml_free(ctx);
}

// The finder five families load through: formatted names, the first failure
// ending the lookups (one message, later handles untouched), and the
// existence check of a counted list's last entry.
TEST(FindTensor, FinderStopsAtFirstFailure) {
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8), "blk.3.w");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8), "top");
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    // A non-null value to preload into handles. An untouched handle still holds it afterwards,
    // while a failed lookup leaves null, so the two outcomes can be told apart.
    ggml_tensor* sentinel = ggml_get_tensor(ctx, "top");
    {
        LogCapture log;
        orvel::weights::Finder f(ctx, "fam");
        ggml_tensor *a = nullptr, *b = nullptr;
        // get() stores through its first argument, formats the name from the trailing arguments
        // and returns something chainable, so a family can test a whole run of lookups once at the
        // end.
        EXPECT_TRUE(f.get(a, f32, {8}, "blk.%d.w", 3).get(b, f32, {8}, "top").ok());
        EXPECT_EQ(a, ggml_get_tensor(ctx, "blk.3.w"));
        EXPECT_EQ(b, sentinel);
        EXPECT_TRUE(f.exists("blk.%d.w", 3));
        EXPECT_TRUE(log.messages().empty()) << log.joined();
    }
    {
        LogCapture log;
        orvel::weights::Finder f(ctx, "fam");
        ggml_tensor *a = nullptr, *b = sentinel, *c = sentinel;
        // The middle lookup asks for 9 elements where the tensor has 8. It nulls b, and the third
        // lookup, which would succeed by itself, must leave c alone.
        EXPECT_FALSE(f.get(a, f32, {8}, "top").get(b, f32, {9}, "blk.%d.w", 3).get(c, f32, {8}, "blk.3.w"));
        // A separate call after the chain fails too, although its request is valid: the failure is
        // kept in the Finder, not in the chained expression.
        EXPECT_FALSE(f.get(c, f32, {8}, "blk.%d.w", 3));
        EXPECT_EQ(a, sentinel);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(c, sentinel) << "a lookup after the failure must not run";
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(log.messages()[0].second, "fam: tensor \"blk.3.w\" shape mismatch: expected ne[0]=9, got 8");
        log.clear();
        // exists() still does its own check after an earlier failure: it looks up the name and
        // logs that it is missing. Clearing the log first lets the count of one refer to this
        // call.
        EXPECT_FALSE(f.exists("blk.%d.w", 4));
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].second, "fam: missing tensor \"blk.4.w\"");
        EXPECT_EQ(log.messages()[0].first, ORVEL_LOG_LEVEL_ERROR);
    }
    ggml_free(ctx);
}

TEST_F(Weights, ReadF32TableOutcomes) {
    FixtureSpec f("x");
    f.add_tensor("win", {400}).add_tensor("fb", {257, 4}).add_tensor("half", {8}, GGML_TYPE_F16).add_tensor("big", {1 << 16});
    ASSERT_TRUE(f.write(dir_ / "m.gguf"));
    const std::string bytes = orvel::test::read_file(dir_ / "m.gguf");
    // Cut inside "big", the last tensor: its claim of 256 KiB is not backed by the file.
    ASSERT_TRUE(orvel::test::write_file(dir_ / "cut.gguf", bytes.substr(0, bytes.size() - 200000)));
    // Both files parse because gguf is told not to load tensor data; the missing bytes in the cut
    // file are noticed at the read.
    gguf_context* g = gguf_init_from_file((dir_ / "m.gguf").c_str(), {true, nullptr});
    gguf_context* gc = gguf_init_from_file((dir_ / "cut.gguf").c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    ASSERT_NE(gc, nullptr);
    const std::string path = (dir_ / "m.gguf").string(), cut = (dir_ / "cut.gguf").string();
    struct Case {
        gguf_context* g;
        // A pointer, so that a row can stand for a null path.
        const std::string* path;
        const char* name;
        // Zero skips the count check, which is why the 257 x 4 tensor "fb" reads with 0; a
        // non-zero value must equal the element count, so 401 against 400 gives outcome 3.
        size_t expected;
        // Outcome codes: 0 read, 1 absent, 2 wrong type, 3 wrong size, 4 file could not be opened
        // or was too short. Absence is the one failure without a message, which lets a caller
        // treat a tensor as optional. For the short read, "big" claims 65536 x 4 = 262144 bytes
        // and the cut leaves 262144 - 200000 = 62144. "win" lies before the cut and still reads
        // from the same file.
        uint32_t want;
        std::string msg;
    };
    const Case cases[] = {
        {g, &path, "win", 400, 0, ""},
        {g, &path, "fb", 0, 0, ""},
        {g, &path, "nothere", 0, 1, ""},
        {g, &path, "half", 0, 2, "t: tensor \"half\" has type 1, expected F32 (0)"},
        {g, &path, "win", 401, 3, "t: tensor \"win\" has 400 elements, expected 401"},
        {g, nullptr, "win", 400, 4, "t: failed to open (null) for tensor \"win\""},
        {gc, &cut, "big", 0, 4, "t: short read for tensor \"big\" (got 62144 of 262144 bytes)"},
        {gc, &cut, "win", 0, 0, ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Starts with stale values: a success must replace them rather than append, and a failure
        // must leave the vector empty.
        std::vector<float> out = {1.0f, 2.0f};
        EXPECT_EQ(lc::read_f32_tensor_checked(c.g, c.path ? c.path->c_str() : nullptr, c.name, c.expected, "t", out),
                  c.want)
            << c.name;
        if (c.msg.empty()) {
            EXPECT_TRUE(log.messages().empty()) << log.joined();
        } else {
            ASSERT_EQ(log.messages().size(), 1u) << c.name;
            EXPECT_EQ(log.messages()[0].second, c.msg);
        }
        if (c.want == 0) {
            EXPECT_EQ(out, f.tensor(c.name).values) << c.name;
        } else {
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
    gguf_free(g);
    gguf_free(gc);
}

TEST_F(Weights, ReadF32ZeroByteTensor) {
    // Written with ggml directly: the fixture writer cannot describe an empty tensor.
    gguf_context* w = gguf_init_empty();
    gguf_set_val_str(w, "general.architecture", "x");
    ggml_init_params ip{ggml_tensor_overhead() * 2 + 64, nullptr, false};
    ggml_context* tctx = ggml_init(ip);
    ggml_tensor* e = ggml_new_tensor_1d(tctx, GGML_TYPE_F32, 0);
    ggml_set_name(e, "empty");
    gguf_add_tensor(w, e);
    // Metadata only: an empty tensor has no data to write.
    ASSERT_TRUE(gguf_write_to_file(w, (dir_ / "z.gguf").c_str(), true));
    gguf_free(w);
    ggml_free(tctx);
    gguf_context* g = gguf_init_from_file((dir_ / "z.gguf").c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    LogCapture log;
    std::vector<float> out;
    // Expecting 0 elements switches the count check off, so it cannot be the one that fires. An
    // empty tensor is still refused, with the same outcome 3 as a wrong count, instead of passing
    // as a successful read of nothing.
    EXPECT_EQ(lc::read_f32_tensor_checked(g, (dir_ / "z.gguf").c_str(), "empty", 0, "t", out), 3u);
    EXPECT_TRUE(log.contains("t: tensor \"empty\" has 0 bytes (not a multiple of 4)")) << log.joined();
    gguf_free(g);
}

// F16 sources become F32 copies equal to numpy's float16 round trip of the
// original values; a quantized source is left alone.
TEST_F(Weights, PromotionMatchesNumpy) {
    std::vector<float> src(96 * 3);
    // Spreads the values over about -1.88 to 2.02 in steps that F16 mostly cannot hold exactly, so
    // rounding is exercised. The first three are then replaced by extremes: 65504 is the largest
    // finite F16 value, and -3.0e-5 is below 2^-14 (about 6.1e-5) in size, so it is subnormal as
    // well, with a sign.
    for (size_t i = 0; i < src.size(); ++i) src[i] = (static_cast<float>(i) - 140.0f) * 0.0137f + 1e-5f * i;
    src[0] = 65504.0f;
    src[1] = 1e-7f; // subnormal in F16
    src[2] = -3.0e-5f;
    FixtureSpec f("x");
    f.add_tensor_data("pw1", {96, 3}, src, GGML_TYPE_F16).add_tensor("q", {64, 2}, GGML_TYPE_Q8_0);
    ASSERT_TRUE(f.write(dir_ / "m.gguf"));
    Opened o;
    ASSERT_TRUE(o.open(dir_ / "m.gguf", plan_.primary));
    ASSERT_EQ(lc::stream_tensor_data((dir_ / "m.gguf").c_str(), o.gguf, o.ctx, "t"), ORVEL_STATUS_OK);

    ggml_tensor* pw = ggml_get_tensor(o.ctx, "pw1");
    ggml_tensor* q = ggml_get_tensor(o.ctx, "q");
    // The handles stand for the pointers a model keeps to its weights. Promotion receives the
    // address of each one together with its source tensor and may redirect it.
    ggml_tensor* pw_handle = pw;
    ggml_tensor* q_handle = q;
    ggml_context* pctx = nullptr;
    ggml_backend_buffer_t pbuf = nullptr;
    LogCapture log;
    ASSERT_EQ(lc::promote_conv_pw_f16_to_f32_on_cpu(plan_, {{&pw_handle, pw}, {&q_handle, q}}, "t", &pctx, &pbuf),
              ORVEL_STATUS_OK);
    // Two tensors were passed and the message counts one: the Q8_0 tensor is not included.
    EXPECT_TRUE(log.contains("t: promoted 1 conv pointwise weights from F16 → F32 for CPU backend")) << log.joined();
    ASSERT_NE(pctx, nullptr);
    ASSERT_NE(pbuf, nullptr);
    EXPECT_EQ(q_handle, q);
    ASSERT_NE(pw_handle, pw);
    EXPECT_EQ(pw_handle->type, GGML_TYPE_F32);
    EXPECT_EQ(pw_handle->ne[0], 96);
    EXPECT_EQ(pw_handle->ne[1], 3);
    EXPECT_STREQ(ggml_get_name(pw_handle), "pw1");
    std::vector<float> got(src.size());
    ggml_backend_tensor_get(pw_handle, got.data(), 0, got.size() * sizeof(float));
    // The shape is reversed because ggml lists the fastest-varying extent first and numpy's
    // default order puts it last; the bytes in memory are the same for {96, 3} and {3, 96}.
    ASSERT_TRUE(orvel::test::write_npy(dir_ / "src.npy", src.data(), {3, 96}));
    ASSERT_TRUE(orvel::test::write_npy(dir_ / "got.npy", got.data(), {3, 96}));
    std::string out;
    EXPECT_EQ(orvel::test::run_python("core/check_promotion.py", {(dir_ / "src.npy").string(), (dir_ / "got.npy").string()}, &out), 0)
        << out;
    // The promoted copies live in a context and buffer handed over to the caller, which frees
    // them, buffer first.
    ggml_backend_buffer_free(pbuf);
    ggml_free(pctx);
}

TEST_F(Weights, PromotionNoOps) {
    FixtureSpec f("x");
    f.add_tensor("pw", {8, 2}, GGML_TYPE_F16);
    ASSERT_TRUE(f.write(dir_ / "m.gguf"));
    Opened o;
    ASSERT_TRUE(o.open(dir_ / "m.gguf", plan_.primary));
    ggml_tensor* pw = ggml_get_tensor(o.ctx, "pw");
    ggml_tensor* handle = pw;
    // A non-null pointer that is never dereferenced. It makes the reset visible: the call with an
    // empty list must set it to null even though there is nothing to promote.
    ggml_context* pctx = reinterpret_cast<ggml_context*>(&handle);
    ggml_backend_buffer_t pbuf = nullptr;
    LogCapture log;
    EXPECT_EQ(lc::promote_conv_pw_f16_to_f32_on_cpu(plan_, {}, "t", &pctx, &pbuf), ORVEL_STATUS_OK);
    EXPECT_EQ(pctx, nullptr);
    orvel::BackendPlan metal;
    metal.primary = plan_.primary; // borrowed: released below, never freed twice
    // Only the kind says Metal, as the backend underneath is the CPU one. The F16 tensor would
    // qualify for promotion on a CPU plan, so the unchanged handle shows that the decision rests
    // on the kind.
    metal.kind = orvel::BackendKind::Metal;
    EXPECT_EQ(lc::promote_conv_pw_f16_to_f32_on_cpu(metal, {{&handle, pw}}, "t", &pctx, &pbuf), ORVEL_STATUS_OK);
    EXPECT_EQ(pctx, nullptr);
    EXPECT_EQ(pbuf, nullptr);
    EXPECT_EQ(handle, pw);
    EXPECT_TRUE(log.messages().empty());
    // Has to be reached, or metal would still hold plan_'s backend when it is destroyed. The
    // checks above are therefore EXPECT, which carries on after a failure, and not ASSERT, which
    // would return early.
    metal.primary = nullptr;
}

// A switch counts as on when its text is non-empty and does not begin with '0'. Hence "0x1" is
// off, while "false" and " 0" are on, the latter because its first character is a space. The
// string reader treats an empty variable like an unset one and returns null for both, and for a
// null name.
TEST(EnvSwitches, FlagStrAndFlash) {
    const char* var = "ORVEL_TEST_FLAG_SWITCH";
    const struct {
        const char* value;
        bool flag;
    } cases[] = {{"", false},  {"0", false},    {"00", false},   {"0x1", false}, {"1", true},
                 {"true", true}, {"false", true}, {" 0", true}, {"yes", true}};
    for (const auto& c : cases) {
        setenv(var, c.value, 1);
        EXPECT_EQ(orvel::env::flag(var), c.flag) << '"' << c.value << '"';
        if (*c.value == '\0') {
            EXPECT_EQ(orvel::env::str(var), nullptr);
        } else {
            EXPECT_STREQ(orvel::env::str(var), c.value);
        }
    }
    unsetenv(var);
    EXPECT_FALSE(orvel::env::flag(var));
    EXPECT_EQ(orvel::env::str(var), nullptr);
    EXPECT_EQ(orvel::env::str(nullptr), nullptr);

    struct Flash {
        const char* no;
        const char* force;
        // start is the first flag's initial value. want is compared only in rows where at least
        // one variable takes effect; the other rows are checked against start.
        bool start, want;
    };
    const Flash flash[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, true, false},
        {nullptr, "1", false, true},    {"1", "1", false, true},          {"1", "1", true, true},
        {"0", "0", true, true},
    };
    for (const Flash& c : flash) {
        // Sets or removes both variables for each row, so that neither the previous row nor the
        // surrounding environment leaks in.
        if (c.no) setenv("ORVEL_NO_FLASH", c.no, 1); else unsetenv("ORVEL_NO_FLASH");
        if (c.force) setenv("ORVEL_FORCE_FLASH", c.force, 1); else unsetenv("ORVEL_FORCE_FLASH");
        // The two flags begin with opposite values. An override has to bring both to the same
        // value, while "leave alone" has to keep them different; equal starting values could hide
        // a flag that was missed.
        bool a = c.start, b = !c.start;
        orvel::flash::apply_env_overrides(a, b);
        if (c.no == nullptr && c.force == nullptr) {
            EXPECT_EQ(a, c.start);
            EXPECT_EQ(b, !c.start) << "with neither set each flag keeps its own value";
        } else if (c.no != nullptr && c.no[0] == '0' && c.force != nullptr && c.force[0] == '0') {
            EXPECT_EQ(a, c.start);
            EXPECT_EQ(b, !c.start);
        } else {
            // Forcing wins when both switches are on: {"1", "1"} ends with both flags true from
            // either starting value.
            EXPECT_EQ(a, c.want);
            EXPECT_EQ(b, c.want);
        }
    }
    unsetenv("ORVEL_NO_FLASH");
    unsetenv("ORVEL_FORCE_FLASH");
}

} // namespace
