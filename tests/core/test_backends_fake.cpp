// The GPU and accelerator branches of backend choice, against fake devices
// registered through ggml's registry. Registration lasts for the process, so
// these cases live in an executable of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/backends.h"
#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/test_util.h"

namespace {

using orvel::BackendKind;
using orvel::BackendPlan;
using orvel::test::LogCapture;

// One row sets up both a registry and its single device. The interface callbacks answer straight
// from these fields, so a new case is a new row.
struct FakeDev {
    const char* reg_name;
    const char* name;
    const char* description;
    // Kept apart from name and description so that a row can leave those empty and still report
    // something through get_props. The fallback checks in AvailabilityAndRecords depend on this
    // split.
    const char* props_name;
    const char* props_description;
    enum ggml_backend_dev_type type;
    // A plain int, so that a row can hold a value such as 9 that the enumeration lacks. The type
    // field above is what get_type answers, and the two may disagree.
    int props_type;
    // When false, init_backend returns null although the device stays registered and listed.
    bool init_ok;
};

// Device indices: the build's own devices (the CPU, and the BLAS accel
// device when built), then the fakes in this order.
const FakeDev kFakes[] = {
    {"Metal", "FakeMetal0", "fake metal", "FakeMetal0", "fake metal", GGML_BACKEND_DEVICE_TYPE_GPU, 1, true},
    {"Vulkan", "FakeVk0", "fake vulkan", "FakeVk0", "fake vulkan", GGML_BACKEND_DEVICE_TYPE_IGPU, 2, true},
    {"CUDA", "FakeCuda0", "fake cuda", "FakeCuda0", "fake cuda", GGML_BACKEND_DEVICE_TYPE_GPU, 1, false},
    {"FakeNpu", "FakeNpu0", "fake npu", "FakeNpu0", "fake npu", GGML_BACKEND_DEVICE_TYPE_ACCEL, 3, true},
    {"Other", "FakeGpuX", "other gpu", "FakeGpuX", "other gpu", GGML_BACKEND_DEVICE_TYPE_GPU, 1, true},
    {"Other", "", nullptr, "PropName", "PropDesc", GGML_BACKEND_DEVICE_TYPE_GPU, 9, true},
    {"Other", "", nullptr, nullptr, nullptr, GGML_BACKEND_DEVICE_TYPE_GPU, 1, true},
};
// Seven at present. The tests subtract it from the registry's device count to find where the fakes
// begin, so it must match the number registered.
constexpr size_t kNumFakes = sizeof kFakes / sizeof kFakes[0];

// Works only for devices filled in by register_fakes, whose context points into kFakes. A device
// of the build carries another kind of context and must not be passed here.
const FakeDev& fake_of(ggml_backend_dev_t dev) { return *static_cast<const FakeDev*>(dev->context); }

// Shared by every fake; the row reached through the context makes the difference. The entries are
// positional, so their order must follow ggml_backend_device_i. The lambdas capture nothing, which
// lets them convert to plain function pointers.
const ggml_backend_device_i kDevIface = {
    /* get_name */ [](ggml_backend_dev_t d) { return fake_of(d).name; },
    /* get_description */ [](ggml_backend_dev_t d) { return fake_of(d).description; },
    /* get_memory */ [](ggml_backend_dev_t, size_t* free, size_t* total) { *free = 1000, *total = 2000; },
    /* get_type */ [](ggml_backend_dev_t d) { return fake_of(d).type; },
    /* get_props */
    [](ggml_backend_dev_t d, ggml_backend_dev_props* p) {
        // These answers come from the props_ fields and may differ from those of get_name,
        // get_description and get_type for the same device.
        const FakeDev& f = fake_of(d);
        p->name = f.props_name;
        p->description = f.props_description;
        p->memory_free = 1000;
        p->memory_total = 2000;
        // Written as raw bytes: a module may report a type outside the enumeration.
        static_assert(sizeof p->type == sizeof f.props_type, "enum width");
        std::memcpy(&p->type, &f.props_type, sizeof p->type);
        p->device_id = "fake-id";
    },
    // A working fake hands out a CPU backend: the plan only needs a backend
    // object it can free.
    /* init_backend */
    [](ggml_backend_dev_t d, const char*) -> ggml_backend_t {
        // Each successful call creates a separate CPU backend, so the pointer comparisons in
        // PlanTable can tell a fake GPU's backend from the plan's real CPU backend.
        return fake_of(d).init_ok ? ggml_backend_cpu_init() : nullptr;
    },
    /* get_buffer_type */ [](ggml_backend_dev_t) { return ggml_backend_cpu_buffer_type(); },
    /* get_host_buffer_type */ nullptr,
    /* buffer_from_host_ptr */ nullptr,
    /* supports_op */ [](ggml_backend_dev_t, const ggml_tensor*) { return false; },
    /* supports_buft */ [](ggml_backend_dev_t, ggml_backend_buffer_type_t) { return false; },
    /* offload_op */ nullptr,
    /* event_new */ nullptr,
    /* event_free */ nullptr,
    /* event_synchronize */ nullptr,
};

// reg must stay the first member: the registry callbacks receive a pointer to it and cast that
// back to the whole FakeReg to reach dev.
struct FakeReg {
    ggml_backend_reg reg;
    ggml_backend_device dev;
};

// ggml's registry keeps the pointers it is given, so these objects need static storage and must
// not move after registration.
FakeReg g_regs[kNumFakes];

// The guard limits the process to one registration however often a suite asks, which keeps the
// count of fakes equal to kNumFakes.
void register_fakes() {
    static bool done = false;
    if (done) return;
    done = true;
    for (size_t i = 0; i < kNumFakes; ++i) {
        FakeReg& r = g_regs[i];
        // The device points back to its registry and carries its row as context. The const_cast is
        // there because context is a void pointer; the callbacks only read through it.
        r.dev = {kDevIface, &r.reg, const_cast<FakeDev*>(&kFakes[i])};
        r.reg.api_version = GGML_BACKEND_API_VERSION;
        // Goes from registry to device to row. Three rows share the name Other, so a registry name
        // does not identify one fake.
        r.reg.iface.get_name = [](ggml_backend_reg_t reg) {
            return fake_of(&reinterpret_cast<FakeReg*>(reg)->dev).reg_name;
        };
        // One device per registry makes the order of registration the order of device indices, so
        // row k ends up at base + k.
        r.reg.iface.get_device_count = [](ggml_backend_reg_t) -> size_t { return 1; };
        r.reg.iface.get_device = [](ggml_backend_reg_t reg, size_t) -> ggml_backend_dev_t {
            return &reinterpret_cast<FakeReg*>(reg)->dev;
        };
        r.reg.iface.get_proc_address = nullptr;
        r.reg.context = nullptr;
        // Comes last because registering asks the interface for its devices at once; reg and dev
        // have to be complete by then.
        ggml_backend_register(&r.reg);
    }
}

class FakeDevices : public ::testing::Test {
protected:
    // Runs before the first test of the suite, so both tests can compute indices from a device
    // count that already includes the fakes.
    static void SetUpTestSuite() { register_fakes(); }
};

TEST_F(FakeDevices, PlanTable) {
    // The build's own devices come first: the CPU and the accel devices of
    // the build (ggml's BLAS backend); the fakes follow from index `base`.
    const size_t base = ggml_backend_dev_count() - kNumFakes;
    // Holds complete expected log lines, not names, so that they can be spliced into the messages
    // a case expects.
    std::vector<std::string> real_accel;
    for (size_t i = 0; i < base; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL)
            real_accel.push_back("t: using accel backend: " + std::string(ggml_backend_dev_name(dev)));
    }
    // Exactly one device ahead of the fakes may be something other than an accel device. A build
    // that brings its own GPU stops here, since that GPU could be chosen instead of a fake.
    ASSERT_EQ(base, 1 + real_accel.size());
    // Adds FakeNpu0 to the build's own. Without BLAS this is 1, so an explicit metal request
    // expects 2 + 1 = 3 backends: GPU, accel and CPU.
    const size_t n_accel = real_accel.size() + 1;
    // Turns a row number of kFakes into a device index. With base 1, idx(1) is 2 and means
    // FakeVk0.
    auto idx = [&](int k) { return static_cast<int32_t>(base + static_cast<size_t>(k)); };
    auto at = [&](int k) { return std::to_string(base + static_cast<size_t>(k)); };
    // Appends the accel messages in device order: the build's devices first, then the fake, which
    // has the higher index.
    auto then_accel = [&](std::vector<std::string> first) {
        first.insert(first.end(), real_accel.begin(), real_accel.end());
        first.push_back("t: using accel backend: FakeNpu0");
        return first;
    };
    // kind is compared only when the call succeeds, while n_backends and msgs are compared for
    // failures too.
    struct Case {
        const char* what;
        int32_t request, gpu_device;
        orvel_status want;
        BackendKind kind;
        size_t n_backends;
        std::vector<std::string> msgs; // every message, in order
    };
    // A gpu_device of 0 means no explicit choice: index 0 belongs to the build, yet a metal
    // request with 0 expects FakeMetal0. idx(7) equals the device count, the first invalid index;
    // with base 1 the message reads "gpu_device 8 out of range [0, 8)".
    const Case cases[] = {
        {"auto takes the first GPU and leaves the accel devices out", ORVEL_BACKEND_AUTO, 0, ORVEL_STATUS_OK,
         BackendKind::Metal, 2, {"t: using metal backend: FakeMetal0"}},
        {"metal", ORVEL_BACKEND_METAL, 0, ORVEL_STATUS_OK, BackendKind::Metal, 2 + n_accel,
         then_accel({"t: using metal backend: FakeMetal0"})},
        {"vulkan on an integrated GPU", ORVEL_BACKEND_VULKAN, 0, ORVEL_STATUS_OK, BackendKind::Vulkan, 2 + n_accel,
         then_accel({"t: using vulkan backend: FakeVk0"})},
        {"cuda device that fails to start", ORVEL_BACKEND_CUDA, 0, ORVEL_STATUS_BACKEND_ERROR, BackendKind::Unknown, 0,
         {"t: cuda backend requested but not available"}},
        {"cpu stays alone", ORVEL_BACKEND_CPU, 0, ORVEL_STATUS_OK, BackendKind::Cpu, 1,
         {"t: using cpu backend (strict)"}},
        {"cpu with accel lists the accel first", ORVEL_BACKEND_CPU_ACCEL, 0, ORVEL_STATUS_OK, BackendKind::Cpu,
         1 + n_accel, then_accel({"t: using cpu backend (with accel)"})},
        {"explicit vulkan device, auto", ORVEL_BACKEND_AUTO, idx(1), ORVEL_STATUS_OK, BackendKind::Vulkan, 2 + n_accel,
         then_accel({"t: using vulkan backend (gpu_device " + at(1) + "): FakeVk0"})},
        {"explicit device of another kind", ORVEL_BACKEND_METAL, idx(1), ORVEL_STATUS_INVALID_ARGUMENT,
         BackendKind::Unknown, 0, {"t: gpu_device " + at(1) + " is a vulkan device but metal was requested"}},
        {"explicit device that fails to start", ORVEL_BACKEND_CUDA, idx(2), ORVEL_STATUS_BACKEND_ERROR,
         BackendKind::Unknown, 0, {"t: failed to initialize gpu_device " + at(2) + " (FakeCuda0)"}},
        {"explicit accel device", ORVEL_BACKEND_AUTO, idx(3), ORVEL_STATUS_INVALID_ARGUMENT, BackendKind::Unknown, 0,
         {"t: gpu_device " + at(3) + " (FakeNpu0) is not a GPU device"}},
        {"explicit GPU of no known kind", ORVEL_BACKEND_AUTO, idx(4), ORVEL_STATUS_OK, BackendKind::Gpu, 2 + n_accel,
         then_accel({"t: using gpu backend (gpu_device " + at(4) + "): FakeGpuX"})},
        {"explicit index past the end", ORVEL_BACKEND_AUTO, idx(7), ORVEL_STATUS_INVALID_ARGUMENT,
         BackendKind::Unknown, 0, {"t: gpu_device " + at(7) + " out of range [0, " + at(7) + ")"}},
    };
    for (const Case& c : cases) {
        // A new capture and a new plan for each case, so no message or backend of an earlier case
        // can count towards this one.
        LogCapture log;
        BackendPlan plan;
        EXPECT_EQ(orvel::load_common::init_backends(c.request, c.gpu_device, "t", plan), c.want) << c.what;
        std::vector<std::string> got;
        for (const auto& m : log.messages()) got.push_back(m.second);
        EXPECT_EQ(got, c.msgs) << c.what;
        // Checked before the failure cases leave the loop: a failed call must leave no backend in
        // the plan.
        EXPECT_EQ(plan.backends.size(), c.n_backends) << c.what;
        if (c.want != ORVEL_STATUS_OK) continue;
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        // Fatal, because the position checks below mean nothing without a primary backend.
        ASSERT_NE(plan.primary, nullptr) << c.what;
        // The CPU is always last; a chosen GPU comes first.
        if (c.kind == BackendKind::Cpu) {
            EXPECT_EQ(plan.backends.back(), plan.primary) << c.what;
        } else {
            EXPECT_EQ(plan.backends.front(), plan.primary) << c.what;
        }
    }
}

TEST_F(FakeDevices, AvailabilityAndRecords) {
    // Index of FakeMetal0; first + k is the record of row k in kFakes.
    const int32_t first = static_cast<int32_t>(ggml_backend_dev_count() - kNumFakes);
    EXPECT_TRUE(orvel_backend_available(ORVEL_BACKEND_METAL));
    EXPECT_TRUE(orvel_backend_available(ORVEL_BACKEND_VULKAN));
    EXPECT_TRUE(orvel_backend_available(ORVEL_BACKEND_CUDA)) << "available means registered, not started";

    orvel_backend_device d;
    // Has to come before the first query, as it writes the struct_size of the caller's record. The
    // record is then reused, so later queries must overwrite what earlier ones left.
    orvel_backend_device_init(&d);
    ASSERT_EQ(orvel_get_backend_device(first, &d), ORVEL_STATUS_OK);
    EXPECT_STREQ(d.name, "FakeMetal0");
    EXPECT_STREQ(d.description, "fake metal");
    EXPECT_STREQ(d.backend, "metal");
    EXPECT_STREQ(d.device_id, "fake-id");
    EXPECT_EQ(d.memory_total, 2000u);
    EXPECT_EQ(d.memory_free, 1000u);
    EXPECT_EQ(d.type, 1);

    ASSERT_EQ(orvel_get_backend_device(first + 3, &d), ORVEL_STATUS_OK);
    // The kind name, not the registry name, which is FakeNpu for this row.
    EXPECT_STREQ(d.backend, "accel");
    EXPECT_EQ(d.type, 3);

    // Empty names fall back to the properties, then to the kind name; an
    // out-of-range type reads as a GPU.
    ASSERT_EQ(orvel_get_backend_device(first + 5, &d), ORVEL_STATUS_OK);
    EXPECT_STREQ(d.name, "PropName");
    EXPECT_STREQ(d.description, "PropDesc");
    // The row reports 9 through get_props.
    EXPECT_EQ(d.type, 1);
    ASSERT_EQ(orvel_get_backend_device(first + 6, &d), ORVEL_STATUS_OK);
    // Neither the device nor its properties supply a name here, so the kind name is the last
    // resort.
    EXPECT_STREQ(d.name, "gpu");
    // A description missing from both sources reads as an empty string, not as null.
    EXPECT_STREQ(d.description, "");
}

} // namespace
