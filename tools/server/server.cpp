/*
 * Drives one speech recognition session from a binary input stream and writes the results as
 * flushed JSON lines. server_main opens the session and run_session checks that the model can
 * stream, then picks a mode. Plain mode feeds raw samples to a single stream until input ends;
 * serve mode reads framed messages and hands them to dispatch. Both modes share begin_stream,
 * feed_all and the Out writer. Serve mode has one session for all ids, so open_sid records which
 * id began the current stream.
 */
#include "server.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace orvel::server {

namespace {

// Feeds go to the library in slices of this many samples, so updates come at
// least every 100 ms of audio.
constexpr int32_t kSliceSamples = 1600;
// Used for lengths left off the command line and for a begin message whose payload is too short to
// carry them.
constexpr int kDefaultMs = 160;
// A header is three little-endian 32-bit values: type, stream id and payload length in bytes.
constexpr size_t kHeaderBytes = 12;
// The payload buffer grows by what has arrived, never by what a header claims.
constexpr size_t kMinReadStep = 64 * 1024;

// These numbers are the wire format, so changing one breaks existing clients.
enum MessageType : uint32_t { kBegin = 1, kFeed = 2, kFinalize = 3, kCancel = 4, kOffline = 5 };

// Building the value byte by byte makes it independent of host byte order and alignment: 40 06 00
// 00 gives 0x640 = 1600.
uint32_t read_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Writes one JSON object per line and flushes after each, so a client reading a pipe sees it at
// once. The FILE is borrowed and never closed here.
class Out {
public:
    explicit Out(FILE* f) : f_(f) {}

    // Opens the object and leaves it ready for the next key. A negative sid stands for plain mode,
    // where lines carry no id.
    void prefix(long long sid) {
        if (sid < 0) {
            std::fputs("QK>{", f_);
        } else {
            std::fprintf(f_, "QK>{\"sid\":%lld,", sid);
        }
    }

    void escaped(const char* text) {
        if (text == nullptr) return;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
            switch (*p) {
            case '\t': std::fputs("\\t", f_); break;
            case '\n': std::fputs("\\n", f_); break;
            case '\r': std::fputs("\\r", f_); break;
            case '"': std::fputs("\\\"", f_); break;
            case '\\': std::fputs("\\\\", f_); break;
            default:
                if (*p < 0x20) {
                    std::fprintf(f_, "\\u%04x", *p);
                } else {
                    std::fputc(*p, f_);
                }
            }
        }
    }

    // Closes a string value as well as the object, so it may only be called while a quote is open.
    void end() {
        std::fputs("\"}\n", f_);
        std::fflush(f_);
    }

    void ready() {
        std::fputs("QK>{\"ready\":true}\n", f_);
        std::fflush(f_);
    }

    // Only the value is escaped; the key must be plain text that needs none.
    void string(long long sid, const char* key, const char* value) {
        prefix(sid);
        std::fprintf(f_, "\"%s\":\"", key);
        escaped(value);
        end();
    }

    void update(long long sid, const char* committed, const char* tentative) {
        prefix(sid);
        std::fputs("\"committed\":\"", f_);
        escaped(committed);
        std::fputs("\",\"tentative\":\"", f_);
        escaped(tentative);
        end();
    }

    void cancelled(long long sid) {
        std::fprintf(f_, "QK>{\"sid\":%lld,\"cancelled\":true}\n", sid);
        std::fflush(f_);
    }

private:
    FILE* f_;
};

// Splits the samples into slices, so 4000 samples go in as 1600, 1600 and 800. Stops at the first
// failing status and leaves reporting to the caller, since the two modes report errors
// differently.
orvel_status feed_all(Out& out, long long sid, orvel_session* session, const float* samples, size_t n) {
    for (size_t at = 0; at < n; at += kSliceSamples) {
        const auto len = static_cast<int32_t>(std::min<size_t>(kSliceSamples, n - at));
        orvel_stream_update update;
        orvel_stream_update_init(&update);
        const orvel_status st = orvel_stream_feed(session, samples + at, len, &update);
        if (st != ORVEL_STATUS_OK) return st;
        if (!update.changed) continue;
        orvel_stream_text text;
        orvel_stream_text_init(&text);
        if (orvel_stream_get_text(session, &text) == ORVEL_STATUS_OK) out.update(sid, text.committed, text.tentative);
    }
    return ORVEL_STATUS_OK;
}

// Writes its line in either case: when the text cannot be read or is null, the value is an empty
// string.
void emit_final(Out& out, long long sid, orvel_session* session) {
    orvel_stream_text text;
    orvel_stream_text_init(&text);
    const bool ok = orvel_stream_get_text(session, &text) == ORVEL_STATUS_OK && text.text != nullptr;
    out.string(sid, "final", ok ? text.text : "");
}

// Resets before writing, so the failed stream is already dropped when the client reads the error
// line.
void emit_error(Out& out, long long sid, orvel_session* session, orvel_status st) {
    orvel_stream_reset(session);
    out.string(sid, "error", orvel_status_string(st));
}

// Reads a payload of `len` bytes into `buf`, growing it only as bytes arrive.
// False when the input ends first or memory runs out (reported on err).
bool read_payload(FILE* in, FILE* err, std::vector<float>& buf, uint32_t len) {
    size_t got = 0;
    while (got < len) {
        // Reads at least 64 KiB at a time, then doubles: a 200000-byte payload arrives as 65536,
        // 65536 and 68928 bytes.
        const size_t step = std::min<size_t>(len - got, std::max(kMinReadStep, got));
        // Rounds up to whole floats, so 10 bytes need 3 elements.
        const size_t need = (got + step + sizeof(float) - 1) / sizeof(float);
        // The buffer only grows and is reused between messages. Data from an earlier message may
        // follow the payload, so readers must go by len, not by buf.size().
        if (need > buf.size()) {
            try {
                buf.resize(need);
            } catch (const std::exception&) { // bad_alloc, or length_error on small address spaces
                std::fprintf(err, "error: out of memory for %u-byte payload\n", len);
                return false;
            }
        }
        const size_t r = std::fread(reinterpret_cast<unsigned char*>(buf.data()) + got, 1, step, in);
        got += r;
        if (r < step) return false;
    }
    return true;
}

// While a stream runs, a feed or finalize of another id must not reach it:
// the audio of two speakers would end up in one text.
bool refuse_other_stream(Out& out, orvel_session* session, long long sid, long long open_sid) {
    // Without a running stream nothing is refused here; dispatch then decides what an idle feed or
    // finalize does.
    if (orvel_stream_get_state(session) != ORVEL_STREAM_STREAMING || sid == open_sid) return false;
    // The longest text is 7 + 20 + 12 characters plus the terminator, so 64 bytes are enough.
    char text[64];
    std::snprintf(text, sizeof text, "stream %lld is not open", sid);
    out.string(sid, "error", text);
    return true;
}

void dispatch(Out& out, orvel_session* session, uint32_t type, long long sid, const std::vector<float>& buf,
              uint32_t len, long long& open_sid) {
    const float* samples = buf.data();
    // Begin, cancel and offline skip this check and reset the session whichever id it is serving.
    if ((type == kFeed || type == kFinalize) && refuse_other_stream(out, session, sid, open_sid)) return;
    switch (type) {
    case kBegin: {
        // A begin replaces a running stream without a final line for the old one.
        orvel_stream_reset(session);
        open_sid = sid;
        int chunk = kDefaultMs;
        int right = kDefaultMs;
        // The length check comes first because buf may be empty or hold an older message. Bytes
        // after the first 8 are ignored.
        if (len >= 8) {
            const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
            chunk = static_cast<int32_t>(read_le32(p));
            right = static_cast<int32_t>(read_le32(p + 4));
        }
        const orvel_status st = begin_stream(session, chunk, right);
        if (st != ORVEL_STATUS_OK) emit_error(out, sid, session, st);
        break;
    }
    case kFeed: {
        // Feeds without a running stream are dropped silently, so those already on their way after
        // an error do not each produce another error line.
        if (orvel_stream_get_state(session) != ORVEL_STREAM_STREAMING) break;
        const orvel_status st = feed_all(out, sid, session, samples, len / 4);
        if (st != ORVEL_STATUS_OK) emit_error(out, sid, session, st);
        break;
    }
    case kFinalize: {
        // A finalize without a running stream skips this step but is still answered with a final
        // line.
        if (orvel_stream_get_state(session) == ORVEL_STREAM_STREAMING) {
            orvel_stream_update update;
            orvel_stream_update_init(&update);
            const orvel_status st = orvel_stream_finalize(session, &update);
            if (st != ORVEL_STATUS_OK) {
                emit_error(out, sid, session, st);
                break;
            }
        }
        // The text is read from the session, so this must come before the reset.
        emit_final(out, sid, session);
        orvel_stream_reset(session);
        break;
    }
    case kCancel:
        orvel_stream_reset(session);
        out.cancelled(sid);
        break;
    case kOffline: {
        orvel_stream_reset(session);
        // Fewer than 4 bytes hold no whole sample, so the answer is an empty text without running
        // the model.
        if (len <= 3) {
            out.string(sid, "offline", "");
            break;
        }
        // len / 4 is at most 1073741823, so the cast to int32_t cannot overflow.
        const orvel_status st = orvel_run(session, samples, static_cast<int32_t>(len / 4), nullptr);
        if (st != ORVEL_STATUS_OK) {
            emit_error(out, sid, session, st);
        } else {
            out.string(sid, "offline", orvel_full_text(session));
        }
        break;
    }
    // An unknown type also resets the session. Its payload has already been read, so the next
    // header is still found in the right place.
    default: emit_error(out, sid, session, ORVEL_STATUS_INVALID_ARGUMENT);
    }
}

int usage(FILE* err, const char* argv0) {
    std::fprintf(err, "usage: %s model.gguf [chunk_ms=160] [right_ms=160] | --serve\n", argv0);
    return 2;
}

} // namespace

orvel_status begin_stream(orvel_session* session, int chunk_ms, int right_ms) {
    // params.ext points at this local, so it has to stay alive until orvel_stream_begin returns.
    // If the model does not accept the kind, the two lengths have no effect.
    orvel_parakeet_buffered_stream_ext ext;
    orvel_parakeet_buffered_stream_ext_init(&ext);
    ext.chunk_ms = chunk_ms;
    ext.right_ms = right_ms;
    orvel_stream_params params;
    orvel_stream_params_init(&params);
    if (orvel_model_accepts_ext_kind(orvel_get_model(session), ORVEL_EXT_SLOT_STREAM, ext.kind)) params.ext = &ext;
    return orvel_stream_begin(session, nullptr, &params);
}

int run_plain(orvel_session* session, int chunk_ms, int right_ms, FILE* in, FILE* out, FILE* err) {
    Out o(out);
    orvel_status st = begin_stream(session, chunk_ms, right_ms);
    if (st != ORVEL_STATUS_OK) {
        std::fprintf(err, "error: stream_begin: %s\n", orvel_status_string(st));
        return 1;
    }
    // Printed only once the stream has begun, so a client that waits for it can send audio
    // straight away.
    o.ready();
    // Holds one slice, so each read becomes at most one feed. fread waits until the slice is full
    // or the input ends.
    std::vector<float> buf(kSliceSamples);
    for (;;) {
        const size_t n = std::fread(buf.data(), sizeof(float), buf.size(), in);
        if (n == 0) break;
        st = feed_all(o, -1, session, buf.data(), n);
        if (st != ORVEL_STATUS_OK) {
            std::fprintf(err, "error: stream_feed: %s\n", orvel_status_string(st));
            return 1;
        }
    }
    orvel_stream_update update;
    orvel_stream_update_init(&update);
    st = orvel_stream_finalize(session, &update);
    if (st != ORVEL_STATUS_OK) {
        std::fprintf(err, "error: stream_finalize: %s\n", orvel_status_string(st));
        return 1;
    }
    emit_final(o, -1, session);
    return 0;
}

int run_serve(orvel_session* session, FILE* in, FILE* out, FILE* err) {
    Out o(out);
    // Ready comes before any stream exists, because begin messages start them. Later stream
    // failures become error lines and do not end the loop.
    o.ready();
    std::vector<float> buf;
    // No message can carry -1, as ids are read as unsigned 32-bit values.
    long long open_sid = -1;
    unsigned char header[kHeaderBytes];
    while (std::fread(header, 1, kHeaderBytes, in) == kHeaderBytes) {
        const uint32_t type = read_le32(header);
        // The wide type keeps an id of 0xFFFFFFFF at 4294967295; a negative value would make
        // prefix() leave the id out.
        const long long sid = read_le32(header + 4);
        const uint32_t len = read_le32(header + 8);
        // A payload cut short ends the loop, so dispatch never sees a partial message.
        if (!read_payload(in, err, buf, len)) break;
        dispatch(o, session, type, sid, buf, len, open_sid);
    }
    return 0;
}

int run_session(orvel_session* session, bool serve, int chunk_ms, int right_ms, FILE* in, FILE* out, FILE* err) {
    orvel_capabilities caps;
    orvel_capabilities_init(&caps);
    // Checked before either mode starts, so an unsuitable model yields no ready line. A failed
    // query counts as no streaming support.
    if (orvel_model_get_capabilities(orvel_get_model(session), &caps) != ORVEL_STATUS_OK || !caps.streaming) {
        std::fprintf(err, "error: model does not support streaming\n");
        return 1;
    }
    return serve ? run_serve(session, in, out, err) : run_plain(session, chunk_ms, right_ms, in, out, err);
}

int server_main(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
    const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "orvel-server";
    if (argc < 2 || argc > 4) return usage(err, argv0);
    const bool serve = argc == 3 && std::strcmp(argv[2], "--serve") == 0;
    // With --serve this yields 0, which goes unused because serve mode takes its lengths from
    // begin messages.
    const int chunk_ms = argc >= 3 ? std::atoi(argv[2]) : kDefaultMs;
    const int right_ms = argc >= 4 ? std::atoi(argv[3]) : kDefaultMs;

    orvel_session* session = nullptr;
    const orvel_status st = orvel_open(argv[1], nullptr, nullptr, &session);
    if (st != ORVEL_STATUS_OK) {
        std::fprintf(err, "error: orvel_open: %s\n", orvel_status_string(st));
        return 1;
    }
    // The code is kept until the session is closed, so success and failure share the same cleanup.
    const int code = run_session(session, serve, chunk_ms, right_ms, in, out, err);
    orvel_close(session);
    return code;
}

} // namespace orvel::server
