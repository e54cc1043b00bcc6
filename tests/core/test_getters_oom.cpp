// Getters of the C interface under allocation failure: none may let an
// exception out. Runs alone: it replaces the global allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "scripted_family.h"

namespace {
// Allocations of at least this many bytes fail while set (0: none fail).
std::atomic<size_t> g_fail_from{0};
} // namespace

void* operator new(size_t n) {
    const size_t limit = g_fail_from.load(std::memory_order_relaxed);
    if (limit != 0 && n >= limit) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

struct FailLarge {
    explicit FailLarge(size_t from) { g_fail_from = from; }
    ~FailLarge() { g_fail_from = 0; }
};

// A metadata lookup copies the caller's key; when that copy cannot be made
// the lookup finds nothing instead of throwing through the C interface.
TEST(GettersOutOfMemory, MetadataLookupWithAKeyThatCannotBeCopied) {
    orvel::test::ScriptedModel model;
    const std::string long_key(1 << 20, 'k');
    model.meta["general.name"] = "tiny";
    model.meta[long_key] = "long";
    const struct {
        const char* what;
        const char* key;
        const char* want;
    } cases[] = {
        {"short key, found", "general.name", "tiny"},
        {"short key, absent", "general.nam", ""},
        {"key too large to copy", long_key.c_str(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* got = nullptr;
        {
            FailLarge fail(1 << 19);
            EXPECT_NO_THROW(got = orvel_model_meta_val_str(&model, c.key));
        }
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want);
    }
    // With memory to spare the long key is found as usual.
    EXPECT_STREQ(orvel_model_meta_val_str(&model, long_key.c_str()), "long");
}

} // namespace
