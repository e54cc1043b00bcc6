/*
 * Checks how model files are opened and how sessions are created, owned and closed, with the
 * weight on refusals. Small files are written to a temporary directory and passed to
 * orvel_model_load_file, orvel_open or orvel::Loader, and the status, the output pointer and the
 * captured log are compared with tables. The session tests on hand-made models need no file: a
 * descriptor holding fake_init makes orvel_session_init end in a function that records its
 * arguments. That record lives in the globals g_seen, g_inits and g_init_result, so a test has to
 * reset or restore them around its own calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/registry.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// Names to try as general.architecture. Adding one needs no matching family in the build, because
// the test that walks the list asks find_arch first and skips the names that have one.
const char* const kArchNames[] = {
    "parakeet", "cohere_asr", "canary",     "qwen3_asr",      "voxtral",        "voxtral_realtime",
    "canary_qwen", "whisper", "moonshine",  "moonshine_streaming", "sensevoice", "funasr_nano",
    "gigaam",   "granite_speech", "granite_speech_nar", "medasr",
};

// Runs the library's initialiser first and then overwrites the size as well, so a test can claim 8
// bytes while the memory behind the claim is still a whole record.
orvel_model_load_params load_params(uint64_t size, int32_t backend, int32_t gpu) {
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.struct_size = size;
    p.backend = backend;
    p.gpu_device = gpu;
    return p;
}

// Every way a file or a request can be refused before a family is reached.
TEST(ModelLoad, RefusalTable) {
    TempDir dir;
    ASSERT_TRUE(orvel::test::write_file(dir / "empty.bin", ""));
    ASSERT_TRUE(orvel::test::write_file(dir / "three.bin", "GGU"));
    // The length is given because the text holds zero bytes; from the bare literal the string
    // would end after five bytes. Twelve bytes are enough for the magic and a version, but not for
    // a whole header.
    ASSERT_TRUE(orvel::test::write_file(dir / "garbage.bin", std::string("GGUF\x03\x00\x00\x00\xff\xff\xff\xff", 12)));
    ASSERT_TRUE(orvel::test::write_file(dir / "noise.bin", "this is not a model file at all"));
    // Eight bytes again need an explicit length. The first four send the file to the whisper
    // reader, and the table expects that reader to run out of data on its hparams.
    ASSERT_TRUE(orvel::test::write_file(dir / "legacy.bin", std::string("lmgg\x00\x00\x00\x00", 8)));
    ASSERT_TRUE(orvel::test::write_file(dir / "plain", "x"));
    FixtureSpec no_arch;
    no_arch.set_str("stt.variant", "tdt");
    // A missing architecture key is expected to be a load error. UNSUPPORTED_ARCHITECTURE is kept
    // for files whose name could be read but matched nothing.
    ASSERT_TRUE(no_arch.write(dir / "no_arch.gguf"));
    FixtureSpec num_arch;
    // The key exists but holds a number. It must be refused like an absent key, not turned into
    // the text "3".
    num_arch.set_u32("general.architecture", 3);
    ASSERT_TRUE(num_arch.write(dir / "num_arch.gguf"));
    FixtureSpec num_variant("parakeet");
    num_variant.set_u32("stt.variant", 1);
    ASSERT_TRUE(num_variant.write(dir / "num_variant.gguf"));
    ASSERT_TRUE(FixtureSpec("parakeet2", "tdt").write(dir / "unknown.gguf"));
    ASSERT_TRUE(FixtureSpec("Parakeet").write(dir / "upper.gguf"));
    ASSERT_TRUE(FixtureSpec("parakeet").write(dir / "parakeet.gguf"));

    // A stated size of 8 is refused outright, while the 16 used by the next two records passes the
    // size check, so their backend numbers get judged.
    const orvel_model_load_params small = load_params(8, 0, 0);
    const orvel_model_load_params bad6 = load_params(16, 6, 0);
    const orvel_model_load_params badneg = load_params(16, -1, 0);
    struct Case {
        const char* what;
        std::string path;
        const orvel_model_load_params* params;
        orvel_status want;
        const char* msg; // a logged message that must appear, or null for silence
    };
    // Rows with two things wrong fix the order of the checks: the last one joins backend 6 with a
    // missing path and expects INVALID_ARGUMENT, not FILE_NOT_FOUND. The directory row expects a
    // short read because the path does exist and fails when its first bytes are wanted.
    const Case cases[] = {
        {"missing path", (dir / "nope.gguf").string(), nullptr, ORVEL_STATUS_FILE_NOT_FOUND, nullptr},
        {"parent is a file", (dir / "plain" / "m.gguf").string(), nullptr, ORVEL_STATUS_FILE_NOT_FOUND, nullptr},
        {"empty file", (dir / "empty.bin").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "orvel_model_load_file: short read on file magic for "},
        {"three bytes", (dir / "three.bin").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "short read on file magic"},
        {"a directory", dir.path().string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR, "short read on file magic"},
        {"bad gguf header", (dir / "garbage.bin").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"not gguf", (dir / "noise.bin").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"no architecture", (dir / "no_arch.gguf").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"numeric architecture", (dir / "num_arch.gguf").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"numeric variant", (dir / "num_variant.gguf").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"unknown architecture", (dir / "unknown.gguf").string(), nullptr, ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE,
         nullptr},
        {"names compare case-sensitively", (dir / "upper.gguf").string(), nullptr,
         ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"legacy whisper file", (dir / "legacy.bin").string(), nullptr, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: short read on hparams"},
        {"load params of 8 bytes", (dir / "parakeet.gguf").string(), &small, ORVEL_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"backend 6", (dir / "parakeet.gguf").string(), &bad6, ORVEL_STATUS_INVALID_ARGUMENT,
         "orvel_model_load_file: invalid backend request 6"},
        {"backend -1", (dir / "parakeet.gguf").string(), &badneg, ORVEL_STATUS_INVALID_ARGUMENT,
         "orvel_model_load_file: invalid backend request -1"},
        {"backend checked before the path", (dir / "nope.gguf").string(), &bad6, ORVEL_STATUS_INVALID_ARGUMENT,
         "invalid backend request 6"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The address is never dereferenced; it just has to be non-null. Starting from null would
        // hide a loader that leaves the output alone when it fails.
        orvel_model* model = reinterpret_cast<orvel_model*>(&log); // must be overwritten with null
        EXPECT_EQ(orvel_model_load_file(c.path.c_str(), c.params, &model), c.want) << c.what;
        EXPECT_EQ(model, nullptr) << c.what;
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << c.what << ": " << log.joined();
            for (const auto& m : log.messages()) EXPECT_EQ(m.first, ORVEL_LOG_LEVEL_ERROR) << c.what;
        } else {
            // Silence has two grades. A missing file, an unsupported architecture or a bad struct
            // size must log nothing at all. A GGUF load error may carry text from the parser
            // below, but the loop that follows refuses a message that names orvel_model_load_file.
            EXPECT_TRUE(log.messages().empty() || c.want == ORVEL_STATUS_GGUF_LOAD_ERROR)
                << c.what << ": " << log.joined();
            for (const auto& m : log.messages()) {
                EXPECT_EQ(m.second.find("orvel_model_load_file"), std::string::npos) << c.what << ": " << m.second;
            }
        }
    }

    orvel_model* model = nullptr;
    EXPECT_EQ(orvel_model_load_file(nullptr, nullptr, &model), ORVEL_STATUS_INVALID_ARGUMENT);
    // The file is the same one the backend rows use, so the null output pointer is what gets this
    // call refused.
    EXPECT_EQ(orvel_model_load_file((dir / "parakeet.gguf").c_str(), nullptr, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
}

// Until a family is part of the build, every one of its names is refused the
// same way as an unknown name.
TEST(ModelLoad, KnownNamesWithoutFamilyAreUnsupported) {
    TempDir dir;
    for (const char* name : kArchNames) {
        // The set of names tested shrinks by itself as families join the build, so the list needs
        // no edit then.
        if (orvel::find_arch(name) != nullptr) continue; // that family is built
        const auto path = dir / (std::string(name) + ".gguf");
        ASSERT_TRUE(FixtureSpec(name, "x").write(path));
        orvel_model* model = nullptr;
        EXPECT_EQ(orvel_model_load_file(path.c_str(), nullptr, &model), ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE)
            << name;
        EXPECT_EQ(model, nullptr);
        orvel_session* s = nullptr;
        // The one-call route has to give the same status as the plain load above and leave no
        // session behind.
        EXPECT_EQ(orvel_open(path.c_str(), nullptr, nullptr, &s), ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE) << name;
        EXPECT_EQ(s, nullptr);
    }
}

TEST(Loader, ReadsArchitectureVariantAndStringMetadata) {
    TempDir dir;
    FixtureSpec f("whisper", "large-v3");
    f.set_str("general.name", "tiny test")
        .set_str("tokenizer.ggml.model", "gpt2")
        .set_str("stt.empty", "")
        .set_u32("stt.n_layers", 4)
        .set_bool("stt.flag", true)
        .set_arr_str("general.languages", {"en", "de"})
        .add_tensor("w", {4});
    ASSERT_TRUE(f.write(dir / "m.gguf"));

    orvel::Loader loader;
    ASSERT_EQ(loader.open((dir / "m.gguf").c_str()), ORVEL_STATUS_OK);
    EXPECT_EQ(loader.path, (dir / "m.gguf").string());
    EXPECT_EQ(loader.arch_name, "whisper");
    EXPECT_EQ(loader.variant, "large-v3");
    ASSERT_NE(loader.gguf, nullptr);
    // The comparison is exact, so it also proves what is left out: the integer, the flag and the
    // string list are absent. A string with an empty value is present, which lets a reader tell an
    // empty entry from a missing key.
    const std::map<std::string, std::string> want = {
        {"general.architecture", "whisper"}, {"general.name", "tiny test"}, {"stt.empty", ""},
        {"stt.variant", "large-v3"},         {"tokenizer.ggml.model", "gpt2"},
    };
    EXPECT_EQ(loader.meta, want);

    FixtureSpec plain("moonshine");
    ASSERT_TRUE(plain.write(dir / "p.gguf"));
    // A second Loader is used so that "large-v3" from the first file cannot linger and mask a
    // variant that was not set.
    orvel::Loader other;
    ASSERT_EQ(other.open((dir / "p.gguf").c_str()), ORVEL_STATUS_OK);
    EXPECT_EQ(other.variant, "") << "a missing stt.variant leaves the variant empty";

    const struct {
        const char* what;
        const char* path;
        orvel_status want;
    } refusals[] = {
        {"null path", nullptr, ORVEL_STATUS_INVALID_ARGUMENT},
        {"missing", "/nonexistent/m.gguf", ORVEL_STATUS_FILE_NOT_FOUND},
    };
    for (const auto& r : refusals) {
        // Each row gets its own Loader, so a null gguf afterwards speaks for this refusal alone.
        orvel::Loader l;
        EXPECT_EQ(l.open(r.path), r.want) << r.what;
        EXPECT_EQ(l.gguf, nullptr) << r.what;
    }
}

// A family stand-in: records what the core passes to init_context.
struct FakeModel : orvel_model {};
struct FakeSession : orvel_session {};

// Holds a copy of the record, not its address. ParameterTable frees the caller's block before it
// reads these values.
orvel_session_params g_seen{};
// Counts calls that return an error too, so zero proves that the core refused before it reached
// the family.
int g_inits = 0;
// What fake_init answers. Any value other than OK makes it return before it allocates a session.
orvel_status g_init_result = ORVEL_STATUS_OK;

// The error path leaves *out untouched, so callers cannot count on it to write null. On success
// the session comes from new and belongs to the caller until orvel_session_free or orvel_close.
orvel_status fake_init(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    ++g_inits;
    g_seen = *params;
    if (g_init_result != ORVEL_STATUS_OK) return g_init_result;
    auto* s = new FakeSession;
    s->model = model;
    s->n_threads = params->n_threads;
    s->n_ctx = params->n_ctx;
    *out = s;
    return ORVEL_STATUS_OK;
}

// The entries are positional: fake_init has to stay third, or the core would find it in another
// slot. kNoInitArch below has null in that place.
const orvel::Arch kFakeArch = {"fake", nullptr, fake_init, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr};
const orvel::Arch kNoInitArch = {"noinit", nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr,  nullptr, nullptr, nullptr, nullptr};

// Session parameter records as callers may pass them, including one of only
// 16 bytes in its own heap block: a read of n_ctx would reach past it.
TEST(SessionInit, ParameterTable) {
    // The model sits on the stack and serves a session per accepted row, so a session that deleted
    // its model would break the test.
    FakeModel model;
    model.arch = &kFakeArch;
    struct Case {
        const char* what;
        uint64_t size;
        int32_t n_threads, precision, n_ctx;
        orvel_status want;
        // Differs from n_ctx in one accepted row: the 16-byte record is given -5 and the family
        // must see 0. Had -5 been read, the row would fail as a negative n_ctx does.
        int32_t seen_ctx;
    };
    // The sizes sit around n_ctx, which takes bytes 16 to 19: a record of 16 ends just before it
    // and one of 20 just after it.
    const Case cases[] = {
        {"defaults", 24, 0, 0, 0, ORVEL_STATUS_OK, 0},
        {"all set", 24, 4, 2, 512, ORVEL_STATUS_OK, 512},
        {"record of 20 bytes reaches n_ctx", 20, 1, 1, 64, ORVEL_STATUS_OK, 64},
        {"record of 16 bytes: n_ctx not read", 16, 2, 0, -5, ORVEL_STATUS_OK, 0},
        {"record of 8 bytes", 8, 0, 0, 0, ORVEL_STATUS_BAD_STRUCT_SIZE, 0},
        {"negative threads", 24, -1, 0, 0, ORVEL_STATUS_INVALID_ARGUMENT, 0},
        {"precision -1", 24, 0, -1, 0, ORVEL_STATUS_INVALID_ARGUMENT, 0},
        {"precision 3", 24, 0, 3, 0, ORVEL_STATUS_INVALID_ARGUMENT, 0},
        {"negative n_ctx", 24, 0, 0, -1, ORVEL_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        // The block is as large as the stated size, with a floor of 16: 8 gives 16, 16 gives 16,
        // 20 gives 20 and 24 gives 24. A tight block lets a memory checker notice a read past the
        // stated end.
        const size_t bytes = c.size < 24 ? (c.size < 16 ? 16 : c.size) : 24;
        auto* raw = static_cast<unsigned char*>(std::malloc(bytes));
        std::memset(raw, 0, bytes);
        orvel_session_params full{};
        full.struct_size = c.size;
        full.n_threads = c.n_threads;
        full.precision = c.precision;
        full.n_ctx = c.n_ctx;
        // Copies no more than the block holds, so in the 16-byte row the -5 stays behind in full.
        std::memcpy(raw, &full, bytes);
        g_inits = 0;
        g_seen = {};
        orvel_session* s = reinterpret_cast<orvel_session*>(raw); // must be overwritten
        EXPECT_EQ(orvel_session_init(&model, reinterpret_cast<orvel_session_params*>(raw), &s), c.want) << c.what;
        // Freed as soon as init returns, which also means that neither the session nor g_seen may
        // point into the caller's record.
        std::free(raw);
        if (c.want != ORVEL_STATUS_OK) {
            EXPECT_EQ(s, nullptr) << c.what;
            EXPECT_EQ(g_inits, 0) << c.what;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.what;
        // Even the 16-byte caller is expected to show up here as 24: the core hands over its own
        // full-size record instead of the caller's.
        EXPECT_EQ(g_seen.struct_size, sizeof(orvel_session_params)) << c.what << ": families see a full record";
        EXPECT_EQ(g_seen.n_threads, c.n_threads) << c.what;
        EXPECT_EQ(g_seen.precision, c.precision) << c.what;
        EXPECT_EQ(g_seen.n_ctx, c.seen_ctx) << c.what;
        EXPECT_EQ(orvel_get_model(s), &model);
        orvel_session_free(s); // borrows: the model stays
    }

    orvel_session* s = nullptr;
    // Cleared so that the 24 checked below can come from this call alone.
    g_seen = {};
    ASSERT_EQ(orvel_session_init(&model, nullptr, &s), ORVEL_STATUS_OK) << "null params mean defaults";
    EXPECT_EQ(g_seen.struct_size, 24u);
    orvel_close(s);
}

TEST(SessionInit, MissingModelOrEntry) {
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel_session_init(nullptr, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    FakeModel m;
    // The output pointer is checked before the descriptor: the same model without a descriptor
    // gives NOT_IMPLEMENTED on the next line, where the pointer is valid.
    EXPECT_EQ(orvel_session_init(&m, nullptr, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_session_init(&m, nullptr, &s), ORVEL_STATUS_NOT_IMPLEMENTED) << "no descriptor";
    m.arch = &kNoInitArch;
    EXPECT_EQ(orvel_session_init(&m, nullptr, &s), ORVEL_STATUS_NOT_IMPLEMENTED) << "no init_context";
    m.arch = &kFakeArch;
    g_init_result = ORVEL_STATUS_UNSUPPORTED_VARIANT;
    EXPECT_EQ(orvel_session_init(&m, nullptr, &s), ORVEL_STATUS_UNSUPPORTED_VARIANT) << "family status passed on";
    EXPECT_EQ(s, nullptr);
    // The global outlives the test. Left at the error, it would make fake_init fail for later
    // tests in the same process, such as SessionLifecycle.
    g_init_result = ORVEL_STATUS_OK;
}

// An owning session frees its model after itself; a borrowing one never.
struct CountingModel : orvel_model {
    explicit CountingModel(int* n) : count(n) {}
    // Override compiles only because the base destructor is virtual, so the count also moves when
    // the core deletes through an orvel_model pointer.
    ~CountingModel() override { ++*count; }
    // Borrowed from the test; the counter has to outlive the model, since the destructor writes to
    // it.
    int* count;
};

TEST(SessionLifecycle, OwnershipAndFlags) {
    int freed = 0;
    // On the heap because the owning session deletes it at the end of the test.
    auto* model = new CountingModel(&freed);
    model->arch = &kFakeArch;
    orvel_session* borrowed = nullptr;
    ASSERT_EQ(orvel_session_init(model, nullptr, &borrowed), ORVEL_STATUS_OK);
    orvel_session_free(borrowed);
    EXPECT_EQ(freed, 0);

    orvel_session* owner = nullptr;
    ASSERT_EQ(orvel_session_init(model, nullptr, &owner), ORVEL_STATUS_OK);
    // Set by hand, as a session from orvel_session_init starts as a borrower. Just one session may
    // hold the flag, or the model would be deleted twice.
    owner->owns_model = true;

    EXPECT_FALSE(orvel_was_aborted(owner));
    EXPECT_FALSE(orvel_was_truncated(owner));
    owner->aborted = true;
    owner->truncated = true;
    EXPECT_TRUE(orvel_was_aborted(owner));
    EXPECT_TRUE(orvel_was_truncated(owner));

    int calls = 0;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches its
    // counter through the user data. The first call raises 0 to 1 and returns true.
    orvel_set_abort_callback(owner, [](void* ud) { return ++*static_cast<int*>(ud) > 0; }, &calls);
    ASSERT_NE(owner->abort_callback, nullptr);
    EXPECT_TRUE(owner->abort_callback(owner->abort_user_data));
    EXPECT_EQ(calls, 1);
    orvel_set_abort_callback(owner, nullptr, nullptr);
    EXPECT_EQ(owner->abort_callback, nullptr);

    // Frees the session and, through owns_model, the model; a count of exactly 1 rules out a
    // missed and a double delete.
    orvel_close(owner);
    EXPECT_EQ(freed, 1);

    // Null objects are ignored everywhere.
    orvel_close(nullptr);
    orvel_session_free(nullptr);
    orvel_model_free(nullptr);
    orvel_set_abort_callback(nullptr, nullptr, nullptr);
    EXPECT_FALSE(orvel_was_aborted(nullptr));
    EXPECT_FALSE(orvel_was_truncated(nullptr));
    EXPECT_EQ(orvel_get_model(nullptr), nullptr);
}

TEST(Open, RefusalsLeaveNothing) {
    TempDir dir;
    ASSERT_TRUE(FixtureSpec("parakeet").write(dir / "m.gguf"));
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel_open((dir / "m.gguf").c_str(), nullptr, nullptr, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_open((dir / "none.gguf").c_str(), nullptr, nullptr, &s), ORVEL_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    // The file exists here, so the stated size of 4 is what the refusal is about.
    const orvel_model_load_params small = load_params(4, 0, 0);
    EXPECT_EQ(orvel_open((dir / "m.gguf").c_str(), &small, nullptr, &s), ORVEL_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(s, nullptr);
}

} // namespace
