/*
 * Checks the readers that turn GGUF key-value metadata into typed values, capability flags and
 * language lists. The KvFile fixture writes a small file from a FixtureSpec, opens it as a
 * gguf_context and passes that to the reader under test. The layers report differently: basic
 * readers return a KvResult, the required and optional wrappers return an orvel_status and log
 * failures, and the capability and language readers return a status and keep what they applied
 * before the failing key. The range checks at the end need no file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/kv.h"
#include "core/model.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::KvResult;
using orvel::test::FixtureSpec;

// A file holding one key of every type the readers meet.
FixtureSpec typed_keys() {
    // 4294967295 does not fit an int32, which shows how the readers with signed outputs convert
    // it. No basic reader in the table below accepts k.u64, k.arr_u32 or k.arr_f32; they serve
    // there as wrong types.
    FixtureSpec f("test");
    f.set_str("k.str", "hello")
        .set_bool("k.bool", true)
        .set_u32("k.u32", 4294967295u)
        .set_i32("k.i32", -7)
        .set_f32("k.f32", 1.5f)
        .set_u64("k.u64", 9)
        .set_arr_str("k.arr_str", {"a", "bc"})
        .set_arr_i32("k.arr_i32", {3, -4, 5})
        .set_arr_i32("k.arr_i32_empty", {})
        .set_arr_u32("k.arr_u32", {1, 2})
        .set_arr_f32("k.arr_f32", {0.5f});
    return f;
}

// The fixture owns ctx_, and tests pass it on without freeing it. SetUp loads typed_keys(); a test
// that needs other keys calls open() again.
class KvFile : public ::testing::Test {
protected:
    void SetUp() override { open(typed_keys()); }
    void TearDown() override {
        if (ctx_ != nullptr) gguf_free(ctx_);
    }
    // Frees the old context, then rewrites and parses the same m.gguf path, so nothing taken from
    // the earlier ctx_ may be used afterwards.
    void open(const FixtureSpec& f) {
        if (ctx_ != nullptr) gguf_free(ctx_);
        const auto path = dir_ / "m.gguf";
        ASSERT_TRUE(f.write(path));
        // The parameters are no_alloc = true and a null ggml context pointer: the key-value data
        // is parsed, but no tensor context is created.
        ctx_ = gguf_init_from_file(path.c_str(), {true, nullptr});
        ASSERT_NE(ctx_, nullptr);
    }
    orvel::test::TempDir dir_;
    gguf_context* ctx_ = nullptr;
};

// Each basic reader against a missing key, every wrong type, and its own type.
TEST_F(KvFile, BasicReadersTable) {
    const std::vector<std::string> all_keys = {"k.str", "k.bool", "k.u32", "k.i32", "k.f32", "k.u64",
                                               "k.arr_str", "k.arr_i32", "k.arr_u32", "k.arr_f32"};
    // The read callback renders its output variable into shown whatever the result, so one string
    // comparison covers values of different types and variables that should not have changed.
    struct Reader {
        const char* name;
        std::vector<std::string> accepts;
        std::function<KvResult(const gguf_context*, const char*, std::string& shown)> read;
    };
    // Output variables start with recognisable values such as 11 or "untouched", so a reader that
    // wrote to its output on failure would change the rendered string.
    const std::vector<Reader> readers = {
        {"string", {"k.str"},
         [](auto* c, auto* k, std::string& s) { std::string v = "untouched"; auto r = orvel::read_string_kv(c, k, v); s = v; return r; }},
        {"bool", {"k.bool"},
         [](auto* c, auto* k, std::string& s) { bool v = false; auto r = orvel::read_bool_kv(c, k, v); s = v ? "true" : "false"; return r; }},
        {"uint32", {"k.u32"},
         [](auto* c, auto* k, std::string& s) { uint32_t v = 11; auto r = orvel::read_uint32_kv(c, k, v); s = std::to_string(v); return r; }},
        {"int32", {"k.i32"},
         [](auto* c, auto* k, std::string& s) { int32_t v = 11; auto r = orvel::read_int32_kv(c, k, v); s = std::to_string(v); return r; }},
        {"float32", {"k.f32"},
         [](auto* c, auto* k, std::string& s) { float v = 11; auto r = orvel::read_float32_kv(c, k, v); s = std::to_string(v); return r; }},
        {"token id", {"k.i32", "k.u32"},
         [](auto* c, auto* k, std::string& s) { int32_t v = 11; auto r = orvel::read_token_id_kv(c, k, v); s = std::to_string(v); return r; }},
        {"string array", {"k.arr_str"},
         [](auto* c, auto* k, std::string& s) {
             // Starts non-empty to show that a successful read replaces the contents: k.arr_str
             // renders as "a,bc," with no "old," in front.
             std::vector<std::string> v = {"old"};
             auto r = orvel::read_string_array_kv(c, k, v);
             for (auto& e : v) s += e + ",";
             return r;
         }},
        {"int32 array", {"k.arr_i32"},
         [](auto* c, auto* k, std::string& s) {
             std::vector<int32_t> v = {99};
             auto r = orvel::read_int32_array_kv(c, k, v);
             for (auto e : v) s += std::to_string(e) + ",";
             return r;
         }},
    };
    // Looked up as reader name, slash, key. The token id reader gives -1 for k.u32 because
    // 4294967295 ends up in an int32 with the same bits.
    const std::map<std::string, std::string> present = {
        {"string/k.str", "hello"},        {"bool/k.bool", "true"},        {"uint32/k.u32", "4294967295"},
        {"int32/k.i32", "-7"},            {"float32/k.f32", "1.500000"},  {"token id/k.i32", "-7"},
        {"token id/k.u32", "-1"},         {"string array/k.arr_str", "a,bc,"}, {"int32 array/k.arr_i32", "3,-4,5,"},
    };
    const std::map<std::string, std::string> untouched = {
        {"string", "untouched"}, {"bool", "false"}, {"uint32", "11"}, {"int32", "11"}, {"float32", "11.000000"},
        {"token id", "11"}, {"string array", "old,"}, {"int32 array", "99,"},
    };
    for (const Reader& r : readers) {
        std::string shown;
        EXPECT_EQ(r.read(ctx_, "k.absent", shown), KvResult::Missing) << r.name;
        EXPECT_EQ(shown, untouched.at(r.name)) << r.name << " on a missing key";
        for (const std::string& key : all_keys) {
            // Needed because the array callbacks append to shown; without it the text from one key
            // would run into the next.
            shown.clear();
            // Types are not converted into each other: k.i32 is refused by the uint32 reader
            // although both are 32 bits wide. Only the token id reader takes two types.
            const bool ok = std::find(r.accepts.begin(), r.accepts.end(), key) != r.accepts.end();
            EXPECT_EQ(r.read(ctx_, key.c_str(), shown), ok ? KvResult::Ok : KvResult::WrongType) << r.name << " " << key;
            // at() throws when an entry is missing, so a newly accepted key needs a row in present
            // and a new reader needs one in untouched.
            EXPECT_EQ(shown, ok ? present.at(std::string(r.name) + "/" + key) : untouched.at(r.name))
                << r.name << " " << key;
        }
    }
    // An empty array is a valid value and not a missing key, so the old element must be gone
    // afterwards.
    std::vector<int32_t> v = {1};
    EXPECT_EQ(orvel::read_int32_array_kv(ctx_, "k.arr_i32_empty", v), KvResult::Ok);
    EXPECT_TRUE(v.empty());
    std::string s = "x";
    EXPECT_EQ(orvel::read_string_kv(nullptr, "k.str", s), KvResult::Missing);
}

TEST_F(KvFile, LoggingWrappersTable) {
    // Required readers use one message for a missing key and a wrong type. Optional readers
    // complain about a wrong type alone, since a missing key just selects the default.
    const std::string A = "t: required KV \"%s\" missing or wrong type";
    const std::string B = "t: optional KV \"%s\" has wrong type";
    struct Case {
        const char* what;
        std::function<orvel_status(std::string& shown)> call;
        orvel_status want;
        std::string value; // output afterwards
        std::string msg;   // expected message with %s = key, or "" for none
        const char* key;
    };
    // Each factory returns a callback bound to one key. It captures k as a bare pointer, which
    // works because the keys passed here are string literals.
    auto req_u32 = [this](const char* k) {
        return [this, k](std::string& s) { int32_t v = 5; auto st = orvel::read_required_u32_kv(ctx_, k, "t", v); s = std::to_string(v); return st; };
    };
    auto req_f32 = [this](const char* k) {
        return [this, k](std::string& s) { float v = 5; auto st = orvel::read_required_f32_kv(ctx_, k, "t", v); s = std::to_string(v); return st; };
    };
    auto req_str = [this](const char* k) {
        return [this, k](std::string& s) { std::string v = "5"; auto st = orvel::read_required_string_kv(ctx_, k, "t", v); s = v; return st; };
    };
    auto opt_bool = [this](const char* k) {
        return [this, k](std::string& s) { bool v = false; auto st = orvel::read_optional_bool_kv(ctx_, k, "t", true, v); s = v ? "true" : "false"; return st; };
    };
    auto opt_str = [this](const char* k) {
        return [this, k](std::string& s) { std::string v = "5"; auto st = orvel::read_optional_string_kv(ctx_, k, "t", "def", v); s = v; return st; };
    };
    auto opt_i32 = [this](const char* k) {
        return [this, k](std::string& s) { int32_t v = 5; auto st = orvel::read_optional_int32_kv(ctx_, k, "t", 42, v); s = std::to_string(v); return st; };
    };
    // A failed call must leave the starting value in place, 5 or false, so on a wrong type not
    // even the default is written. Missing optional keys show the defaults: true, "def" and 42.
    // The required u32 reader writes to an int32, hence -1 for 4294967295.
    const Case cases[] = {
        {"required u32 present", req_u32("k.u32"), ORVEL_STATUS_OK, "-1", "", "k.u32"},
        {"required u32 on int32", req_u32("k.i32"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5", A, "k.i32"},
        {"required u32 missing", req_u32("k.absent"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5", A, "k.absent"},
        {"required f32 present", req_f32("k.f32"), ORVEL_STATUS_OK, "1.500000", "", "k.f32"},
        {"required f32 on u32", req_f32("k.u32"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5.000000", A, "k.u32"},
        {"required f32 missing", req_f32("k.absent"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5.000000", A, "k.absent"},
        {"required string present", req_str("k.str"), ORVEL_STATUS_OK, "hello", "", "k.str"},
        {"required string on array", req_str("k.arr_str"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5", A, "k.arr_str"},
        {"required string missing", req_str("k.absent"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5", A, "k.absent"},
        {"optional bool present", opt_bool("k.bool"), ORVEL_STATUS_OK, "true", "", "k.bool"},
        {"optional bool missing", opt_bool("k.absent"), ORVEL_STATUS_OK, "true", "", "k.absent"},
        {"optional bool on u32", opt_bool("k.u32"), ORVEL_STATUS_GGUF_LOAD_ERROR, "false", B, "k.u32"},
        {"optional string present", opt_str("k.str"), ORVEL_STATUS_OK, "hello", "", "k.str"},
        {"optional string missing", opt_str("k.absent"), ORVEL_STATUS_OK, "def", "", "k.absent"},
        {"optional string on bool", opt_str("k.bool"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5", B, "k.bool"},
        {"optional int32 present", opt_i32("k.i32"), ORVEL_STATUS_OK, "-7", "", "k.i32"},
        {"optional int32 missing", opt_i32("k.absent"), ORVEL_STATUS_OK, "42", "", "k.absent"},
        {"optional int32 on u32", opt_i32("k.u32"), ORVEL_STATUS_GGUF_LOAD_ERROR, "5", B, "k.u32"},
    };
    for (const Case& c : cases) {
        orvel::test::LogCapture log;
        std::string shown;
        EXPECT_EQ(c.call(shown), c.want) << c.what;
        EXPECT_EQ(shown, c.value) << c.what;
        if (c.msg.empty()) {
            EXPECT_TRUE(log.messages().empty()) << c.what << ": " << log.joined();
        } else {
            char want[256];
            // The expected text is itself the format string, so it must contain exactly one %s,
            // filled by the key.
            std::snprintf(want, sizeof want, c.msg.c_str(), c.key);
            ASSERT_EQ(log.messages().size(), 1u) << c.what;
            EXPECT_EQ(log.messages()[0].first, ORVEL_LOG_LEVEL_ERROR) << c.what;
            EXPECT_EQ(log.messages()[0].second, want) << c.what;
        }
    }
}

// Flags are read in the order translate, lang_detect, streaming, and each is stored once read. A
// wrong type ends the read without undoing earlier flags: a bad streaming key leaves the other two
// with their new values, while a bad translate key leaves all three as they were.
TEST_F(KvFile, CapabilityFlags) {
    struct Case {
        const char* what;
        std::function<void(FixtureSpec&)> mutate;
        orvel_status want;
        bool translate, lang_detect, streaming; // starting from false, true, false
    };
    const Case cases[] = {
        {"no keys keep the family's values", [](FixtureSpec&) {}, ORVEL_STATUS_OK, false, true, false},
        {"each flag switched", [](FixtureSpec& f) {
             f.set_bool("stt.capability.translate", true).set_bool("stt.capability.lang_detect", false)
              .set_bool("stt.capability.streaming", true);
         }, ORVEL_STATUS_OK, true, false, true},
        {"translate as a string stops before any flag", [](FixtureSpec& f) {
             f.set_str("stt.capability.translate", "yes").set_bool("stt.capability.lang_detect", false)
              .set_bool("stt.capability.streaming", true);
         }, ORVEL_STATUS_GGUF_LOAD_ERROR, false, true, false},
        {"streaming as a string after two were applied", [](FixtureSpec& f) {
             f.set_bool("stt.capability.translate", true).set_bool("stt.capability.lang_detect", false)
              .set_str("stt.capability.streaming", "yes");
         }, ORVEL_STATUS_GGUF_LOAD_ERROR, true, false, false},
        {"a uint32 flag is the wrong type", [](FixtureSpec& f) { f.set_u32("stt.capability.lang_detect", 1); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, false, true, false},
    };
    for (const Case& c : cases) {
        FixtureSpec f("test");
        c.mutate(f);
        open(f);
        orvel_capabilities caps{};
        // Starting with one flag on shows that an absent key keeps the value already there and
        // does not reset it to false.
        caps.lang_detect = true;
        EXPECT_EQ(orvel::read_capability_kv(ctx_, caps), c.want) << c.what;
        EXPECT_EQ(caps.translate, c.translate) << c.what;
        EXPECT_EQ(caps.lang_detect, c.lang_detect) << c.what;
        EXPECT_EQ(caps.streaming, c.streaming) << c.what;
    }
    orvel_capabilities caps{};
    EXPECT_EQ(orvel::read_capability_kv(nullptr, caps), ORVEL_STATUS_INVALID_ARGUMENT);
}

struct M : orvel_model {};

TEST_F(KvFile, LanguageLists) {
    {
        // The file from SetUp has none of the language keys, so the list set beforehand must
        // survive.
        M m;
        m.set_languages({"xx"});
        EXPECT_EQ(orvel::read_languages_kv(ctx_, m), ORVEL_STATUS_OK) << "no keys";
        ASSERT_EQ(m.caps.n_languages, 1);
        EXPECT_STREQ(m.caps.languages[0], "xx");
        EXPECT_TRUE(m.translation_pairs.empty());
    }
    {
        FixtureSpec f("test");
        f.set_arr_str("general.languages", {"en", "de"})
            .set_arr_str("stt.translation.target_languages", {"fr"})
            .set_arr_str("stt.translation.pairs", {"en>fr"});
        open(f);
        M m;
        EXPECT_EQ(orvel::read_languages_kv(ctx_, m), ORVEL_STATUS_OK);
        ASSERT_EQ(m.caps.n_languages, 2);
        EXPECT_STREQ(m.caps.languages[1], "de");
        ASSERT_EQ(m.caps.n_translate_targets, 1);
        EXPECT_STREQ(m.caps.translate_targets[0], "fr");
        EXPECT_TRUE(m.allows_translation_pair("en", "fr"));
        // Both languages are listed on their own, but only en>fr is among the pairs, and being
        // listed does not permit a pair.
        EXPECT_FALSE(m.allows_translation_pair("de", "fr"));
    }
    {
        // A wrong-typed key stops the reader: earlier lists stay, later ones are not read.
        FixtureSpec f("test");
        // The targets, an int32 array here, are read after general.languages and before the pairs.
        // So one language is stored, the target count stays 0, and the valid pair is never
        // reached.
        f.set_arr_str("general.languages", {"en"})
            .set_arr_i32("stt.translation.target_languages", {1})
            .set_arr_str("stt.translation.pairs", {"en>fr"});
        open(f);
        M m;
        // Unlike the optional wrappers, this reader reports a wrong type through its status alone
        // and logs nothing.
        orvel::test::LogCapture log;
        EXPECT_EQ(orvel::read_languages_kv(ctx_, m), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m.caps.n_languages, 1);
        EXPECT_EQ(m.caps.n_translate_targets, 0);
        EXPECT_TRUE(m.translation_pairs.empty());
        EXPECT_TRUE(log.messages().empty());
    }
    M m;
    EXPECT_EQ(orvel::read_languages_kv(nullptr, m), ORVEL_STATUS_INVALID_ARGUMENT);
}

// Both bounds are inclusive: 1 passes for the range [1, 1]. Accepted values log nothing, so the
// first rejected one is also the first message.
TEST(KvRange, CheckedBounds) {
    orvel::test::LogCapture log;
    EXPECT_EQ(orvel::check_kv_range("parakeet", "stt.parakeet.n_layers", 4, 1, 128), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel::check_kv_range("parakeet", "stt.parakeet.n_layers", 1, 1, 1), ORVEL_STATUS_OK);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(orvel::check_kv_range("parakeet", "stt.parakeet.n_layers", -1, 1, 128), ORVEL_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].second, "parakeet: stt.parakeet.n_layers = -1 is out of range [1, 128]");
    EXPECT_EQ(orvel::check_kv_range("p", "k", 129, 1, 128), ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(orvel::check_kv_range_f("p", "f", 0.5, 0.0, 1.0), ORVEL_STATUS_OK);
    // NaN compares false with both bounds, so a test of the form value < lo || value > hi would
    // let it through; the check has to reject whatever is not inside the range.
    EXPECT_EQ(orvel::check_kv_range_f("p", "f", std::nan(""), 0.0, 1.0), ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(orvel::check_kv_range_f("p", "f", 1.5, 0.0, 1.0), ORVEL_STATUS_GGUF_LOAD_ERROR);
}

} // namespace
