// Tensor dumps. ORVEL_DUMP_DIR is read once per process, so this executable
// sets it before the first init; the switched-off case runs in another one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/test_util.h"

namespace {

namespace dbg = orvel::debug;
namespace fs = std::filesystem;

// The tests of the suite share one dump directory, because the process accepts only the first one
// it reads.
class Dumps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new orvel::test::TempDir;
        // Must come before the first dbg::init, which fixes the directory for the rest of the
        // process.
        setenv("ORVEL_DUMP_DIR", dir_->path().c_str(), 1);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(dbg::init());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "orvel-debug: dumping tensors to " + dir_->path().string() + "\n");
        // Read once: a later change of the variable is not seen.
        setenv("ORVEL_DUMP_DIR", "/nonexistent", 1);
        EXPECT_TRUE(dbg::init());
        EXPECT_STREQ(dbg::dump_dir(), dir_->path().c_str());
    }
    static void TearDownTestSuite() {
        // Held by pointer so that the directory's lifetime ends here, not during static
        // destruction.
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path path(const std::string& file) { return dir_->path() / file; }
    static orvel::test::TempDir* dir_;
};
orvel::test::TempDir* Dumps::dir_ = nullptr;

// Returns everything fn writes to stderr. Googletest allows one stderr capture at a time, so fn
// must not start another.
std::string capture_warning(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(Dumps, GraphTensorsHostArraysAndPrefixes) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Room for the metadata of four tensors. no_alloc leaves the data out, so it comes from a
    // backend buffer, or from nowhere if none is allocated.
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // 64000 floats, which makes the dump file checked below 256000 bytes long.
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 640, 100);
    ggml_tensor* b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 1, 3, 1);
    ggml_tensor* c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_context* bare = ggml_init(ip); // never allocated
    // Has a type and a shape but no buffer, for the refusal of "u" below.
    ggml_tensor* unallocated = ggml_new_tensor_1d(bare, GGML_TYPE_F32, 4);
    std::vector<float> av(640 * 100);
    for (size_t i = 0; i < av.size(); ++i) av[i] = std::sin(0.01f * static_cast<float>(i)) * 3.0f + 0.25f;
    ggml_backend_tensor_set(a, av.data(), 0, av.size() * sizeof(float));
    std::vector<float> bv = {1e-5f, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -0.5f};
    ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
    const float one = 0.5f;
    ggml_backend_tensor_set(c, &one, 0, sizeof one);

    dbg::mark_tensor_for_dump(a);
    // ggml's graph allocator does not reuse the memory of an output tensor, so a marked tensor
    // still holds its values after the graph has run.
    EXPECT_TRUE(a->flags & GGML_TENSOR_FLAG_OUTPUT);
    // Two prefixes are pushed, but only the innermost is applied: the file is b.enc.out.f32, not
    // a.b.enc.out.f32.
    dbg::push_name_prefix("a.");
    dbg::push_name_prefix("b.");
    dbg::dump_tensor("enc.out", a, "encoder");
    dbg::pop_name_prefix();
    dbg::pop_name_prefix();
    dbg::pop_name_prefix(); // popping an empty stack is harmless
    dbg::dump_tensor("b5x1x3", b, "");
    dbg::dump_tensor("scalar", c);
    dbg::dump_tensor("odd \"name\" x", c, "stage with \"quotes\" and back\\slash");
    // NaN has no representation in standard JSON, so arrays that contain it, or nothing else, are
    // cases of their own.
    const float host[] = {1.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f};
    const int64_t shape3[] = {3};
    dbg::dump_host_f32("host.nan", host, 3, shape3, 1, "host");
    const float nan2[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
    const int64_t shape12[] = {1, 2};
    dbg::push_name_prefix("p.");
    dbg::dump_host_f32("allnan", nan2, 2, shape12, 2);
    dbg::pop_name_prefix();

    // Another thread has a prefix stack of its own.
    dbg::push_name_prefix("main.");
    // Joined before the pop, so "main." is still on this thread's stack while the other thread
    // dumps. The file must nevertheless be named thread.json, without a prefix.
    std::thread([&] { dbg::dump_host_f32("thread", host, 3, shape3, 1); }).join();
    dbg::pop_name_prefix();

    EXPECT_TRUE(fs::exists(path("b.enc.out.f32")));
    EXPECT_FALSE(fs::exists(path("a.b.enc.out.f32")));
    EXPECT_TRUE(fs::exists(path("thread.json")));
    EXPECT_TRUE(fs::exists(path("p.allnan.json")));
    EXPECT_EQ(fs::file_size(path("b.enc.out.f32")), av.size() * sizeof(float));

    // Refusals: one warning each, nothing written.
    const struct {
        // Stored as a callable so that the dump happens inside capture_warning and not while the
        // table is being built.
        std::function<void()> call;
        std::string warning;
    } refusals[] = {
        {[&] { dbg::dump_tensor("x/y", c); }, "orvel-debug: dump_tensor: rejecting unsafe name \"x/y\"\n"},
        {[&] { dbg::dump_tensor("x\\y", c); }, "orvel-debug: dump_tensor: rejecting unsafe name \"x\\y\"\n"},
        {[&] { dbg::dump_tensor("", c); }, "orvel-debug: dump_tensor: rejecting unsafe name \"\"\n"},
        {[&] { dbg::dump_tensor(nullptr, c); }, "orvel-debug: dump_tensor: rejecting unsafe name \"(null)\"\n"},
        {[&] { dbg::dump_tensor("n", nullptr); }, "orvel-debug: dump_tensor(\"n\"): null tensor\n"},
        {[&] { dbg::dump_tensor("u", unallocated); }, "orvel-debug: dump_tensor(\"u\"): tensor has no buffer\n"},
        {[&] { dbg::dump_host_f32("h", nullptr, 3, shape3, 1); },
         "orvel-debug: dump_host_f32(\"h\"): null data or zero elements\n"},
        {[&] { dbg::dump_host_f32("h", host, 0, shape3, 1); },
         "orvel-debug: dump_host_f32(\"h\"): null data or zero elements\n"},
        {[&] { dbg::dump_host_f32("h/", host, 3, shape3, 1); }, "orvel-debug: dump_host_f32: rejecting unsafe name \"h/\"\n"},
        {[&] { dbg::dump_host_f32("h", host, 3, nullptr, 1); }, "orvel-debug: dump_host_f32(\"h\"): missing shape\n"},
        {[&] {
             // A zero dimension is reported by its position, before the product is compared with
             // the element count.
             const int64_t s[] = {3, 0};
             dbg::dump_host_f32("h", host, 3, s, 2);
         },
         "orvel-debug: dump_host_f32(\"h\"): non-positive shape[1]=0\n"},
        {[&] {
             const int64_t s[] = {2, 2};
             dbg::dump_host_f32("h", host, 3, s, 2);
         },
         "orvel-debug: dump_host_f32(\"h\"): shape product 4 != n_elem 3\n"},
        {[&] {
             // INT64_MAX / 2 times 4 exceeds int64_t. The product stays at INT64_MAX instead of
             // wrapping round to a number that might match n_elem, and the factor 3 leaves it
             // there.
             const int64_t s[] = {INT64_MAX / 2, 4, 3};
             dbg::dump_host_f32("h", host, 3, s, 3);
         },
         "orvel-debug: dump_host_f32(\"h\"): shape product 9223372036854775807 != n_elem 3\n"},
    };
    // Compares the whole of stderr, so a second warning from the same call would fail too.
    for (const auto& r : refusals) EXPECT_EQ(capture_warning(r.call), r.warning);
    // The refused host arrays with a valid name are all called h, so one missing file speaks for
    // them together.
    EXPECT_FALSE(fs::exists(path("h.json")));
    EXPECT_FALSE(fs::exists(path("u.json")));

    ggml_context* ctx16 = ggml_init(ip);
    // Allocated like the fp32 tensors, so its type is the only reason left to refuse it.
    ggml_tensor* h16 = ggml_new_tensor_1d(ctx16, GGML_TYPE_F16, 4);
    ggml_backend_buffer_t buf16 = ggml_backend_alloc_ctx_tensors(ctx16, cpu);
    EXPECT_EQ(capture_warning([&] { dbg::dump_tensor("f16", h16); }),
              "orvel-debug: dump_tensor(\"f16\"): only fp32 supported, got f16\n");

    std::string out;
    // Runs after the last dump because it is handed the whole directory. Its output is shown if it
    // exits with anything but 0.
    EXPECT_EQ(orvel::test::run_python("core/check_dumps.py", {dir_->path().string()}, &out), 0) << out;

    // Buffers are released before the backend they were allocated from; bare has none to release.
    ggml_backend_buffer_free(buf16);
    ggml_free(ctx16);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_free(bare);
    ggml_backend_free(cpu);
}

} // namespace
