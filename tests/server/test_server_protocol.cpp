// The server's two modes driven over real streams, on a session of the
// scripted streaming family.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "scripted_stream.h"
#include "server.h"

// The largest single allocation while `g_watch` is set: the server must never
// reserve what a header merely claims.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
} // namespace

// Replacing the global operator new sends the C++ allocations of the whole test program through
// here, the strings and vectors of the server under test included. Memory taken straight from
// malloc is not counted.
void* operator new(size_t n) {
    if (g_watch.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed)) g_largest = n;
    // malloc(0) may return null, which the next line would take for exhausted memory, while
    // operator new has to return a real pointer even for zero bytes.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
// The deletes have to be replaced together with new: the memory comes from malloc, so it must go
// back through free. The sized forms ignore the size they are given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using orvel::test::kAgreeingStreamArch;
using orvel::test::set_words;
using orvel::test::StreamRig;
using orvel::test::StreamSession;

// Shifts, not a memory copy, put the low byte first whatever the host's byte order: 320, which is
// 0x140, becomes 40 01 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A message is a 12-byte header of three little-endian words, then the payload. The third word
// counts bytes, not samples: samples(10) gives 40. The types used below are 1 begin, 2 feed, 3
// finalize, 4 cancel and 5 offline.
std::string msg(uint32_t type, uint32_t sid, const std::string& payload = "") {
    return le32(type) + le32(sid) + le32(static_cast<uint32_t>(payload.size())) + payload;
}

// `n` float32 samples counting up from `first`.
std::string samples(size_t n, float first = 0.0f) {
    std::string s(n * sizeof(float), '\0');
    for (size_t i = 0; i < n; ++i) {
        // A float holds whole numbers exactly up to 2^24, so counts as high as 100002 survive and
        // tests may compare them with ==.
        const float v = first + static_cast<float>(i);
        std::memcpy(&s[i * sizeof(float)], &v, sizeof v);
    }
    return s;
}

// Takes over the file: it is closed here, so the handle is dead afterwards. The flush and the
// rewind allow reading from a stream that was last written to.
std::string slurp(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

struct Result {
    int code;
    std::string out, err;
};

// Runs `fn` on three temporary files in place of the standard streams and keeps its return value
// as the exit code. A file, unlike a pipe, never blocks a writer that has no reader, so `fn` can
// run to its end on this thread before its output is read.
template <typename Fn>
Result drive(const std::string& input, Fn&& fn) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    EXPECT_TRUE(in && out && err);
    std::fwrite(input.data(), 1, input.size(), in);
    // Without the rewind `fn` would start at the end of the input and see an empty stream.
    std::rewind(in);
    Result r;
    r.code = fn(in, out, err);
    std::fclose(in);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

Result serve(orvel_session* s, const std::string& input) {
    return drive(input, [&](FILE* in, FILE* out, FILE* err) { return orvel::server::run_serve(s, in, out, err); });
}

Result plain(orvel_session* s, const std::string& input, int chunk = 160, int right = 160) {
    return drive(input,
                 [&](FILE* in, FILE* out, FILE* err) { return orvel::server::run_plain(s, chunk, right, in, out, err); });
}

// The line a started server prints first. It is a char array, so expectations that go on with a
// literal wrap it in std::string: two char pointers cannot be added.
const char kReady[] = "QK>{\"ready\":true}\n";

// Ten messages give nine lines after the ready line. The feed of 7 and the begin of 1 print
// nothing, the feed of 3200 samples prints two lines, and the other seven print one each.
TEST(ServerServe, ConversationOverOneSession) {
    StreamRig r;
    const std::string input = msg(2, 7, samples(10)) +          // feed before any begin: no answer
                              msg(1, 1) +                       // begin, default lengths
                              msg(2, 1, samples(3200)) +        // two slices, two updates
                              msg(3, 1) +                       // finalize
                              msg(3, 2) +                       // finalize with no stream
                              msg(4, 3) +                       // cancel
                              msg(9, 4, "junk") +               // unknown type
                              msg(5, 5, "ab") +                 // offline, too short for a sample
                              msg(5, 6, samples(2)) +           // offline
                              msg(3, 4294967295u);              // finalize with no stream: the offline text
    const Result res = serve(r.session, input);
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.err, "");
    // A word shows up as tentative first and moves to committed with the next update; the final
    // text joins both. The last id is the largest 32-bit value and must print unsigned, not as -1.
    // The two bytes sent for id 5 are less than one float, so that run has no samples and an empty
    // text.
    EXPECT_EQ(res.out, std::string(kReady) +
                           "QK>{\"sid\":1,\"committed\":\"\",\"tentative\":\"w1\"}\n"
                           "QK>{\"sid\":1,\"committed\":\"w1\",\"tentative\":\" w2\"}\n"
                           "QK>{\"sid\":1,\"final\":\"w1 w2\"}\n"
                           "QK>{\"sid\":2,\"final\":\"\"}\n"
                           "QK>{\"sid\":3,\"cancelled\":true}\n"
                           "QK>{\"sid\":4,\"error\":\"invalid argument\"}\n"
                           "QK>{\"sid\":5,\"offline\":\"\"}\n"
                           "QK>{\"sid\":6,\"offline\":\"offline 2\"}\n"
                           "QK>{\"sid\":4294967295,\"final\":\"offline 2\"}\n");
    // 3210 here would mean that the ten samples fed to id 7 before the begin had reached the
    // family.
    EXPECT_EQ(r.s().samples_fed, 3200);
    // The server cuts a feed into slices of 1600 samples, so 3200 samples make two calls.
    EXPECT_EQ(r.s().feed_calls, 2);
    EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_IDLE);
}

// One session serves one stream at a time: a feed or finalize of an id that
// is not the open stream's gets an error line and its audio never reaches
// the open stream, whose final holds its own audio alone; a begin ends the
// running stream and opens its own.
TEST(ServerServe, OnlyTheOpenStreamsIdReachesIt) {
    // The error line depends on another stream being open. In the first case the last feed of 2
    // comes after 1 was finalized, so no stream is open and it prints nothing, just like a feed
    // before any begin. Stray audio starts at 5000, the open streams' own audio at 0 and 1600.
    struct Case {
        const char* what;
        std::string input;
        std::string out;
        // Samples the family should have received: two feeds of 1600 in either case, strays left
        // out.
        int64_t fed;
    } cases[] = {
        {"interleaved ids",
         msg(1, 1) + msg(2, 1, samples(1600)) + msg(2, 2, samples(1600, 5000.0f)) + msg(3, 2) +
             msg(2, 1, samples(1600, 1600.0f)) + msg(3, 1) + msg(2, 2, samples(1600, 5000.0f)),
         "QK>{\"sid\":1,\"committed\":\"\",\"tentative\":\"w1\"}\n"
         "QK>{\"sid\":2,\"error\":\"stream 2 is not open\"}\n"
         "QK>{\"sid\":2,\"error\":\"stream 2 is not open\"}\n"
         "QK>{\"sid\":1,\"committed\":\"w1\",\"tentative\":\" w2\"}\n"
         "QK>{\"sid\":1,\"final\":\"w1 w2\"}\n",
         3200},
        {"a begin ends the running stream",
         msg(1, 1) + msg(2, 1, samples(1600)) + msg(1, 3) + msg(2, 1, samples(1600, 5000.0f)) +
             msg(2, 3, samples(1600, 1600.0f)) + msg(3, 3),
         "QK>{\"sid\":1,\"committed\":\"\",\"tentative\":\"w1\"}\n"
         "QK>{\"sid\":1,\"error\":\"stream 1 is not open\"}\n"
         // (the scripted family numbers its words across streams)
         "QK>{\"sid\":3,\"committed\":\"w1\",\"tentative\":\" w2\"}\n"
         "QK>{\"sid\":3,\"final\":\"w1 w2\"}\n",
         3200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each case starts the counters at zero and the word numbers at w1.
        StreamRig r;
        const Result res = serve(r.session, c.input);
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.out, kReady + c.out);
        // A single stray feed let through would already make this 4800.
        EXPECT_EQ(r.s().samples_fed, c.fed) << "audio of another id reached the open stream";
    }
}

TEST(ServerServe, BeginPayloadSetsChunkAndRightContext) {
    struct Case {
        const char* what;
        std::string payload;
        const orvel::Arch* arch;
        // Whether the family should see the chunk extension among its stream parameters. When
        // false, the two numbers after it are not compared.
        bool ext;
        int32_t chunk, right;
    };
    // The first payload word becomes chunk_ms, the second right_ms, and bytes after them are
    // ignored. Below eight bytes neither word counts: 320 alone leaves 160 and 160, not 320 and
    // 160. A zero is a value of its own and is not replaced by the default.
    const Case cases[] = {
        {"no payload", "", &orvel::test::kCountingStreamArch, true, 160, 160},
        {"two words", le32(320) + le32(80), &orvel::test::kCountingStreamArch, true, 320, 80},
        {"extra bytes after the two words", le32(0) + le32(240) + "xy", &orvel::test::kCountingStreamArch, true, 0,
         240},
        {"four bytes are not enough", le32(320), &orvel::test::kCountingStreamArch, true, 160, 160},
        {"a model that takes no extension", le32(320) + le32(80), &kAgreeingStreamArch, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRig r(c.arch);
        const Result res = serve(r.session, msg(1, 1, c.payload));
        EXPECT_EQ(res.out, kReady);
        EXPECT_EQ(r.s().begin_calls, 1);
        // The input ends right after the begin, and serve mode leaves the stream as it is: it
        // neither finalizes nor resets it.
        EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_STREAMING);
        // Fatal, because the fields checked below mean something only when the extension arrived.
        // It ends the whole test, not just this case.
        ASSERT_EQ(r.s().seen_ext, c.ext);
        if (!c.ext) continue;
        EXPECT_EQ(r.s().seen_pkbs.kind, ORVEL_EXT_KIND('P', 'K', 'B', 'S'));
        // The payload has no word for the left context, so -1 is expected whatever was sent.
        EXPECT_EQ(r.s().seen_pkbs.left_ms, -1);
        EXPECT_EQ(r.s().seen_pkbs.chunk_ms, c.chunk);
        EXPECT_EQ(r.s().seen_pkbs.right_ms, c.right);
    }
}

// Each failing call answers with an error line, after the stream was reset.
TEST(ServerServe, FailuresAnswerWithErrorLines) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the scripts capture nothing. Each one
        // installs its hook on a new session before the server starts.
        void (*script)(StreamSession&);
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {"begin",
         [](StreamSession& s) {
             s.on_begin = [](StreamSession&, const orvel_run_params*, const orvel_stream_params*) {
                 return ORVEL_STATUS_BACKEND_ERROR;
             };
         },
         msg(1, 8), "QK>{\"sid\":8,\"error\":\"backend error\"}\n"},
        {"feed",
         [](StreamSession& s) {
             // The hook fails on every call and 3200 samples make two slices, so a server that
             // went on after the first failure would print this error twice.
             s.on_feed = [](StreamSession&, const float*, int, orvel_stream_update*) { return ORVEL_STATUS_ABORTED; };
         },
         msg(1, 8) + msg(2, 8, samples(3200)), "QK>{\"sid\":8,\"error\":\"aborted by callback\"}\n"},
        {"finalize",
         [](StreamSession& s) {
             s.on_finalize = [](StreamSession&, orvel_stream_update*) { return ORVEL_STATUS_OUT_OF_MEMORY; };
         },
         msg(1, 8) + msg(3, 8), "QK>{\"sid\":8,\"error\":\"out of memory\"}\n"},
        {"offline",
         [](StreamSession& s) {
             s.on_run = [](StreamSession&, const float*, int, const orvel_run_params*) {
                 return ORVEL_STATUS_AUDIO_TOO_LONG;
             };
         },
         msg(5, 8, samples(4)), "QK>{\"sid\":8,\"error\":\"input audio too long for model context\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRig r;
        c.script(r.s());
        const Result res = serve(r.session, c.input);
        // A failed call costs one error line, not the server: it reads on to the end of the input
        // and still exits with 0.
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.out, kReady + c.out);
        EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_IDLE);
        // This holds for the begin case too, where no stream was ever opened, and for the offline
        // case, which uses none.
        EXPECT_GE(r.s().reset_calls, 1);
    }
    // Only the first slice of a failing feed reaches the family.
    StreamRig r;
    // Index 1 is the "feed" row, so reordering the table would change what is tested here.
    cases[1].script(r.s());
    serve(r.session, cases[1].input);
    EXPECT_EQ(r.s().feed_calls, 1);
}

TEST(ServerServe, FeedPayloadArrivesIntact) {
    // Larger than the first read step, so the buffer grows while reading.
    const size_t n = 100000;
    StreamRig r;
    bool in_order = true;
    // Kept across calls, so the check runs over slice and message borders: the second feed starts
    // at 100000, right where the first one stops.
    float next = 0.0f;
    r.s().on_feed = [&](StreamSession&, const float* x, int count, orvel_stream_update*) {
        for (int i = 0; i < count; ++i) in_order = in_order && x[i] == next++;
        return ORVEL_STATUS_OK;
    };
    const Result res = serve(r.session, msg(1, 1) + msg(2, 1, samples(n)) + msg(2, 1, samples(3, 100000.0f)));
    // The hook replaces the scripted words and sets no text, so there is no update to print.
    EXPECT_EQ(res.out, kReady);
    EXPECT_EQ(r.s().samples_fed, static_cast<int64_t>(n + 3));
    // 100000 samples are 62 full slices and one of 800: (100000 + 1599) / 1600 is 63. The feed of
    // three samples adds one call, as the short slice is not held back to be filled up by the next
    // message.
    EXPECT_EQ(r.s().feed_calls, static_cast<int>((n + 1599) / 1600) + 1);
    EXPECT_TRUE(in_order);
}

TEST(ServerServe, InputThatEndsEarlyEndsTheServerCleanly) {
    struct Case {
        const char* what;
        std::string input;
    };
    // The second case has 7 of 12 header bytes, the third a full header with 4 of its 8 payload
    // bytes. Both are cancels, so acting on a partial message would show as a reset and a printed
    // line. The claimed 0xFFFFFFFF is one byte less than 4 GiB.
    const Case cases[] = {
        {"empty input", ""},
        {"a header cut after 7 bytes", msg(4, 1).substr(0, 7)},
        {"a payload shorter than its header says", msg(4, 1, "12345678").substr(0, 16)},
        {"a header claiming 4 GiB, then nothing", le32(2) + le32(1) + le32(0xFFFFFFFFu)},
        {"a header claiming 4 GiB, then a little", le32(5) + le32(1) + le32(0xFFFFFFFFu) + samples(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRig r;
        // Cleared before the watch starts, so the figure belongs to this case alone. The watch
        // stops before the checks, which may allocate for their own messages.
        g_largest = 0;
        g_watch = true;
        const Result res = serve(r.session, c.input);
        g_watch = false;
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.out, kReady);
        EXPECT_EQ(res.err, "");
        // The limit is 1 MiB, while the claimed length is about 4096 times that, so a buffer sized
        // from the header would stand out at once.
        EXPECT_LT(g_largest.load(), size_t{1} << 20);
        // An incomplete message is dropped whole: the 1000 samples that did arrive are not run
        // either, or the output would hold an offline line.
        EXPECT_EQ(r.s().feed_calls + r.s().reset_calls, 0);
    }
}

TEST(ServerServe, TextsAreEscaped) {
    StreamRig r;
    r.s().on_feed = [](StreamSession& s, const float*, int, orvel_stream_update*) {
        // The literal is split after \x01 because a hex escape takes in all hex digits that
        // follow, and the c would become part of it.
        s.text = "a\tb\x01" "c\"d\\e\nf\rg\x1f h\xC3\xA9\x7f";
        s.has_result = true;
        return ORVEL_STATUS_OK;
    };
    const Result res = serve(r.session, msg(1, 1) + msg(2, 1, samples(1)));
    EXPECT_EQ(res.out, std::string(kReady) +
                           "QK>{\"sid\":1,\"committed\":\"\",\"tentative\":"
                           "\"a\\tb\\u0001c\\\"d\\\\e\\nf\\rg\\u001f h\xC3\xA9\x7f\"}\n");
}

TEST(ServerServe, FeedsThatChangeNothingPrintNothing) {
    StreamRig r;
    r.s().on_feed = [](StreamSession&, const float*, int, orvel_stream_update*) { return ORVEL_STATUS_OK; };
    const Result res = serve(r.session, msg(1, 1) + msg(2, 1, samples(3200)) + msg(3, 1));
    // Two slices without a change print nothing, but the finalize prints its line even for an
    // empty text, so a client can wait for it.
    EXPECT_EQ(res.out, std::string(kReady) + "QK>{\"sid\":1,\"final\":\"\"}\n");
}

TEST(ServerSession, ModelThatDoesNotStreamExitsWithOne) {
    for (const bool serve_mode : {false, true}) {
        StreamRig r;
        r.model.caps.streaming = false;
        const Result res = drive(msg(1, 1), [&](FILE* in, FILE* out, FILE* err) {
            return orvel::server::run_session(r.session, serve_mode, 160, 160, in, out, err);
        });
        EXPECT_EQ(res.code, 1);
        // The refusal comes before the ready line in both modes, and before a stream is begun.
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "error: model does not support streaming\n");
        EXPECT_EQ(r.s().begin_calls, 0);
    }
    // The same call with streaming left on exits with 0 on empty input, which shows that the 1
    // above comes from the capability and not from the session or the input.
    StreamRig r;
    const Result res = drive("", [&](FILE* in, FILE* out, FILE* err) {
        return orvel::server::run_session(r.session, true, 160, 160, in, out, err);
    });
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, kReady);
}

TEST(ServerPlain, StreamsStandardInputToTheEnd) {
    StreamRig r;
    // Two reads of 1600 samples, then two stray bytes that make no sample.
    const Result res = plain(r.session, samples(3200) + "xy", 0, 200);
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, std::string(kReady) +
                           "QK>{\"committed\":\"\",\"tentative\":\"w1\"}\n"
                           "QK>{\"committed\":\"w1\",\"tentative\":\" w2\"}\n"
                           "QK>{\"final\":\"w1 w2\"}\n");
    // A chunk length of 0 reaches the family as 0 and is not taken for "use the default".
    EXPECT_EQ(r.s().seen_pkbs.chunk_ms, 0);
    EXPECT_EQ(r.s().seen_pkbs.right_ms, 200);
    // Plain mode finalizes when its input ends, unlike serve mode, which leaves an open stream
    // running.
    EXPECT_EQ(orvel_stream_get_state(r.session), ORVEL_STREAM_FINALIZED);
}

TEST(ServerPlain, EmptyInputFinalizesAtOnce) {
    StreamRig r;
    const Result res = plain(r.session, "");
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, std::string(kReady) + "QK>{\"final\":\"\"}\n");
    // The stream is still begun and finalized, but the family is not called with a feed of zero
    // samples.
    EXPECT_EQ(r.s().feed_calls, 0);
    EXPECT_EQ(r.s().finalize_calls, 1);
}

TEST(ServerPlain, FailedStreamCallsExitWithOne) {
    struct Case {
        const char* what;
        void (*script)(StreamSession&);
        std::string out;
        std::string err;
    };
    // The expected output shows how far each run came. Plain mode prints the ready line only after
    // the begin succeeded, so a failed begin leaves the output empty, while serve mode is ready
    // before it reads its first message.
    const Case cases[] = {
        {"begin",
         [](StreamSession& s) {
             s.on_begin = [](StreamSession&, const orvel_run_params*, const orvel_stream_params*) {
                 return ORVEL_STATUS_BACKEND_ERROR;
             };
         },
         "", "error: stream_begin: backend error\n"},
        {"feed",
         [](StreamSession& s) {
             s.on_feed = [](StreamSession&, const float*, int, orvel_stream_update*) { return ORVEL_STATUS_ABORTED; };
         },
         kReady, "error: stream_feed: aborted by callback\n"},
        {"finalize",
         [](StreamSession& s) {
             s.on_finalize = [](StreamSession&, orvel_stream_update*) { return ORVEL_STATUS_INVALID_ARGUMENT; };
         },
         std::string(kReady) + "QK>{\"committed\":\"\",\"tentative\":\"w1\"}\n",
         "error: stream_finalize: invalid argument\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRig r;
        c.script(r.s());
        // 100 samples are less than one read of 1600, yet they are fed at the end of input. That
        // is why the finalize case has an update line before its error.
        const Result res = plain(r.session, samples(100));
        EXPECT_EQ(res.code, 1);
        EXPECT_EQ(res.out, c.out);
        EXPECT_EQ(res.err, c.err);
    }
}

} // namespace
