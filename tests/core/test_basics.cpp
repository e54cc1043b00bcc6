/*
 * Pins down the parts of the public C interface that need no model file: status texts, version
 * strings, record sizes and defaults, extension headers and model queries. Most tests walk a table
 * of inputs and expected answers, and name the failing row in the message. The record tests share
 * two templates, one that runs an init function over a dirtied record and one that demands zero
 * bytes after the size field. The model queries run on an empty model whose descriptor and feature
 * bits are set by hand. No state passes between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/arch.h"
#include "core/model.h"
#include "orvel.h"

namespace {

TEST(Status, TextsAndUnknownCodes) {
    const struct {
        // An int, not an orvel_status, so that the table can also hold values that are not status
        // codes.
        int code;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {4, "gguf load error"},
        {5, "unsupported architecture"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {15, "model does not support runtime PNC control (reserved; not currently returned)"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "unknown status"},
        {-1, "unknown status"},
        {1 << 30, "unknown status"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(orvel_status_string(static_cast<orvel_status>(c.code)), c.text) << c.code;
    }
    // Codes 0 to 18 each need a text of their own. A new code has to move this bound and the 19
    // row above, which marks the first unknown value.
    for (int code = 0; code <= 18; ++code) {
        EXPECT_STRNE(orvel_status_string(static_cast<orvel_status>(code)), "unknown status") << code;
    }
}

TEST(Version, Strings) {
    EXPECT_STREQ(orvel_version(), "0.1.0");
    const std::string commit = orvel_version_commit();
    // Fatal on a wrong length. The next check then accepts lowercase hexadecimal digits only.
    ASSERT_EQ(commit.size(), 7u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
}

TEST(Abi, SizeAndAlignTable) {
    // Sizes in bytes, indexed by the record number the ABI functions take. Callers compiled
    // against the old layout depend on these numbers, so a changed entry means a changed binary
    // interface.
    const size_t sizes[14] = {16, 24, 64, 24, 56, 24, 48, 48, 48, 48, 64, 32, 16, 64};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(orvel_abi_struct_size(i), sizes[i]) << i;
        EXPECT_EQ(orvel_abi_struct_align(i), 8u) << i;
    }
    EXPECT_EQ(orvel_abi_struct_size(4), sizeof(orvel_capabilities));
    EXPECT_EQ(orvel_abi_struct_size(11), sizeof(orvel_session_limits));
    // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
    // an int literal. An index outside 0 to 13 answers 0 and must not reach a table.
    for (int i : {-1, 14, 1000, -2147483647 - 1}) {
        EXPECT_EQ(orvel_abi_struct_size(i), 0u) << i;
        EXPECT_EQ(orvel_abi_struct_align(i), 0u) << i;
    }
}

// Every record's init writes its size, the stated defaults and zero elsewhere.
template <typename T>
void expect_init(T* (*init)(T*), size_t size, void (*check)(const T&)) {
    T rec;
    // Dirties the whole record, so a byte that init fails to write shows up as 0xAB instead of
    // passing as zero by luck.
    std::memset(&rec, 0xAB, sizeof rec);
    ASSERT_EQ(init(&rec), &rec);
    EXPECT_EQ(rec.struct_size, size);
    check(rec);
    // Null is accepted and handed back.
    EXPECT_EQ(init(nullptr), nullptr);
}

template <typename T>
void expect_zero_after_size(const T& rec) {
    // Looks at raw bytes, so padding has to be zero as well as the named fields. It starts at 8 to
    // skip struct_size.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rec);
    for (size_t i = 8; i < sizeof(T); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(Records, InitDefaults) {
    expect_init<orvel_model_load_params>(orvel_model_load_params_init, 16, expect_zero_after_size);
    expect_init<orvel_session_params>(orvel_session_params_init, 24, expect_zero_after_size);
    expect_init<orvel_stream_params>(orvel_stream_params_init, 24, expect_zero_after_size);
    expect_init<orvel_capabilities>(orvel_capabilities_init, 56, expect_zero_after_size);
    expect_init<orvel_session_limits>(orvel_session_limits_init, 32, expect_zero_after_size);
    expect_init<orvel_timings>(orvel_timings_init, 24, expect_zero_after_size);
    expect_init<orvel_stream_update>(orvel_stream_update_init, 48, expect_zero_after_size);
    expect_init<orvel_stream_text>(orvel_stream_text_init, 64, expect_zero_after_size);
    expect_init<orvel_segment>(orvel_segment_init, 48, expect_zero_after_size);
    expect_init<orvel_backend_device>(orvel_backend_device_init, 64, expect_zero_after_size);
    expect_init<orvel_word>(orvel_word_init, 48, expect_zero_after_size);
    expect_init<orvel_token>(orvel_token_init, 48, expect_zero_after_size);
    // The byte check cannot serve here because n_draft defaults to -1, so the fields and the
    // explicit padding are checked one by one.
    expect_init<orvel_run_params>(orvel_run_params_init, 64, [](const orvel_run_params& p) {
        EXPECT_EQ(p.task, 0);
        EXPECT_EQ(p.timestamp_kind, ORVEL_TIMESTAMPS_DEFAULT);
        EXPECT_EQ(p.pnc, 0);
        EXPECT_EQ(p.itn, 0);
        EXPECT_EQ(p.language, nullptr);
        EXPECT_EQ(p.target_language, nullptr);
        EXPECT_FALSE(p.keep_special_tokens);
        EXPECT_EQ(p.ext, nullptr);
        EXPECT_EQ(p.n_draft, -1);
        for (unsigned char b : p._pad0) EXPECT_EQ(b, 0);
        EXPECT_EQ(p._pad1, 0);
    });
}

// When several things are wrong, the status depends on which check runs first: header size, then
// kind, then the minimum for that kind.
TEST(ExtCheck, OrderOfChecks) {
    const uint32_t kind = ORVEL_EXT_KIND('P', 'K', 'B', 'S');
    EXPECT_EQ(kind, 0x53424B50u); // the four characters in memory order, little-endian
    const uint32_t other = ORVEL_EXT_KIND('W', 'H', 'R', 'N');
    const struct {
        const char* what;
        uint64_t size;
        uint32_t kind;
        size_t min;
        orvel_status want;
    } cases[] = {
        {"size below the header wins over a wrong kind", 8, other, 32, ORVEL_STATUS_BAD_STRUCT_SIZE},
        {"wrong kind wins over a size below the minimum", 16, other, 32, ORVEL_STATUS_INVALID_ARGUMENT},
        {"right kind, below the minimum", 24, kind, 32, ORVEL_STATUS_BAD_STRUCT_SIZE},
        {"right kind, exactly the minimum", 32, kind, 32, ORVEL_STATUS_OK},
        {"right kind, larger than the minimum", 64, kind, 32, ORVEL_STATUS_OK},
        {"header only, minimum 16", 16, kind, 16, ORVEL_STATUS_OK},
    };
    for (const auto& c : cases) {
        // Only a 16-byte header exists, whatever size it claims. The row claiming 64 works because
        // the check reads nothing beyond the header.
        orvel_ext_header h{c.size, c.kind, 0};
        EXPECT_EQ(orvel_ext_check(&h, kind, c.min), c.want) << c.what;
    }
    // An extension is optional, so null passes whatever the kind and minimum.
    EXPECT_EQ(orvel_ext_check(nullptr, kind, 32), ORVEL_STATUS_OK);
}

// Gives the test a model without loading one; arch and features are filled in directly.
struct FakeModel : orvel_model {};

// Slot and kind must both match, so the test can show that the slot is passed through too.
bool accepts_pkbs(const orvel_model*, orvel_ext_slot slot, uint32_t kind) {
    return slot == ORVEL_EXT_SLOT_STREAM && kind == ORVEL_EXT_KIND('P', 'K', 'B', 'S');
}

TEST(ModelProbes, AcceptsExtKindAndSupports) {
    const uint32_t pkbs = ORVEL_EXT_KIND('P', 'K', 'B', 'S');
    EXPECT_FALSE(orvel_model_accepts_ext_kind(nullptr, ORVEL_EXT_SLOT_STREAM, pkbs));

    FakeModel m;
    EXPECT_FALSE(orvel_model_accepts_ext_kind(&m, ORVEL_EXT_SLOT_STREAM, pkbs)) << "no descriptor";
    orvel::Arch without{};
    without.name = "test";
    m.arch = &without;
    EXPECT_FALSE(orvel_model_accepts_ext_kind(&m, ORVEL_EXT_SLOT_STREAM, pkbs)) << "no entry point";
    // A copy, so the entry point is the only difference between the refused and the accepted
    // descriptor.
    orvel::Arch with = without;
    with.accepts_ext_kind = accepts_pkbs;
    m.arch = &with;
    EXPECT_TRUE(orvel_model_accepts_ext_kind(&m, ORVEL_EXT_SLOT_STREAM, pkbs));
    EXPECT_FALSE(orvel_model_accepts_ext_kind(&m, ORVEL_EXT_SLOT_RUN, pkbs));

    // A feature's number is its bit position; 63 is the highest that fits.
    m.features = (1ull << ORVEL_FEATURE_PNC) | (1ull << 3) | (1ull << 63);
    EXPECT_TRUE(orvel_model_supports(&m, ORVEL_FEATURE_PNC));
    EXPECT_TRUE(orvel_model_supports(&m, 3));
    EXPECT_TRUE(orvel_model_supports(&m, 63));
    EXPECT_FALSE(orvel_model_supports(&m, ORVEL_FEATURE_ITN));
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such numbers have to be
    // answered before any shift.
    EXPECT_FALSE(orvel_model_supports(&m, 64));
    EXPECT_FALSE(orvel_model_supports(&m, 0xFFFFFFFFu));
    EXPECT_FALSE(orvel_model_supports(nullptr, 3));
}

} // namespace
