// Parakeet's live streams on the synthetic streaming model: the extension
// records, the kinds a model accepts, the two geometries with their messages,
// the window mask, the window bookkeeping, and what a stream decodes against
// what the offline run of the same audio encodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "models/parakeet/model.h"
#include "models/parakeet/stream.h"
#include "models/parakeet/transcript.h"
#include "stream_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::ParakeetModel;
using orvel::parakeet::ParakeetSession;
using orvel::parakeet::TdtToken;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

constexpr int kO = 1280; // samples per encoder frame: 8 × 160

// Owns a model and a session loaded from a fixture file in a temporary directory. The constructor
// does not throw on failure: it stores the status, and a test must check load_status before it
// uses either pointer, since a failed load can leave them null. The directory is declared first,
// so it is destroyed last, after the destructor body has freed the session and the model.
struct Stream {
    TempDir dir;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    orvel_status load_status = ORVEL_STATUS_OK;
    // Log lines captured while the model and session were created, which the tests print when
    // load_status is not OK. It stays empty if the fixture could not be written.
    std::string log;

    // mutate runs after the geometry has filled the spec and before the file is written, so a test
    // can replace metadata keys that the geometry set. Passing nullptr leaves the fixture as
    // generated.
    explicit Stream(const ParakeetGeometry& g, const std::function<void(FixtureSpec&)>& mutate = nullptr) {
        FixtureSpec f = orvel::test::make_parakeet_fixture(g);
        if (mutate) mutate(f);
        const std::string path = (dir / "m.gguf").string();
        // Returning here still completes the constructor, so the destructor runs later with both
        // pointers null.
        if (!f.write(path)) {
            load_status = ORVEL_STATUS_FILE_NOT_FOUND;
            return;
        }
        orvel_model_load_params p;
        orvel_model_load_params_init(&p);
        p.backend = ORVEL_BACKEND_CPU;
        // The capture stays in scope through both the model load and the session setup, so a
        // failure in either step leaves its messages in log.
        LogCapture cap;
        load_status = orvel_model_load_file(path.c_str(), &p, &model);
        if (load_status == ORVEL_STATUS_OK) {
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            sp.n_threads = 2;
            load_status = orvel_session_init(model, &sp, &session);
        }
        log = cap.joined();
    }
    ~Stream() {
        // The session was created from the model, so it goes first. This is the reverse of the
        // order in the constructor.
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // Unchecked downcasts from the public handles to the Parakeet types, which let tests read
    // internal state such as window counters and encoder output. They hold only once load_status
    // is OK, as a null pointer would be dereferenced otherwise.
    ParakeetSession& pk() { return *static_cast<ParakeetSession*>(session); }
    ParakeetModel& pm() { return *static_cast<ParakeetModel*>(model); }
};

// Starts a stream with an explicit window in milliseconds, where -1 in a field asks for the
// model's default. The status is returned unchecked so that tests can also use it for refused
// windows. Both ext and sp live on this function's stack, so their addresses mean nothing once it
// has returned.
orvel_status begin_buffered(orvel_session* s, int left_ms, int chunk_ms, int right_ms) {
    orvel_parakeet_buffered_stream_ext ext;
    orvel_parakeet_buffered_stream_ext_init(&ext);
    ext.left_ms = left_ms;
    ext.chunk_ms = chunk_ms;
    ext.right_ms = right_ms;
    orvel_stream_params sp;
    orvel_stream_params_init(&sp);
    sp.ext = &ext;
    return orvel_stream_begin(s, nullptr, &sp);
}

// A voiced-looking test signal: a few partials with a slow envelope and a
// little noise, deterministic per seed.
std::vector<float> audio(size_t n, uint32_t seed = 7) {
    // The generator is local and freshly seeded, so a seed gives the same samples on each call and
    // a shorter signal is a prefix of a longer one. The standard does not fix the output of
    // normal_distribution across libraries, so tests should compare results within one run and not
    // against stored numbers.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The envelope swings between 0 and 1 at 1.7 Hz, so the signal passes through near silence
        // and full level about every 0.6 seconds. The two partials together stay within 0.5 before
        // the noise is added.
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.7 * t);
        v[i] = static_cast<float>(env * (0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.2 * std::sin(2.0 * M_PI * 660.0 * t)) +
                                  noise(rng));
    }
    return v;
}

// Encoder frames the offline run produces for this audio.
int64_t offline_frames(Stream& st, const std::vector<float>& pcm) {
    // Runs the whole audio in one call, then divides the floats left in enc_out_host by d_model,
    // since a frame is one row of d_model values. This overwrites the session's encoder output, so
    // callers take the count before they begin a stream.
    EXPECT_EQ(orvel_run(st.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK);
    return static_cast<int64_t>(st.pk().enc_out_host.size()) / st.pm().hparams.d_model;
}

// Narrows the length to the 32-bit count the API takes. The longest signal here, 60 * 2 * 1280 +
// 333 = 153933 samples, fits easily. Callers that do not need the clocks leave u null.
orvel_status feed(orvel_session* s, const float* p, size_t n, orvel_stream_update* u = nullptr) {
    return orvel_stream_feed(s, p, static_cast<int32_t>(n), u);
}

// ---- records and kinds ---------------------------------------------------------

TEST(ParakeetStreamRecords, InitWritesEveryByteOfTheDefaults) {
    struct Case {
        const char* what;
        size_t size;
        std::function<void*(void*)> init;
        std::vector<unsigned char> want;
    };
    // The expected bytes spell out the whole record in little-endian order: the size first, then
    // the four kind characters, then the fields. The twelve 0xff bytes of PKBS are three 32-bit -1
    // values for left, chunk and right, and the four of PKST are the single -1 of
    // att_context_right. The remaining bytes must be zero.
    const Case cases[] = {
        {"PKBS",
         32,
         [](void* p) { return static_cast<void*>(orvel_parakeet_buffered_stream_ext_init(static_cast<orvel_parakeet_buffered_stream_ext*>(p))); },
         {32, 0, 0, 0, 0, 0, 0, 0, 'P', 'K', 'B', 'S', 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"PKST",
         24,
         [](void* p) { return static_cast<void*>(orvel_parakeet_stream_ext_init(static_cast<orvel_parakeet_stream_ext*>(p))); },
         {24, 0, 0, 0, 0, 0, 0, 0, 'P', 'K', 'S', 'T', 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The buffer starts as 0xab, a value that occurs nowhere in the expected records. A byte
        // that init skips therefore shows up as a mismatch, and the 8 extra bytes at the end
        // reveal a write past the record.
        std::vector<unsigned char> buf(c.size + 8, 0xab);
        EXPECT_EQ(c.init(buf.data()), buf.data()) << c.what;
        EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + c.size), c.want) << c.what;
        for (size_t i = c.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xab) << c.what << ": wrote past the record";
        EXPECT_EQ(c.init(nullptr), nullptr) << c.what;
    }
}

TEST(ParakeetStreamRecords, AcceptedKindsFollowTheAttentionStyle) {
    // The two models differ only in attention style, so a different answer for the same slot and
    // kind comes from that style. A buffered model takes PKBS and refuses PKST, and a cache-aware
    // model does the opposite.
    ParakeetGeometry cache_aware = orvel::test::stream_fixture_geometry();
    cache_aware.att_style = "chunked_limited";
    Stream buffered(orvel::test::stream_fixture_geometry());
    Stream cached(cache_aware);
    ASSERT_EQ(buffered.load_status, ORVEL_STATUS_OK) << buffered.log;
    ASSERT_EQ(cached.load_status, ORVEL_STATUS_OK) << cached.log;
    const uint32_t pkbs = ORVEL_EXT_KIND('P', 'K', 'B', 'S'), pkst = ORVEL_EXT_KIND('P', 'K', 'S', 'T');
    struct Case {
        const char* what;
        const orvel_model* model;
        // Slot 0 stands for the run slot in the cases below. A kind that is right for the model
        // must still be refused there, which shows that the slot is checked as well as the kind.
        orvel_ext_slot slot;
        uint32_t kind;
        bool want;
    } cases[] = {
        {"buffered model, PKBS", buffered.model, ORVEL_EXT_SLOT_STREAM, pkbs, true},
        {"buffered model, PKST", buffered.model, ORVEL_EXT_SLOT_STREAM, pkst, false},
        {"buffered model, run slot", buffered.model, static_cast<orvel_ext_slot>(0), pkbs, false},
        {"cache-aware model, PKST", cached.model, ORVEL_EXT_SLOT_STREAM, pkst, true},
        {"cache-aware model, PKBS", cached.model, ORVEL_EXT_SLOT_STREAM, pkbs, false},
        {"cache-aware model, run slot", cached.model, static_cast<orvel_ext_slot>(0), pkst, false},
        {"no model", nullptr, ORVEL_EXT_SLOT_STREAM, pkbs, false},
    };
    for (const Case& c : cases) EXPECT_EQ(orvel_model_accepts_ext_kind(c.model, c.slot, c.kind), c.want) << c.what;
}

// ---- geometry ------------------------------------------------------------------

TEST(ParakeetStreamGeometry, BufferedWindowFromTheRecordOrTheMenus) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    // Serves as a printf format for fmt below. This message repeats the request in milliseconds as
    // the caller gave it, with -1 left as it is, because the request failed before it was turned
    // into frames.
    const char* invalid =
        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select the model "
        "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame.";
    // The menu is in encoder frames of 80 ms, so L=0,4,8 means 0, 320 or 640 ms. Messages that end
    // with it show the request after conversion, with defaults filled in: 160 ms of left context
    // and -1 for the rest become (2, 2, 2).
    const std::string menu = "encoder frames not in model menu. Allowed L=0,4,8, C=1,2, R=0,1,2,";
    struct Case {
        const char* what;
        int l, c, r; // ms; -2: no extension at all
        orvel_status want;
        int L, C, R;
        std::string msg;
    };
    char buf[512];
    // Formats into the shared buffer and returns a copy, so the strings stored in the case table
    // do not overwrite one another.
    auto fmt = [&](int a, int b, int c) {
        std::snprintf(buf, sizeof buf, invalid, a, b, c);
        return std::string(buf);
    };
    // There are two stages of refusal. 100 ms is no multiple of 80 and -80 is negative but not -1,
    // so both get the first message. 0 ms for the chunk and 240 ms for the look-ahead are valid
    // multiples, 0 and 3 frames, and fail only when they are looked up in the menu.
    const Case cases[] = {
        {"no extension: the largest of each menu", -2, -2, -2, ORVEL_STATUS_OK, 8, 2, 2, ""},
        {"all -1: the largest of each menu", -1, -1, -1, ORVEL_STATUS_OK, 8, 2, 2, ""},
        {"the server's 160/160", -1, 160, 160, ORVEL_STATUS_OK, 8, 2, 2, ""},
        {"every field given", 320, 80, 0, ORVEL_STATUS_OK, 4, 1, 0, ""},
        {"no left context", 0, 160, 80, ORVEL_STATUS_OK, 0, 2, 1, ""},
        {"chunk not a frame multiple", -1, 100, -1, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0, fmt(-1, 100, -1)},
        {"negative right", -1, -1, -80, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0, fmt(-1, -1, -80)},
        {"left not in the menu", 160, -1, -1, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (2, 2, 2) " + menu},
        {"chunk 0 is in no chunk menu", -1, 0, -1, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (8, 0, 2) " + menu},
        {"right beyond the menu", -1, -1, 240, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (8, 2, 3) " + menu},
    };
    for (const Case& c : cases) {
        // An accepted case leaves a stream open, so the session is reset before the next one
        // begins.
        orvel_stream_reset(st.session);
        LogCapture cap;
        // -2 in the left field means that no stream parameters are passed at all, which is a
        // different path from passing a record whose fields are -1. Both must give the same window
        // of 8, 2 and 2 frames.
        const orvel_status got = c.l == -2 ? orvel_stream_begin(st.session, nullptr, nullptr)
                                           : begin_buffered(st.session, c.l, c.c, c.r);
        EXPECT_EQ(got, c.want) << c.what;
        if (c.want == ORVEL_STATUS_OK) {
            EXPECT_EQ(st.pk().buf_left_frames, c.L) << c.what;
            EXPECT_EQ(st.pk().buf_chunk_frames, c.C) << c.what;
            EXPECT_EQ(st.pk().buf_right_frames, c.R) << c.what;
            // The session keeps the window in frames and in samples, and the two must agree. Left
            // context of 8 frames is 8 * 1280 = 10240 samples.
            EXPECT_EQ(st.pk().buf_left_samples, c.L * kO) << c.what;
            EXPECT_EQ(st.pk().buf_chunk_samples, c.C * kO) << c.what;
            EXPECT_EQ(st.pk().buf_right_samples, c.R * kO) << c.what;
            EXPECT_TRUE(st.pk().buffered_mode) << c.what;
        } else {
            // Looks for the message as a part of the captured log, so prefixes and other lines
            // around it do not matter.
            EXPECT_NE(cap.joined().find(c.msg), std::string::npos) << c.what << "\n got: " << cap.joined();
        }
    }
}

TEST(ParakeetStreamGeometry, RecordsOfTheWrongKindOrSize) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    // The lambdas below return pointers to these two records, so the records must outlive the
    // table. Each lambda runs init before it changes the size, which keeps one case from
    // inheriting the bad size of another.
    orvel_parakeet_buffered_stream_ext pkbs;
    orvel_parakeet_stream_ext pkst;
    struct Case {
        const char* what;
        std::function<const void*()> ext;
        // The same parameters go through the public begin call and directly through the resolver,
        // and both must report the same reason.
        orvel_status begin, resolve;
    } cases[] = {
        {"a PKST record on a buffered model",
         [&] { return static_cast<const void*>(orvel_parakeet_stream_ext_init(&pkst)); }, ORVEL_STATUS_INVALID_ARGUMENT,
         ORVEL_STATUS_INVALID_ARGUMENT},
        {"PKBS shorter than its record",
         [&] {
             // 24 bytes cover the kind but not the whole 32-byte record.
             orvel_parakeet_buffered_stream_ext_init(&pkbs)->struct_size = 24;
             return static_cast<const void*>(&pkbs);
         },
         ORVEL_STATUS_BAD_STRUCT_SIZE, ORVEL_STATUS_BAD_STRUCT_SIZE},
        {"PKBS shorter than a header",
         [&] {
             // The kind starts at byte 8, so a stated size of 8 ends before it. The size must be
             // refused as such, without the kind being taken into account.
             orvel_parakeet_buffered_stream_ext_init(&pkbs)->struct_size = 8;
             return static_cast<const void*>(&pkbs);
         },
         ORVEL_STATUS_BAD_STRUCT_SIZE, ORVEL_STATUS_BAD_STRUCT_SIZE},
    };
    for (const Case& c : cases) {
        orvel_stream_params sp;
        orvel_stream_params_init(&sp);
        sp.ext = c.ext();
        orvel_stream_reset(st.session);
        EXPECT_EQ(orvel_stream_begin(st.session, nullptr, &sp), c.begin) << c.what;
        int L = -9, C = -9, R = -9;
        EXPECT_EQ(orvel::parakeet::resolve_buffered_stream_geom(&st.pm(), &sp, &L, &C, &R), c.resolve) << c.what;
    }
}

TEST(ParakeetStreamGeometry, CacheAwareContextFromTheTrainingMenu) {
    ParakeetGeometry g = orvel::test::stream_fixture_geometry();
    g.att_style = "chunked_limited";
    g.att_left = 70;
    g.att_right = 13;
    Stream st(g, [](FixtureSpec& f) {
        // The flat list holds pairs of left and right context: (70, 13), (64, 6) and (32, 0). A
        // caller names only the right value and gets the left one of the same pair, so 6 gives 64.
        // The error text lists just the right values, 13 6 0.
        f.set_arr_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 64, 6, 32, 0});
    });
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    struct Case {
        const char* what;
        // -3 marks the case without a record because -1 and -2 are both tested as values of the
        // field itself.
        int right; // -3: no extension
        orvel_status want;
        int left_out, right_out;
        const char* msg;
    } cases[] = {
        {"no extension: the model's own", -3, ORVEL_STATUS_OK, 70, 13, nullptr},
        {"-1: the model's own", -1, ORVEL_STATUS_OK, 70, 13, nullptr},
        {"a menu entry picks its left context", 6, ORVEL_STATUS_OK, 64, 6, nullptr},
        {"right context 0", 0, ORVEL_STATUS_OK, 32, 0, nullptr},
        {"below -1", -2, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"not in the menu", 5, ORVEL_STATUS_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=5 not in model's training menu; available: 13 6 0 "},
    };
    for (const Case& c : cases) {
        orvel_parakeet_stream_ext ext;
        orvel_parakeet_stream_ext_init(&ext);
        ext.att_context_right = c.right;
        orvel_stream_params sp;
        orvel_stream_params_init(&sp);
        sp.ext = c.right == -3 ? nullptr : &ext;
        int left = -9, right = -9;
        LogCapture cap;
        // Calls the resolver directly because this fixture cannot open a cache-aware stream, as
        // the last line of the test shows. The geometry rules can still be checked without one.
        EXPECT_EQ(orvel::parakeet::resolve_cache_aware_stream_geom(&st.pm(), &sp, &left, &right), c.want) << c.what;
        if (c.want == ORVEL_STATUS_OK) {
            EXPECT_EQ(left, c.left_out) << c.what;
            EXPECT_EQ(right, c.right_out) << c.what;
        } else {
            EXPECT_NE(cap.joined().find(c.msg), std::string::npos) << c.what << "\n got: " << cap.joined();
        }
    }
    // The fixture's convolution looks ahead, which a cache-aware stream
    // cannot carry: it says so at begin rather than after audio was taken.
    EXPECT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_NOT_IMPLEMENTED);
}

// These models load and can be used, but cannot stream. begin must say so with NOT_IMPLEMENTED and
// leave the session idle. The head cases keep an attention style that can stream, and the style
// case keeps an RNNT head, so a refusal has one cause at a time.
TEST(ParakeetStreamGeometry, HeadsAndStylesThatCannotStream) {
    struct Case {
        const char* what;
        const char* head;
        const char* style;
    } cases[] = {
        {"TDT head", "tdt", "chunked_limited_with_rc"},
        {"CTC head", "ctc", "chunked_limited_with_rc"},
        {"regular attention", "rnnt", "regular"},
    };
    for (const Case& c : cases) {
        ParakeetGeometry g = orvel::test::stream_fixture_geometry();
        g.head = c.head;
        g.att_style = c.style;
        Stream st(g, [&](FixtureSpec& f) {
            // Declares the streaming capability in the file, so that the refusal of regular
            // attention cannot come merely from a false flag.
            if (std::strcmp(c.style, "regular") == 0) f.set_bool("stt.capability.streaming", true);
        });
        ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << c.what << st.log;
        EXPECT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_NOT_IMPLEMENTED) << c.what;
        EXPECT_EQ(orvel_stream_get_state(st.session), ORVEL_STREAM_IDLE) << c.what;
    }
}

// ---- mask ----------------------------------------------------------------------

TEST(ParakeetStreamMask, RowsSeeTheirChunkItsLeftContextAndLookAhead) {
    // 'o' allowed, '.' blocked; row = query frame.
    struct Case {
        const char* what;
        // T is the number of frames in the window and valid is how many of them are not padding.
        // With valid 3 of 4, frame 3 may neither look at others nor be looked at, so its row and
        // its column are both blocked.
        int T, L, C, R, valid;
        std::vector<std::string> rows;
    } cases[] = {
        {"L=C=R=1", 4, 1, 1, 1, 4, {"oo..", "ooo.", ".ooo", "..oo"}},
        {"a padding frame blocks its row and column", 4, 1, 1, 1, 3, {"oo..", "ooo.", ".oo.", "...."}},
        {"chunks of two share their view", 6, 2, 2, 1, 6, {"ooo...", "ooo...", "ooooo.", "ooooo.", "..oooo", "..oooo"}},
        {"no context at all", 4, 0, 2, 0, 4, {"oo..", "oo..", "..oo", "..oo"}},
        {"left context wider than the window", 3, 70, 1, 0, 3, {"o..", "oo.", "ooo"}},
        {"no valid frame", 2, 1, 1, 1, 0, {"..", ".."}},
    };
    for (const Case& c : cases) {
        // Filled with a value that is neither 0 nor minus infinity, so a cell the function leaves
        // unwritten prints as '?' and fails the comparison.
        std::vector<float> m(static_cast<size_t>(c.T * c.T), 123.0f);
        orvel::parakeet::compute_chunked_limited_with_rc_mask(m.data(), c.T, c.L, c.C, c.R, c.valid);
        for (int i = 0; i < c.T; ++i) {
            std::string row;
            for (int t = 0; t < c.T; ++t) {
                const float v = m[static_cast<size_t>(i * c.T + t)];
                // The mask is added to the attention scores before the softmax: 0 leaves a score
                // unchanged and minus infinity gives it no weight. A large negative finite number
                // would not pass here.
                row += v == 0.0f ? 'o' : (std::isinf(v) && v < 0 ? '.' : '?');
            }
            EXPECT_EQ(row, c.rows[static_cast<size_t>(i)]) << c.what << ", row " << i;
        }
    }
}

// ---- windows -------------------------------------------------------------------

TEST(ParakeetStreamWindows, BookkeepingWindowByWindow) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    ASSERT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_OK); // L=8, C=2, R=2
    // Chunk and look-ahead are both 2560 samples. The first window needs both, 5120 samples, and
    // later ones need one more chunk each, because the look-ahead is already there.
    const int Cs = 2 * kO, Rs = 2 * kO;
    const std::vector<float> pcm = audio(static_cast<size_t>(Cs + Rs + 7 * Cs));
    // window k (1-based) after its feed: consumed, left context, decoded frames
    struct Row {
        // In the sixth window 17920 samples are consumed and the window holds 10240 of left
        // context, 2560 to decode and 2560 of look-ahead, 15360 in all. It therefore starts at
        // sample 2560: from here on the window slides instead of growing.
        int64_t consumed, left_ctx, decoded;
    } rows[] = {
        {Cs + Rs, 0, 2},              // [0, C+R): frames 0-1
        {2 * Cs + Rs, Cs, 4},         // left context = what was decoded
        {3 * Cs + Rs, 2 * Cs, 6},
        {4 * Cs + Rs, 3 * Cs, 8},
        {5 * Cs + Rs, 4 * Cs, 10},    // left context reaches L = 8 frames
        {6 * Cs + Rs, 4 * Cs, 12},    // and stays there
        {7 * Cs + Rs, 4 * Cs, 14},
        {8 * Cs + Rs, 4 * Cs, 16},
    };
    ParakeetSession& s = st.pk();
    size_t at = 0;
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        // Each window is fed in two parts, all but one sample and then the last one. This pins the
        // exact sample at which a window runs, and an off-by-one in the threshold fails on either
        // side.
        const size_t want = static_cast<size_t>(k == 0 ? Cs + Rs : Cs);
        // one sample short of the window: nothing happens
        ASSERT_EQ(feed(st.session, pcm.data() + at, want - 1), ORVEL_STATUS_OK);
        EXPECT_EQ(s.buf_window_index, static_cast<int32_t>(k)) << "window " << k + 1;
        ASSERT_EQ(feed(st.session, pcm.data() + at + want - 1, 1), ORVEL_STATUS_OK);
        at += want;
        EXPECT_EQ(s.buf_window_index, static_cast<int32_t>(k + 1));
        EXPECT_EQ(s.buf_consumed_samples, rows[k].consumed) << "window " << k + 1;
        EXPECT_EQ(s.buf_left_ctx_samples, rows[k].left_ctx) << "window " << k + 1;
        EXPECT_EQ(s.buf_decode_samples, Cs) << "window " << k + 1;
        // The look-ahead has been encoded as context but not decoded. It is carried over and
        // becomes the chunk of the next window, which is why consumed runs 2 frames ahead of
        // decoded_frames.
        EXPECT_EQ(s.buf_carried_samples, Rs) << "window " << k + 1;
        EXPECT_EQ(s.decoded_frames, rows[k].decoded) << "window " << k + 1;
    }
    int32_t prev = -1;
    // Token frames count from the start of the stream, not of the window, so they must not fall
    // back when a new window begins. Equal frames are allowed because one frame can emit several
    // tokens.
    for (const TdtToken& t : s.stream_tokens) {
        EXPECT_GE(t.frame, prev) << "token frames run on across windows";
        EXPECT_LT(t.frame, s.decoded_frames);
        prev = t.frame;
    }
    ASSERT_FALSE(s.stream_tokens.empty()) << "the fixture should emit tokens";
    // The first window decodes only frames 0 and 1, so a later frame number shows that the
    // window's offset was added.
    EXPECT_GT(s.stream_tokens.back().frame, 2) << "tokens come from later windows too";
}

// Every encoder frame of the audio is decoded exactly once by the end of the
// stream: as many as the offline run encodes.
TEST(ParakeetStreamWindows, FinalizeDecodesEveryEncoderFrame) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    struct Case {
        const char* what;
        int left_ms, chunk_ms, right_ms;
        // After exactly 4 frames only the first window has run and it decoded 2 of them, so
        // finalize must decode the look-ahead as well. With chunk 1 and look-ahead 1, the first
        // window takes 2 frames and 13 more follow. 900 samples never fill a window, so finalize
        // does all the work.
        size_t n;
    } cases[] = {
        {"exactly one first window", -1, -1, -1, 4 * kO},
        {"a whole number of windows", -1, -1, -1, (4 + 2 * 9) * kO},
        {"a whole number of windows, chunk 1, look-ahead 1", 320, 80, 80, (2 + 13) * kO},
        {"a whole number of windows, no look-ahead", 0, 160, 0, 6 * kO},
        {"a partial last chunk", -1, -1, -1, (4 + 2 * 3) * kO + 700},
        {"shorter than one window", -1, -1, -1, 3 * kO + 11},
        {"shorter than one encoder frame", -1, -1, -1, 900},
    };
    for (const Case& c : cases) {
        const std::vector<float> pcm = audio(c.n, static_cast<uint32_t>(c.n));
        // The offline run uses the same session and overwrites its encoder output, so it comes
        // before the stream is opened. The reset at the end of the loop leaves the session idle
        // for the next run.
        const int64_t want = offline_frames(st, pcm);
        ASSERT_EQ(begin_buffered(st.session, c.left_ms, c.chunk_ms, c.right_ms), ORVEL_STATUS_OK) << c.what;
        ASSERT_EQ(feed(st.session, pcm.data(), pcm.size()), ORVEL_STATUS_OK) << c.what;
        orvel_stream_update u;
        orvel_stream_update_init(&u);
        ASSERT_EQ(orvel_stream_finalize(st.session, &u), ORVEL_STATUS_OK) << c.what;
        EXPECT_EQ(st.pk().decoded_frames, want) << c.what;
        // Once finalized, the stream has nothing waiting: the processed clock has caught up with
        // the audio clock, even where the audio ended inside a chunk.
        EXPECT_EQ(u.pending_ms, 0) << c.what;
        EXPECT_EQ(u.processed_ms, u.audio_ms) << c.what;
        orvel_stream_reset(st.session);
    }
}

// A stream of less than one hop of audio (a detector's blip) makes no
// feature frame: it finalizes with an empty text, as a stream of no audio
// does; one hop and more finalize as before.
TEST(ParakeetStreamWindows, StreamsShorterThanOneHopEndEmpty) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    struct Case {
        const char* what;
        size_t n;
    } cases[] = {{"no audio", 0}, {"one sample", 1}, {"100 samples", 100}, {"one short of a hop", 159},
                 {"one hop", 160}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes at least one sample so that the signal is not an empty vector. In the case without
        // audio that sample is never fed, and the stream goes straight from begin to finalize.
        const std::vector<float> pcm = audio(std::max<size_t>(c.n, 1), 5);
        ASSERT_EQ(begin_buffered(st.session, -1, -1, -1), ORVEL_STATUS_OK);
        if (c.n > 0) ASSERT_EQ(feed(st.session, pcm.data(), c.n), ORVEL_STATUS_OK);
        orvel_stream_update u;
        orvel_stream_update_init(&u);
        ASSERT_EQ(orvel_stream_finalize(st.session, &u), ORVEL_STATUS_OK);
        orvel_stream_text text;
        orvel_stream_text_init(&text);
        ASSERT_EQ(orvel_stream_get_text(st.session, &text), ORVEL_STATUS_OK);
        // Only streams below 160 samples must have an empty text. One hop gives a feature frame,
        // so its text is left open and the test asks just for success and no pending audio. A null
        // text counts as empty.
        if (c.n < 160) EXPECT_STREQ(text.text != nullptr ? text.text : "", "");
        EXPECT_EQ(u.pending_ms, 0);
        orvel_stream_reset(st.session);
    }
}

// The same audio gives the same tokens however it is cut into feeds.
TEST(ParakeetStreamWindows, ResultDoesNotDependOnHowFeedsAreSliced) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    // 52800 samples are 41.25 encoder frames, so the stream ends inside a frame and the partial
    // tail is compared as well.
    const std::vector<float> pcm = audio(static_cast<size_t>(3.3 * 16000));
    struct Out {
        std::vector<TdtToken> tokens;
        std::string text;
    };
    // Runs one full stream, cycling through cuts and clipping the last slice to what is left. cuts
    // must not be empty, and must hold at least one non-zero size or the loop would not advance.
    // The results are copied out before the reset.
    auto stream = [&](const std::vector<size_t>& cuts) {
        Out o;
        EXPECT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_OK);
        size_t at = 0, k = 0;
        while (at < pcm.size()) {
            const size_t n = std::min(cuts[k++ % cuts.size()], pcm.size() - at);
            EXPECT_EQ(feed(st.session, pcm.data() + at, n), ORVEL_STATUS_OK);
            at += n;
        }
        EXPECT_EQ(orvel_stream_finalize(st.session, nullptr), ORVEL_STATUS_OK);
        o.tokens = st.pk().stream_tokens;
        o.text = orvel_full_text(st.session);
        orvel_stream_reset(st.session);
        return o;
    };
    const Out whole = stream({pcm.size()});
    ASSERT_FALSE(whole.tokens.empty());
    // The sizes meet the window limits in different ways: 5120 completes the first window in one
    // feed, 2560 followed by 1 drifts past the limits by a sample each time, and 37, 5000, 999
    // never line up with a chunk.
    const std::vector<std::vector<size_t>> slicings = {{1600}, {1}, {2560, 1}, {37, 5000, 999}, {5120}};
    for (const auto& cuts : slicings) {
        // feeding one sample at a time is slow; only a prefix of slices of 1
        std::vector<size_t> c = cuts;
        // Keeps three feeds of one sample in each cycle of 7003 samples, so tiny feeds happen at
        // several places in the stream without 52800 separate calls.
        if (c == std::vector<size_t>{1}) c = {1, 1, 1, 7000};
        const Out got = stream(c);
        ASSERT_EQ(got.tokens.size(), whole.tokens.size()) << "slices of " << c[0];
        for (size_t i = 0; i < got.tokens.size(); ++i) {
            EXPECT_EQ(got.tokens[i].id, whole.tokens[i].id) << i;
            EXPECT_EQ(got.tokens[i].frame, whole.tokens[i].frame) << i;
            // Exact equality of floats is intended. The slicing must not change which samples form
            // a window, so the same arithmetic runs on the same input.
            EXPECT_EQ(got.tokens[i].confidence, whole.tokens[i].confidence) << i;
        }
        EXPECT_EQ(got.text, whole.text);
    }
}

// Most of a window's mel frames are taken from the window before. Each
// window's features must still equal the front-end's computation of that
// window's samples alone, bit for bit: while the windows grow and once they
// slide, with chunks of one and two frames, for a final window that is no
// whole number of hops, for a new stream after a reset, whose first window
// starts at the same sample as the old stream's windows did, and for a long
// stream, whose audio the session keeps only a few windows of.
TEST(ParakeetStreamWindows, WindowFeaturesEqualTheirOwnComputation) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    ParakeetSession& s = st.pk();
    const orvel::MelFrontend& fe = *st.pm().frontend;
    struct Case {
        const char* what;
        int left_ms, chunk_ms, right_ms;
        // n leaves a remainder beyond whole chunks in each case, so that finalize has a last
        // window to compute. slice is the feed size. It is often no multiple of the chunk, so one
        // feed may complete no window or several.
        size_t n, slice;
        uint32_t seed;
    } cases[] = {
        {"left 8, chunk 2, look-ahead 2", -1, -1, -1, 16 * 2 * kO + 913, 1000, 3},
        {"left 4, chunk 1, look-ahead 1", 320, 80, 80, 14 * kO + 161, kO + 300, 4},
        {"a short stream: every window starts at sample 0", -1, -1, -1, 4 * kO + 2 * 2 * kO + 100, 2 * kO, 5},
        {"after a reset, other audio from sample 0 again", -1, -1, -1, 12 * 2 * kO + 5, 2 * kO, 8},
        {"chunk 2, no look-ahead", 640, 160, 0, 12 * 2 * kO + 1279, 700, 6},
        {"a long stream, its old audio dropped", -1, -1, -1, 60 * 2 * kO + 333, 3001, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> pcm = audio(c.n, c.seed);
        ASSERT_EQ(begin_buffered(st.session, c.left_ms, c.chunk_ms, c.right_ms), ORVEL_STATUS_OK);
        int32_t windows = 0, reused = 0;
        // Recomputes the features of the latest window from the test's own copy of the audio. That
        // copy still has the samples the session may have dropped. A failing ASSERT leaves only
        // this lambda, and that window is then not counted.
        auto check_window = [&](const char* when) {
            // the window just computed: [consumed - n, consumed)
            const int64_t n = s.buf_left_ctx_samples + s.buf_decode_samples + s.buf_carried_samples;
            // The window's position follows from the counters alone. With 17920 samples consumed
            // and 15360 in the window, it starts at 2560. A negative start would mean that the
            // counters claim more audio than was fed.
            const int64_t start = s.buf_consumed_samples - n;
            ASSERT_GE(start, 0) << when;
            std::vector<float> want;
            int32_t nm = 0, nf = 0;
            ASSERT_EQ(fe.compute(pcm.data() + start, static_cast<uint64_t>(n), want, nm, nf, 1), 0) << when;
            ASSERT_EQ(s.mel.size(), want.size()) << when << ", window " << s.buf_window_index;
            // Compares bits and not values, so even a different sign of zero counts as a
            // difference between reused and recomputed features.
            EXPECT_EQ(std::memcmp(s.mel.data(), want.data(), want.size() * sizeof(float)), 0)
                << when << ", window " << s.buf_window_index;
            ++windows;
            reused += s.stream_mel_cache.reused;
        };
        for (size_t at = 0; at < pcm.size(); at += c.slice) {
            const int32_t before = s.buf_window_index;
            ASSERT_EQ(feed(st.session, pcm.data() + at, std::min(c.slice, pcm.size() - at)), ORVEL_STATUS_OK);
            // Only the last window of a feed leaves its features behind.
            if (s.buf_window_index != before) check_window("feed");
            const size_t window = static_cast<size_t>(s.buf_left_samples + s.buf_chunk_samples + s.buf_right_samples);
            // The buffered audio must stay within three windows and one feed. For the default
            // window of 15360 samples and slices of 3001 that is 49081, while the long stream has
            // 153933 samples, so a session that kept everything would fail.
            ASSERT_LE(s.stream_pcm.size(), 3 * window + c.slice) << "at " << at;
        }
        const int32_t before = s.buf_window_index;
        ASSERT_EQ(orvel_stream_finalize(st.session, nullptr), ORVEL_STATUS_OK);
        // Exactly one window must run in finalize. If the audio had ended in a way that left none,
        // the check below would look at the old window again.
        ASSERT_EQ(s.buf_window_index, before + 1) << "the audio leaves a partial chunk to finalize";
        check_window("finalize");
        EXPECT_GE(windows, 4);
        // Once past the first, windows of 6 to 12 encoder frames (48 to 96
        // hops) take all but a chunk and a few edge frames from the window
        // before.
        if (fe.frames_are_local()) {
            EXPECT_GT(reused, windows * 20);
        }
        orvel_stream_reset(st.session);
    }
}

// The window's encoder output computed by a graph of its own, from the
// window's features as the session holds them: every block projects its
// positions inside the graph.
std::vector<float> encode_window_alone(ParakeetSession& s, const ParakeetModel& m) {
    std::vector<float> out;
    orvel::parakeet::BufferedStreamMaskOverride ov;
    ov.left = s.buf_left_frames;
    ov.chunk = s.buf_chunk_frames;
    ov.right = s.buf_right_frames;
    const int64_t n = s.buf_left_ctx_samples + s.buf_decode_samples + s.buf_carried_samples;
    // Counts whole frames of real audio and drops a partial one: 15360 samples give 12, and 700
    // more would still give 12. The frames above this count are treated as padding in both masks.
    ov.valid = static_cast<int32_t>(n / kO);
    const int32_t n_mels = m.hparams.num_mels;
    // These are mel frames, the input length of the graph, and not encoder frames.
    const int32_t frames = static_cast<int32_t>(s.mel.size() / static_cast<size_t>(n_mels));
    ggml_init_params ip{};
    ip.mem_size = 4u << 20;
    // The context holds only the descriptions of tensors and the graph, so a few MiB are enough.
    // The tensor data gets its memory from the graph allocator below.
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    orvel::parakeet::EncoderBuild eb = orvel::parakeet::build_encoder_graph(
        ctx, m.weights, m.hparams, frames, orvel::parakeet::kv_cast_type_for(s.precision), m.backend_name.c_str(),
        &ov, 1, false);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // The inputs can be filled only after allocation, because their tensors have no memory before
    // it. Requiring pos_emb_in makes sure this graph projects positions itself, which is what
    // makes it independent of the projections the stream keeps.
    if (eb.graph != nullptr && eb.pos_emb_in != nullptr && ggml_gallocr_alloc_graph(ga, eb.graph)) {
        ggml_backend_tensor_set(eb.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
        std::vector<float> table, inv_freq;
        const int64_t P = eb.pos_emb_in->ne[1];
        // The table has P rows of relative positions with position 0 in the middle row, (P - 1) /
        // 2. For P = 25 that is row 12, with 12 rows on either side.
        orvel::parakeet::fill_pos_table(table, inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P, (P - 1) / 2);
        ggml_backend_tensor_set(eb.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
        if (eb.chunked_mask_in != nullptr) {
            const int64_t T = eb.chunked_mask_in->ne[0];
            std::vector<float> mask(static_cast<size_t>(T * T));
            orvel::parakeet::compute_chunked_limited_with_rc_mask(mask.data(), static_cast<int>(T), ov.left, ov.chunk,
                                                                 ov.right, ov.valid);
            ggml_backend_tensor_set(eb.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (eb.conv_pad_mask_in != nullptr) {
            const int64_t T = eb.conv_pad_mask_in->ne[0];
            std::vector<float> pad(static_cast<size_t>(T), 0.0f);
            // 1 marks a real frame and 0 padding. With 13 frames of which 12 are valid, the last
            // entry stays 0. The min keeps the fill inside the vector if valid exceeds T.
            std::fill(pad.begin(), pad.begin() + std::min<int64_t>(T, ov.valid), 1.0f);
            ggml_backend_tensor_set(eb.conv_pad_mask_in, pad.data(), 0, pad.size() * sizeof(float));
        }
        if (ggml_backend_graph_compute(cpu, eb.graph) == GGML_STATUS_SUCCESS) {
            // The output is copied to host memory here, as the buffers behind eb.out are released
            // just below.
            out.resize(static_cast<size_t>(ggml_nelements(eb.out)));
            ggml_backend_tensor_get(eb.out, out.data(), 0, out.size() * sizeof(float));
        }
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

// The rows of the window's encoder output the session holds equal rows
// [out_first, ...) of the window's own whole graph, bit for bit, and they
// cover every frame the window decoded. Returns the rows held.
int64_t expect_held_rows_equal_own_graph(ParakeetSession& s, const ParakeetModel& m, const char* when) {
    const std::vector<float> want = encode_window_alone(s, m);
    const int64_t D = m.hparams.d_model;
    const int64_t frames = static_cast<int64_t>(want.size()) / D;
    const int64_t held = static_cast<int64_t>(s.enc_out_host.size()) / D;
    // Row number, counted within the window, at which the held rows begin. It is 0 when the
    // window's whole output is held.
    const int64_t first = s.buf_graph.out_first;
    EXPECT_EQ(s.buf_graph.frames, frames) << when << ", window " << s.buf_window_index;
    // Without this check the memcmp below could read outside the reference. It also catches a
    // failed reference graph, which gives 0 frames, and reports it instead of passing on nothing.
    if (held < 1 || first < 0 || first + held > frames) {
        ADD_FAILURE() << when << ", window " << s.buf_window_index << ": rows " << first << " + " << held << " of "
                      << frames;
        return held;
    }
    EXPECT_EQ(std::memcmp(s.enc_out_host.data(), want.data() + first * D, s.enc_out_host.size() * sizeof(float)), 0)
        << when << ", window " << s.buf_window_index << ", rows " << first << " + " << held << " of " << frames;
    // K is the number of left context frames and so the row of the first decoded frame. With K = 8
    // and a chunk of 2, rows 8 and 9 must be among those held: first may be at most 8, and first +
    // held at least 10. The min covers a window that ends earlier.
    const int64_t K = s.buf_left_ctx_samples / kO;
    EXPECT_LE(first, K) << when << ", window " << s.buf_window_index;
    EXPECT_GE(first + held, std::min<int64_t>(frames, K + s.buf_decode_samples / kO))
        << when << ", window " << s.buf_window_index;
    return held;
}

// Full windows read position projections made once for the stream instead
// of projecting in every window's graph, and compute their last block for
// the decoded frames only. Every window must still encode bit for bit as its
// own graph does: while windows grow, once they are full, in a second stream
// on the session (projections kept) and in one of another geometry
// (projections of another length made anew); with trimming off the whole
// output, with it on the rows the window holds.
TEST(ParakeetStreamWindows, WindowsEncodeAsTheirOwnGraph) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    ParakeetSession& s = st.pk();
    struct Case {
        const char* what;
        int left_ms, chunk_ms, right_ms;
        size_t n;
        uint32_t seed;
    } cases[] = {
        {"left 8, chunk 2, look-ahead 2", -1, -1, -1, 10 * 2 * kO + 700, 3},
        {"the same geometry again, other audio", -1, -1, -1, 9 * 2 * kO + 100, 4},
        {"left 4, chunk 1, look-ahead 1", 320, 80, 80, 12 * kO + 161, 5},
    };
    for (const bool trim : {false, true}) {
        // Set before begin, so that a whole stream runs in one mode. All the cases run on the same
        // session, so what it keeps from one stream is still there for the next, including across
        // the change of geometry in the last case.
        s.buf_trim_rows = trim;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (trim ? ", trimmed" : ", whole windows"));
            const std::vector<float> pcm = audio(c.n, c.seed);
            ASSERT_EQ(begin_buffered(st.session, c.left_ms, c.chunk_ms, c.right_ms), ORVEL_STATUS_OK);
            int32_t kept = 0;
            // Without trimming the session must hold the complete output, so its size has to match
            // too. With trimming it holds a range of rows, and the helper finds the matching part
            // of the reference.
            auto check = [&](const char* when) {
                if (trim) {
                    expect_held_rows_equal_own_graph(s, st.pm(), when);
                } else {
                    const std::vector<float> want = encode_window_alone(s, st.pm());
                    ASSERT_EQ(s.enc_out_host.size(), want.size()) << when << ", window " << s.buf_window_index;
                    EXPECT_EQ(std::memcmp(s.enc_out_host.data(), want.data(), want.size() * sizeof(float)), 0)
                        << when << ", window " << s.buf_window_index;
                }
                // A graph without a position input reads the projections kept for the stream.
                // Counting these shows that the fast path really ran, since equal output alone
                // would also pass if each window still projected its own.
                if (s.buf_graph.graph != nullptr && s.buf_graph.pos_emb_in == nullptr) ++kept;
            };
            // Feeds 2 encoder frames at a time. With a chunk of 2 a feed completes at most one
            // window. With a chunk of 1 it can complete two, and only the second is checked, as
            // its state replaces that of the first.
            for (size_t at = 0; at < pcm.size(); at += 2 * kO) {
                const int32_t before = s.buf_window_index;
                ASSERT_EQ(feed(st.session, pcm.data() + at, std::min<size_t>(2 * kO, pcm.size() - at)),
                          ORVEL_STATUS_OK);
                if (s.buf_window_index != before) check("feed");
            }
            ASSERT_EQ(orvel_stream_finalize(st.session, nullptr), ORVEL_STATUS_OK);
            check("finalize");
            EXPECT_GE(kept, 3) << "full windows read the kept projections";
            orvel_stream_reset(st.session);
        }
    }
    s.buf_trim_rows = true;
}

// At a real model's window (70 frames of left context, chunks of 2 and a
// look-ahead of 2) a window's last block computes a few of its 75 rows. The
// rows it decodes equal the whole window's graph bit for bit in the first,
// the growing, the full and the final windows (one that ends in a partial
// chunk, one that ends on a whole one), and a stream decodes the same tokens
// at the same frames with the same confidences with trimming on and off.
TEST(ParakeetStreamWindows, TrimmedWindowsAtARealGeometry) {
    Stream st(orvel::test::stream_fixture_real_window_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    ParakeetSession& s = st.pk();
    struct Case {
        const char* what;
        // 70 + 2 + 2 = 74 frames fill the first full window. The first case then slides by 12
        // chunks and leaves 900 samples, less than a frame, for finalize. The second slides by 3
        // and ends exactly on a chunk.
        size_t n;
        uint32_t seed;
    } cases[] = {
        {"growing to full windows, a partial last chunk", (70 + 2 + 2 + 2 * 12) * kO + 900, 21},
        {"ending on a whole chunk", (70 + 2 + 2 + 2 * 3) * kO, 22},
    };
    struct Run {
        std::vector<TdtToken> tokens;
        int64_t frames = 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> pcm = audio(c.n, c.seed);
        // Index 0 is the run without trimming and index 1 the one with it, both on the same audio.
        Run runs[2];
        for (const bool trim : {false, true}) {
            s.buf_trim_rows = trim;
            ASSERT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_OK);
            // The stream was begun without a record, so these values come from the model's
            // defaults. The sizes in the table above rely on them.
            ASSERT_EQ(s.buf_left_frames, 70);
            ASSERT_EQ(s.buf_chunk_frames, 2);
            ASSERT_EQ(s.buf_right_frames, 2);
            int32_t checked = 0, full_trimmed = 0;
            auto check = [&](const char* when) {
                // The untrimmed run only supplies tokens for the comparison, so it skips the
                // reference graphs, which encode each checked window a second time.
                if (!trim) return;
                const int64_t held = expect_held_rows_equal_own_graph(s, st.pm(), when);
                ++checked;
                // 74 frames or more means a full window. For 75 frames a quarter is 18 in integer
                // division, so at most 17 rows may be held for the window to count as trimmed.
                if (s.buf_graph.frames >= 74 && held < s.buf_graph.frames / 4) ++full_trimmed;
            };
            for (size_t at = 0; at < pcm.size(); at += 2 * kO) {
                const int32_t before = s.buf_window_index;
                ASSERT_EQ(feed(st.session, pcm.data() + at, std::min<size_t>(2 * kO, pcm.size() - at)),
                          ORVEL_STATUS_OK);
                if (s.buf_window_index != before) check("feed");
            }
            ASSERT_EQ(orvel_stream_finalize(st.session, nullptr), ORVEL_STATUS_OK);
            check("finalize");
            if (trim) {
                EXPECT_GE(checked, 5);
                EXPECT_GE(full_trimmed, 2) << "full windows compute a few rows of their last block";
            }
            // The tokens are copied before the reset that follows, so both runs can be compared
            // after the loop.
            runs[trim ? 1 : 0] = Run{s.stream_tokens, s.decoded_frames};
            orvel_stream_reset(st.session);
        }
        EXPECT_EQ(runs[1].frames, runs[0].frames);
        ASSERT_EQ(runs[1].tokens.size(), runs[0].tokens.size());
        for (size_t i = 0; i < runs[0].tokens.size(); ++i) {
            EXPECT_EQ(runs[1].tokens[i].id, runs[0].tokens[i].id) << i;
            EXPECT_EQ(runs[1].tokens[i].frame, runs[0].tokens[i].frame) << i;
            // Compares the bits of the confidences, which is stricter than == because it tells 0
            // from -0.
            EXPECT_EQ(std::memcmp(&runs[1].tokens[i].confidence, &runs[0].tokens[i].confidence, sizeof(float)), 0)
                << i;
        }
    }
    s.buf_trim_rows = true;
}

// A window whose length is a whole number of frames gives one frame beyond
// its valid ones, with an entirely blocked attention row. Whichever attention
// path evaluates it, nothing non-finite may reach the output.
TEST(ParakeetStreamWindows, EncoderOutputStaysFiniteWithAndWithoutFlashAttention) {
    for (const bool no_flash : {false, true}) {
        // Set before the model is loaded, so that loading, session setup and streaming all run
        // with the variable in place.
        if (no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        Stream st(orvel::test::stream_fixture_geometry());
        ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
        ASSERT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_OK);
        // The feeds of 2 frames make windows of whole frames, the case with a fully blocked row.
        // The 300 samples left over give finalize a window that is no whole number of frames.
        const std::vector<float> pcm = audio(static_cast<size_t>(12 * kO + 300));
        for (size_t at = 0; at < pcm.size(); at += 2 * kO) {
            ASSERT_EQ(feed(st.session, pcm.data() + at, std::min<size_t>(2 * kO, pcm.size() - at)), ORVEL_STATUS_OK);
            // A softmax over a row that is minus infinity throughout gives NaN, which could spread
            // to other frames in later layers. The output is therefore checked after each feed and
            // not only at the end. The first feed is too short for a window, so the first output
            // appears after the second.
            for (float v : st.pk().enc_out_host) ASSERT_TRUE(std::isfinite(v)) << "no_flash " << no_flash;
        }
        ASSERT_EQ(orvel_stream_finalize(st.session, nullptr), ORVEL_STATUS_OK);
        for (float v : st.pk().enc_out_host) ASSERT_TRUE(std::isfinite(v)) << "no_flash " << no_flash;
        for (const TdtToken& t : st.pk().stream_tokens) ASSERT_TRUE(std::isfinite(t.confidence));
        if (no_flash) unsetenv("ORVEL_NO_FLASH");
    }
}

// ---- clocks, updates, result ---------------------------------------------------

TEST(ParakeetStreamUpdates, ClocksRevisionAndCommittedCounts) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    ASSERT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_OK);
    ParakeetSession& s = st.pk();
    const std::vector<float> pcm = audio(40000);
    orvel_stream_update u;
    orvel_stream_update_init(&u);

    ASSERT_EQ(feed(st.session, pcm.data(), 1, &u), ORVEL_STATUS_OK);
    // One sample lasts 62.5 microseconds and the clock keeps whole ones, hence 62. After 16001
    // samples the exact time is 1000062.5, kept as 1000062, which the update reports as 1000 ms.
    EXPECT_EQ(s.stream_audio_us, 62);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.revision, 0);
    EXPECT_EQ(orvel_stream_revision(st.session), 0);
    ASSERT_EQ(feed(st.session, pcm.data() + 1, 16000, &u), ORVEL_STATUS_OK);
    EXPECT_EQ(s.stream_audio_us, 62 + 1000000);
    EXPECT_EQ(u.audio_ms, 1000);

    // Feed until a window adds tokens; then the counts follow the result.
    size_t at = 16001;
    // Read after the first second of audio, which has already run several windows, so the loop
    // compares against the current revision and not against 0.
    int32_t rev = orvel_stream_revision(st.session);
    std::string committed;
    while (at < pcm.size()) {
        const size_t before = s.stream_tokens.size();
        // 1280 samples are half a chunk, so a call completes at most one window and some calls
        // complete none. Both branches below are meant to be reached.
        const size_t n = std::min<size_t>(1280, pcm.size() - at);
        ASSERT_EQ(feed(st.session, pcm.data() + at, n, &u), ORVEL_STATUS_OK);
        at += n;
        const bool grew = s.stream_tokens.size() != before;
        EXPECT_EQ(u.changed, grew) << at;
        if (grew) {
            EXPECT_EQ(orvel_stream_revision(st.session), rev + 1) << "at most one rise per call";
            EXPECT_EQ(u.revision, rev + 1);
            // The processed clock follows the samples consumed, look-ahead included, and not only
            // the decoded ones: 7680 consumed samples give 480 ms although just 4 frames, 320 ms,
            // are decoded by then.
            EXPECT_EQ(u.processed_ms, s.buf_consumed_samples * 1000 / 16000);
            EXPECT_EQ(u.pending_ms, (s.stream_audio_us - s.stream_processed_us) / 1000);
            // While streaming, the result has tokens and text but neither words nor segments.
            EXPECT_EQ(orvel_n_words(st.session), 0);
            EXPECT_EQ(orvel_n_segments(st.session), 0);
        } else {
            EXPECT_EQ(orvel_stream_revision(st.session), rev) << "no new token, no new revision";
        }
        rev = orvel_stream_revision(st.session);
        orvel_stream_text now;
        orvel_stream_text_init(&now);
        ASSERT_EQ(orvel_stream_get_text(st.session, &now), ORVEL_STATUS_OK);
        const std::string c(now.committed, now.committed_len);
        // Tests that the earlier committed text is a prefix of the new one. A shorter text fails
        // as well, because compare then sees strings of different lengths.
        EXPECT_EQ(c.compare(0, committed.size(), committed), 0) << "committed text only grows";
        committed = c;
    }
    ASSERT_FALSE(s.stream_tokens.empty());
    ASSERT_EQ(orvel_stream_finalize(st.session, &u), ORVEL_STATUS_OK);
    EXPECT_TRUE(u.final);
    // finalize raises the revision by one of its own, on top of the last one seen in the loop.
    EXPECT_EQ(u.revision, rev + 1);
    EXPECT_EQ(u.pending_ms, 0);
    // After finalize nothing is provisional: the committed tokens are the whole result, the
    // committed text equals the full text, and the tentative part is empty.
    EXPECT_EQ(orvel_stream_n_committed_tokens(st.session), orvel_n_tokens(st.session));
    orvel_stream_text text;
    orvel_stream_text_init(&text);
    ASSERT_EQ(orvel_stream_get_text(st.session, &text), ORVEL_STATUS_OK);
    EXPECT_STREQ(text.committed, orvel_full_text(st.session));
    EXPECT_EQ(text.tentative_len, 0u);
}

TEST(ParakeetStreamUpdates, AbortStopsTheFeedBeforeItTakesAudio) {
    Stream st(orvel::test::stream_fixture_geometry());
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    ASSERT_EQ(orvel_stream_begin(st.session, nullptr, nullptr), ORVEL_STATUS_OK);
    // The callback asks to abort at the first poll. The 8000 samples would be enough for the first
    // window of 5120, so the empty stream_pcm below shows that the poll comes before the audio is
    // stored.
    orvel_set_abort_callback(st.session, [](void*) { return true; }, nullptr);
    const std::vector<float> pcm = audio(8000);
    EXPECT_EQ(feed(st.session, pcm.data(), pcm.size()), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(orvel_was_aborted(st.session));
    EXPECT_TRUE(st.pk().stream_pcm.empty());
    // An aborted feed leaves the stream in the error state and not idle.
    EXPECT_EQ(orvel_stream_get_state(st.session), ORVEL_STREAM_ERROR);
}

TEST(ParakeetStreamResult, RebuiltFromTheStreamedTokens) {
    // Token 3 is a locale tag: stripped unless special tokens are kept.
    Stream st(orvel::test::stream_fixture_geometry(), [](FixtureSpec& f) {
        std::vector<std::string> pieces;
        // The three bytes are U+2581, which SentencePiece puts in front of a piece that starts a
        // word. It becomes a space in the text, and the one at the very start is dropped, so
        // pieces 1 and 2 give "t1 t2".
        for (int i = 0; i < 11; ++i) pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
        // The tag has no word marker, so when it is kept it follows the previous word without a
        // space: "t2<en-US> t4".
        pieces[3] = "<en-US>";
        pieces.push_back("<blank>");
        f.set_arr_str("tokenizer.ggml.tokens", pieces);
    });
    ASSERT_EQ(st.load_status, ORVEL_STATUS_OK) << st.log;
    struct Case {
        const char* what;
        bool keep;
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {"locale tag stripped", false, {1, 2, 4}, "t1 t2 t4"},
        {"locale tag kept", true, {1, 2, 3, 4}, "t1 t2<en-US> t4"},
    };
    for (const Case& c : cases) {
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        // The choice is handed over with the run parameters at begin, and the rebuild below has to
        // find it in the session, as it is not passed again.
        rp.keep_special_tokens = c.keep;
        orvel_stream_reset(st.session);
        ASSERT_EQ(orvel_stream_begin(st.session, &rp, nullptr), ORVEL_STATUS_OK);
        ParakeetSession& s = st.pk();
        // frames 0, 1, 3, 7: timestamps at 80 ms per frame
        s.stream_tokens = {{1, 0.5f, 0, 1}, {2, 0.25f, 1, 1}, {3, 1.0f, 3, 1}, {4, 0.75f, 7, 1}};
        // Called directly on tokens written by hand, with no audio fed, so the expected text and
        // times do not depend on what the fixture model decodes.
        orvel::parakeet::rebuild_streaming_result_text(&s, &st.pm());
        EXPECT_EQ(s.text, c.text) << c.what;
        ASSERT_EQ(s.tokens.size(), c.ids.size()) << c.what;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const auto& e = s.tokens[i];
            EXPECT_EQ(e.id, c.ids[i]) << c.what;
            // Looked up by id because positions shift when the tag is stripped: index 2 is token 4
            // in the first case and token 3 in the second. The frame must stay with its token.
            const int frame = c.ids[i] == 1 ? 0 : c.ids[i] == 2 ? 1 : c.ids[i] == 3 ? 3 : 7;
            EXPECT_EQ(e.t0_ms, 80 * frame) << c.what;
            // A token covers one encoder frame of 80 ms. Token 4 at frame 7 runs from 560 to 640
            // ms.
            EXPECT_EQ(e.t1_ms, 80 * (frame + 1)) << c.what;
            // -1 means that the token belongs to no word, in line with the empty word list. The
            // segment is 0 even though the segment list is empty too.
            EXPECT_EQ(e.word, -1) << c.what;
            EXPECT_EQ(e.segment, 0) << c.what;
        }
        EXPECT_TRUE(s.words.empty());
        EXPECT_TRUE(s.segments.empty());
        EXPECT_TRUE(s.has_result);
        EXPECT_EQ(s.timestamp_kind, ORVEL_TIMESTAMPS_TOKEN);
    }
    // A rebuild from no tokens must withdraw the earlier result, so has_result and the timestamp
    // kind go back to false and 0 instead of keeping the values of the last case.
    st.pk().stream_tokens.clear();
    orvel::parakeet::rebuild_streaming_result_text(&st.pk(), &st.pm());
    EXPECT_FALSE(st.pk().has_result);
    EXPECT_EQ(st.pk().timestamp_kind, 0);
}

} // namespace
