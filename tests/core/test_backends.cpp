/*
 * Checks how ggml devices turn into backends: a device is classified by type and registry name, a
 * request and device index fill a BackendPlan, and sessions then make backends of their own from
 * that plan. The tests ask the live ggml registry for device counts and names, so the expected
 * values follow the accel devices of the build, but they presume one CPU device and no GPU. Log
 * text is compared word for word through LogCapture, which makes the messages part of the
 * contract. The last test runs the whole path, from plan to shared weights to two threads
 * computing at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/test_util.h"

namespace {

using orvel::BackendKind;
using orvel::BackendPlan;
using orvel::test::LogCapture;

// The device type is decided before the name: a CPU device registered as "Metal" stays Cpu, and an
// accel one named "CUDA" stays Accel. For the GPU types the registry name picks the kind by a
// case-sensitive prefix, so "Metal3" is Metal while "metal" falls back to Gpu. "Vulk" is too short
// to match, and a null name also gives plain Gpu.
TEST(BackendKinds, ClassifyAndNames) {
    const struct {
        enum ggml_backend_dev_type type;
        const char* reg;
        BackendKind want;
    } cases[] = {
        {GGML_BACKEND_DEVICE_TYPE_CPU, "Metal", BackendKind::Cpu},
        {GGML_BACKEND_DEVICE_TYPE_ACCEL, "CUDA", BackendKind::Accel},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL", BackendKind::Metal},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal3", BackendKind::Metal},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "metal", BackendKind::Gpu},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0", BackendKind::Vulkan},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulk", BackendKind::Gpu},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", BackendKind::Cuda},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "SYCL", BackendKind::Sycl},
        {GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, BackendKind::Gpu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::classify_backend_type(c.type, c.reg), c.want) << c.type << " " << (c.reg ? c.reg : "(null)");
    }
    // The index is the numeric value of the kind, so reordering the enum breaks this table. Value
    // 8 lies past the last kind and, like -1 below, must read "unknown" rather than index out of
    // bounds.
    const char* names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "sycl", "accel", "gpu", "unknown"};
    for (int k = 0; k <= 8; ++k) EXPECT_STREQ(orvel::kind_name(static_cast<BackendKind>(k)), names[k]) << k;
    EXPECT_STREQ(orvel::kind_name(static_cast<BackendKind>(-1)), "unknown");
    EXPECT_EQ(orvel::classify_device(nullptr), BackendKind::Unknown);
}

// Families branch on this kind; a test override must win while set and leave
// the plan's own kind once cleared.
TEST(BackendKinds, FamilyKindOverride) {
    // The override lives outside the plan, which keeps its Cpu kind throughout. It must be cleared
    // at the end, or it would stay in force after this test.
    BackendPlan plan;
    plan.kind = BackendKind::Cpu;
    EXPECT_EQ(orvel::family_backend_kind(plan), BackendKind::Cpu);
    orvel::testing::set_backend_kind_override(BackendKind::Metal);
    EXPECT_EQ(orvel::family_backend_kind(plan), BackendKind::Metal);
    // Unknown is a real override here, not a way to say "none": it still hides the plan's Cpu.
    // Only the clear call below ends the override.
    orvel::testing::set_backend_kind_override(BackendKind::Unknown);
    EXPECT_EQ(orvel::family_backend_kind(plan), BackendKind::Unknown);
    orvel::testing::clear_backend_kind_override();
    EXPECT_EQ(orvel::family_backend_kind(plan), BackendKind::Cpu);
}

// The names of the accel devices the build has (ggml's BLAS backend when it
// was built with one), in index order.
std::vector<std::string> accel_device_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL) names.push_back(ggml_backend_dev_name(dev));
    }
    return names;
}

// On this machine the CPU is the only device besides the accel devices of
// the build.
TEST(InitBackends, CpuOnlyTable) {
    const std::vector<std::string> accel = accel_device_names();
    const size_t n_dev = ggml_backend_dev_count();
    // The cases below index device 1 and the accel names on the strength of this count, so a
    // different device table stops the test here. With one accel device, n_dev is 2 and the range
    // text reads "out of range [0, 2)".
    ASSERT_EQ(n_dev, 1u + accel.size());
    const std::string range = "out of range [0, " + std::to_string(n_dev) + ")";
    // The messages name the CPU first and the accel devices after it, the reverse of the order in
    // plan.backends, where the CPU comes last.
    std::vector<std::string> with_accel = {"t: using cpu backend (with accel)"};
    for (const std::string& a : accel) with_accel.push_back("t: using accel backend: " + a);
    // gpu_device 1 names the CPU when an accel device comes first.
    const std::string dev1 =
        n_dev > 1 ? "t: gpu_device 1 (" + std::string(ggml_backend_dev_name(ggml_backend_dev_get(1))) +
                        ") is not a GPU device"
                  : "t: gpu_device 1 " + range;
    struct Case {
        int32_t request, gpu_device;
        orvel_status want;
        std::vector<std::string> msgs; // every message, in order
        size_t n_backends;
    };
    // The rows also fix the order of the checks. Request 6 with gpu_device 3 reports only the bad
    // request, so the request is checked first. Metal with gpu_device 5 reports the range and not
    // the missing backend, so the index is checked before availability. A CPU request refuses any
    // nonzero index shown here, even 1, which may exist in the table.
    const Case cases[] = {
        // the default leaves the accel devices out
        {ORVEL_BACKEND_AUTO, 0, ORVEL_STATUS_OK, {}, 1},
        {ORVEL_BACKEND_CPU, 0, ORVEL_STATUS_OK, {"t: using cpu backend (strict)"}, 1},
        {ORVEL_BACKEND_CPU_ACCEL, 0, ORVEL_STATUS_OK, with_accel, 1 + accel.size()},
        {ORVEL_BACKEND_METAL, 0, ORVEL_STATUS_BACKEND_ERROR, {"t: metal backend requested but not available"}, 0},
        {ORVEL_BACKEND_VULKAN, 0, ORVEL_STATUS_BACKEND_ERROR, {"t: vulkan backend requested but not available"}, 0},
        {ORVEL_BACKEND_CUDA, 0, ORVEL_STATUS_BACKEND_ERROR, {"t: cuda backend requested but not available"}, 0},
        {6, 0, ORVEL_STATUS_INVALID_ARGUMENT, {"t: invalid orvel_backend_request value 6"}, 0},
        {6, 3, ORVEL_STATUS_INVALID_ARGUMENT, {"t: invalid orvel_backend_request value 6"}, 0},
        {-2, 0, ORVEL_STATUS_INVALID_ARGUMENT, {"t: invalid orvel_backend_request value -2"}, 0},
        {ORVEL_BACKEND_AUTO, -1, ORVEL_STATUS_INVALID_ARGUMENT, {"t: gpu_device must be >= 0 (got -1)"}, 0},
        {ORVEL_BACKEND_CPU, 1, ORVEL_STATUS_INVALID_ARGUMENT, {"t: gpu_device 1 is invalid for a CPU backend request"},
         0},
        {ORVEL_BACKEND_CPU_ACCEL, 7, ORVEL_STATUS_INVALID_ARGUMENT,
         {"t: gpu_device 7 is invalid for a CPU backend request"}, 0},
        {ORVEL_BACKEND_AUTO, 1, ORVEL_STATUS_INVALID_ARGUMENT, {dev1}, 0},
        {ORVEL_BACKEND_METAL, 5, ORVEL_STATUS_INVALID_ARGUMENT, {"t: gpu_device 5 " + range}, 0},
    };
    for (const Case& c : cases) {
        // Each case gets its own capture and plan, so messages and backends of an earlier case
        // can't satisfy a later one.
        LogCapture log;
        BackendPlan plan;
        EXPECT_EQ(orvel::load_common::init_backends(c.request, c.gpu_device, "t", plan), c.want)
            << c.request << "/" << c.gpu_device;
        std::vector<std::string> got;
        for (const auto& m : log.messages()) {
            got.push_back(m.second);
            EXPECT_EQ(m.first, c.want == ORVEL_STATUS_OK ? ORVEL_LOG_LEVEL_INFO : ORVEL_LOG_LEVEL_ERROR) << m.second;
        }
        EXPECT_EQ(got, c.msgs) << c.request << "/" << c.gpu_device;
        // A valid request is recorded even when filling the plan fails, as for Metal here; values
        // outside 0 to 5, such as 6 or -2, leave the field at 0.
        EXPECT_EQ(plan.request, c.request >= 0 && c.request <= 5 ? c.request : 0);
        EXPECT_EQ(plan.backends.size(), c.n_backends);
        if (c.want == ORVEL_STATUS_OK) {
            ASSERT_NE(plan.primary, nullptr);
            EXPECT_EQ(plan.kind, BackendKind::Cpu);
            // The CPU backend is both the primary and the last entry. ggml's scheduler prefers
            // earlier backends and expects the CPU at the end as the fallback, so this order
            // matters to whoever passes the list on.
            EXPECT_EQ(plan.backends.back(), plan.primary);
            EXPECT_EQ(orvel::classify_device(ggml_backend_get_device(plan.primary)), BackendKind::Cpu);
            // the accel backends come first, in device order
            for (size_t i = 0; i + 1 < plan.backends.size(); ++i) {
                ggml_backend_dev_t dev = ggml_backend_get_device(plan.backends[i]);
                EXPECT_EQ(orvel::classify_device(dev), BackendKind::Accel);
                EXPECT_EQ(ggml_backend_dev_name(dev), accel[i]);
            }
        } else {
            EXPECT_EQ(plan.primary, nullptr);
        }
    }
}

// A plan that is filled again frees what it held first (a leak shows under
// the sanitizer build), and release leaves it empty.
TEST(InitBackends, RefillAndRelease) {
    LogCapture log;
    BackendPlan plan;
    ASSERT_EQ(orvel::load_common::init_backends(ORVEL_BACKEND_CPU, 0, "t", plan), ORVEL_STATUS_OK);
    ASSERT_EQ(orvel::load_common::init_backends(ORVEL_BACKEND_AUTO, 0, "t", plan), ORVEL_STATUS_OK);
    EXPECT_EQ(plan.backends.size(), 1u);
    // The move must empty the source, pointer included, so that the two plans don't both free the
    // same backends.
    BackendPlan moved(std::move(plan));
    EXPECT_EQ(plan.backends.size(), 0u);
    EXPECT_EQ(plan.primary, nullptr);
    EXPECT_NE(moved.primary, nullptr);
    moved.release();
    EXPECT_EQ(moved.primary, nullptr);
    EXPECT_EQ(moved.kind, BackendKind::Unknown);
    EXPECT_TRUE(moved.backends.empty());
}

// The caller states the size of its record in struct_size, and the library writes no more than
// that and no more than its own 64-byte layout. This lets callers built against a shorter or
// longer record share one entry point.
TEST(BackendDevices, RecordTruncationAndErrors) {
    const int32_t n_dev = orvel_backend_device_count();
    ASSERT_EQ(n_dev, static_cast<int32_t>(1 + accel_device_names().size()));
    // The CPU need not be device 0, since accel devices may be registered before it. The search
    // ends because a CPU device is registered.
    int32_t cpu = 0;
    while (ggml_backend_dev_type(ggml_backend_dev_get(static_cast<size_t>(cpu))) != GGML_BACKEND_DEVICE_TYPE_CPU) ++cpu;
    // A record larger than the current layout: nothing past byte 64 is touched.
    unsigned char buf[96];
    // The fill pattern makes a stray write visible: a byte that no longer reads 0xAB was touched.
    std::memset(buf, 0xAB, sizeof buf);
    auto* rec = reinterpret_cast<orvel_backend_device*>(buf);
    rec->struct_size = 96;
    ASSERT_EQ(orvel_get_backend_device(cpu, rec), ORVEL_STATUS_OK);
    // The caller's size comes back as given; it isn't replaced by the 64 bytes actually filled.
    EXPECT_EQ(rec->struct_size, 96u);
    EXPECT_STREQ(rec->name, "CPU");
    EXPECT_STREQ(rec->backend, "cpu");
    ASSERT_NE(rec->description, nullptr);
    EXPECT_EQ(rec->type, 0);
    for (size_t i = 64; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAB) << i;

    // An older 40-byte record receives only its own fields.
    std::memset(buf, 0xAB, sizeof buf);
    // The refill above also wiped struct_size, so it has to be set again before the call.
    rec->struct_size = 40;
    ASSERT_EQ(orvel_get_backend_device(cpu, rec), ORVEL_STATUS_OK);
    EXPECT_EQ(rec->struct_size, 40u);
    EXPECT_STREQ(rec->name, "CPU");
    EXPECT_STREQ(rec->backend, "cpu");
    for (size_t i = 40; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAB) << i;

    orvel_backend_device d;
    orvel_backend_device_init(&d);
    EXPECT_EQ(orvel_get_backend_device(0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    // Valid indices run from 0 to n_dev - 1; this call and the next probe the first value outside
    // each end.
    EXPECT_EQ(orvel_get_backend_device(-1, &d), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_get_backend_device(n_dev, &d), ORVEL_STATUS_INVALID_ARGUMENT);
    // The smallest accepted record is 32 bytes: 31 is refused and 32 passes.
    d.struct_size = 31;
    EXPECT_EQ(orvel_get_backend_device(cpu, &d), ORVEL_STATUS_BAD_STRUCT_SIZE);
    d.struct_size = 32;
    EXPECT_EQ(orvel_get_backend_device(cpu, &d), ORVEL_STATUS_OK);
}

// The answers match what init_backends does with the same requests: those it refuses for lack of a
// backend are false here. Numbers outside the enum are simply false, with no separate error.
TEST(BackendDevices, Availability) {
    const struct {
        int32_t request;
        bool want;
    } cases[] = {{ORVEL_BACKEND_AUTO, true},    {ORVEL_BACKEND_CPU, true},  {ORVEL_BACKEND_CPU_ACCEL, true},
                 {ORVEL_BACKEND_METAL, false},  {ORVEL_BACKEND_VULKAN, false}, {ORVEL_BACKEND_CUDA, false},
                 {6, false},                    {-1, false}};
    for (const auto& c : cases) EXPECT_EQ(orvel_backend_available(c.request), c.want) << c.request;
}

struct PlainModel : orvel_model {};

TEST(BackendDevices, ModelDevice) {
    PlainModel m;
    orvel_backend_device d;
    orvel_backend_device_init(&d);
    EXPECT_EQ(orvel_model_get_device(nullptr, &d), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_model_get_device(&m, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    d.struct_size = 16;
    // The model has no backend yet, but the size error is what comes back, so the record is
    // checked before the backend is looked at.
    EXPECT_EQ(orvel_model_get_device(&m, &d), ORVEL_STATUS_BAD_STRUCT_SIZE);
    d.struct_size = 64;
    EXPECT_EQ(orvel_model_get_device(&m, &d), ORVEL_STATUS_BACKEND_ERROR) << "no primary backend";
    BackendPlan plan;
    {
        LogCapture log;
        ASSERT_EQ(orvel::load_common::init_backends(ORVEL_BACKEND_AUTO, 0, "t", plan), ORVEL_STATUS_OK);
    }
    // The plan still holds the backend and the model only gets the pointer, so the plan has to
    // outlive the queries below.
    m.primary_backend = plan.primary;
    ASSERT_EQ(orvel_model_get_device(&m, &d), ORVEL_STATUS_OK);
    EXPECT_STREQ(d.name, "CPU");
    EXPECT_STREQ(d.backend, "cpu");
    EXPECT_EQ(d.type, 0);
}

// Scanned directories are remembered beyond a single call. The temporary directory gives a path
// not seen before, which the first scan needs in order to log its one message.
TEST(ModuleDirectory, ScannedOncePerCanonicalPath) {
    orvel::test::TempDir dir;
    const auto modules = dir / "modules";
    std::filesystem::create_directories(modules);
    std::filesystem::create_directory_symlink(modules, dir / "link");
    ASSERT_TRUE(orvel::test::write_file(dir / "file", "x"));

    LogCapture log;
    // A null or empty path is refused silently, whereas a missing directory below also logs its
    // path.
    EXPECT_EQ(orvel_init_backends(nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_init_backends(""), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(orvel_init_backends((dir / "missing").c_str()), ORVEL_STATUS_FILE_NOT_FOUND);
    EXPECT_TRUE(log.contains("orvel_init_backends: " + (dir / "missing").string() + " is not an existing directory"));
    EXPECT_EQ(orvel_init_backends((dir / "file").c_str()), ORVEL_STATUS_FILE_NOT_FOUND);
    log.clear();

    // A directory without any modules still counts as scanned: the call succeeds and reports the
    // devices already registered.
    ASSERT_EQ(orvel_init_backends(modules.c_str()), ORVEL_STATUS_OK);
    ASSERT_EQ(log.messages().size(), 1u) << log.joined();
    EXPECT_EQ(log.messages()[0].first, ORVEL_LOG_LEVEL_INFO);
    std::string names;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        names += (i == 0 ? "" : ", ") + std::string(ggml_backend_dev_name(ggml_backend_dev_get(i)));
    EXPECT_EQ(log.messages()[0].second, "orvel_init_backends: " + std::to_string(ggml_backend_dev_count()) +
                                            " compute device(s) registered after scanning " + modules.string() + ": " +
                                            names);
    log.clear();
    // All four spellings resolve to the same directory: through the symlink, with a trailing
    // slash, and by going up from modules and back through the link. An empty log is the sign that
    // no second scan ran.
    const std::string spellings[] = {modules.string(), (dir / "link").string(), modules.string() + "/",
                                     (dir / "modules" / ".." / "link" / ".").string()};
    for (const std::string& s : spellings) {
        EXPECT_EQ(orvel_init_backends(s.c_str()), ORVEL_STATUS_OK) << s;
        EXPECT_TRUE(log.messages().empty()) << s << ": " << log.joined();
    }
    EXPECT_EQ(orvel_init_backends_default(), ORVEL_STATUS_OK);
}

// Two sessions of one model computing at the same time, each on backends of
// its own, reading the model's one weight buffer.
TEST(SessionBackends, ConcurrentComputeOnSharedWeights) {
    LogCapture log;
    BackendPlan plan;
    ASSERT_EQ(orvel::load_common::init_backends(ORVEL_BACKEND_CPU, 0, "t", plan), ORVEL_STATUS_OK);

    const int64_t k = 64, m = 48;
    // The last argument is no_alloc: this context holds only tensor descriptions, and the weight
    // data goes into wbuf, allocated below.
    ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* wctx = ggml_init(wp);
    ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, k, m);
    // A model's tensors have names: a graph names an unnamed leaf, a write
    // that two sessions building graphs at once would race on.
    ggml_set_name(w, "w");
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, plan.primary);
    ASSERT_NE(wbuf, nullptr);
    std::vector<float> wv(static_cast<size_t>(k * m));
    // Values repeat every 13 entries: -0.5, then about 0.04, then about -0.42. A row has 64
    // entries, not a multiple of 13, so neighbouring rows are shifted against each other and have
    // different sums, which exposes a mix-up of rows.
    for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>((i * 7) % 13) / 13.0f - 0.5f;
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));

    orvel::SessionBackends a, b;
    ASSERT_EQ(a.init(plan, "t"), ORVEL_STATUS_OK);
    ASSERT_EQ(b.init(plan, "t"), ORVEL_STATUS_OK);
    ASSERT_EQ(a.backends().size(), plan.backends.size());
    // Each session must own its backend objects, because a ggml backend isn't meant to be used by
    // two threads at once. The weights can still be shared, as CPU buffers are ordinary host
    // memory.
    EXPECT_NE(a.primary(), plan.primary);
    EXPECT_NE(a.primary(), b.primary());
    EXPECT_EQ(a.kind(), BackendKind::Cpu);

    // Both threads run this with the captured weights and sizes only being read; the session,
    // scale and result flag are separate for each.
    auto work = [&](orvel::SessionBackends& sb, float scale, bool& ok) {
        ok = true;
        ggml_backend_cpu_set_n_threads(sb.primary(), 2);
        for (int iter = 0; iter < 20 && ok; ++iter) {
            ggml_init_params gp{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
            ggml_context* g = ggml_init(gp);
            // The column count grows from 3 to 22 over the iterations, so the same session has to
            // cope with a graph of a new size each time. In the first round x is 64 by 3 and y is
            // 48 by 3.
            ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, k, 3 + iter);
            ggml_set_input(x);
            ggml_tensor* y = ggml_mul_mat(g, w, x);
            // Marking y as an output keeps the allocator from reusing its memory before it is read
            // back.
            ggml_set_output(y);
            ggml_cgraph* gf = ggml_new_graph(g);
            ggml_build_forward_expand(gf, y);
            ggml_backend_sched_t sched = sb.sched(64);
            // The session's scheduler may still carry the previous round's allocation, and the
            // graph context that went with it is gone. The reset drops that state before the new
            // graph is allocated.
            ggml_backend_sched_reset(sched);
            if (!ggml_backend_sched_alloc_graph(sched, gf)) {
                ok = false;
                // The break skips the ggml_free at the end of the loop body, so this path frees
                // the context itself.
                ggml_free(g);
                break;
            }
            // x has no memory until the scheduler has allocated the graph, so its data can only be
            // written after that and before compute.
            std::vector<float> xv(static_cast<size_t>(k * x->ne[1]), scale);
            ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
            ok = ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS;
            std::vector<float> yv(static_cast<size_t>(m * x->ne[1]));
            ggml_backend_tensor_get(y, yv.data(), 0, yv.size() * sizeof(float));
            for (int64_t col = 0; col < x->ne[1] && ok; ++col) {
                for (int64_t r = 0; r < m; ++r) {
                    // Every entry of x equals scale, so each column of y holds the same numbers:
                    // the sum of weight row r times scale. The 1e-3 margin absorbs float rounding
                    // against this double sum.
                    double want = 0;
                    for (int64_t i = 0; i < k; ++i) want += wv[static_cast<size_t>(r * k + i)] * scale;
                    if (std::abs(yv[static_cast<size_t>(col * m + r)] - want) > 1e-3) ok = false;
                }
            }
            ggml_free(g);
        }
    };
    bool ok_a = false, ok_b = false;
    // The scales differ in sign and size, so a session that picked up the other's input or output
    // would miss its expected values.
    std::thread ta([&] { work(a, 1.0f, ok_a); });
    std::thread tb([&] { work(b, -2.0f, ok_b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    // The sessions go first, then the weight buffer, so nothing that computes from the weights is
    // left when they are freed. The plan, whose backend allocated the buffer, lives until the end
    // of the scope.
    a.release();
    b.release();
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
}

} // namespace
