/*
 * Reads the legacy Whisper .bin format in two separate passes over the file. The first walks it
 * strictly in order, since no section has a stored position: a wrong length anywhere would shift
 * whatever follows, so counts and sizes are checked before they are used to allocate or to seek.
 * It yields the geometry, the filters, the vocabulary and an index of tensor offsets and sizes.
 * The second pass reopens the file and copies the payloads named by a list of slots, which carry
 * the same kind of offset and size, into tensors the caller has already allocated.
 */
#include "models/whisper/bin_loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/log.h"
#include "ggml-backend.h"
#include "models/whisper/hparams.h"

namespace orvel::bin_loader {

namespace {

constexpr const char* kTag = "whisper-bin";
// Upper bound on a token's length, tested before its string is resized, so a damaged length cannot
// ask for gigabytes.
constexpr int32_t kMaxTokenBytes = 1024;
// A 400-point real transform has 400 / 2 + 1 = 201 distinct bins; the filterbank has one weight
// per bin and mel band.
constexpr int32_t kFilterBins = 201;

// Lets the unique_ptr close the file on the many early returns of both passes.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Builds the value from little-endian bytes, whatever the host's own order: 6c 6d 67 67 gives
// 0x67676d6c. The bytes are widened to unsigned first, because shifting 0x80 or more by 24 would
// not fit an int. On a short read v keeps its old value.
bool read_i32(std::FILE* f, int32_t& v) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                             (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
    return true;
}

// The accepted numbers are later cast to ggml_type and used to ask ggml for block sizes and names,
// so an arbitrary number from the file must be stopped here first.
bool allowed_type(int32_t t) {
    switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
    case 30:
        return true;
    default:
        return false;
    }
}

// The test for at least one head comes first, which keeps the remainder from dividing by zero. A
// state of 1280 with 20 heads passes at 64 per head; with 24 heads it is refused.
bool width_ok(int32_t state, int32_t heads) {
    // The feed-forward width is four times the state: it must stay an int32.
    return heads >= 1 && state > 0 && state <= whisper::kMaxWidth / 4 && state % heads == 0;
}

} // namespace

// Counts elements, turns them into blocks and multiplies by the block's bytes. For Q4_0, with 32
// values in 18 bytes, ne = {64, 10, 1, 1} gives 640 values, 20 blocks and 360 bytes.
int64_t tensor_nbytes(ggml_type type, const int64_t ne[4]) {
    const int64_t bs = ggml_blck_size(type);
    if (bs <= 0) return 0;
    int64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        // Dividing the limit by the next dimension tests for overflow before the product is
        // formed; sizes below 1 are refused first, so the divisor is positive.
        if (ne[i] < 1 || n > std::numeric_limits<int64_t>::max() / ne[i]) return 0;
        n *= ne[i];
    }
    // The first dimension holds whole blocks, as for GGUF tensors.
    if (ne[0] % bs != 0 || n % bs != 0) return 0;
    const int64_t blocks = n / bs;
    const int64_t per = static_cast<int64_t>(ggml_type_size(type));
    if (per <= 0 || blocks > std::numeric_limits<int64_t>::max() / per) return 0;
    return blocks * per;
}

// Accepts only vocabularies of 51864 to 51866 and 80 or 128 mel bands, with layers, widths and
// contexts inside the model's limits. Later sizes are derived from these fields, so they must be
// bounded here.
bool hparams_look_whisper(const WhisperBinHParams& hp) {
    // ggml files store the quantisation version in the thousands: 2007 leaves 7. The remainder
    // keeps its sign, so -1 stays -1 and is refused.
    const int32_t fmod = hp.ftype % 1000;
    return hp.n_audio_layer >= 1 && hp.n_audio_layer <= whisper::kMaxLayers && hp.n_text_layer >= 1 &&
           hp.n_text_layer <= whisper::kMaxLayers && (hp.n_mels == 80 || hp.n_mels == 128) && hp.n_vocab >= 51864 &&
           hp.n_vocab <= 51866 && width_ok(hp.n_audio_state, hp.n_audio_head) &&
           width_ok(hp.n_text_state, hp.n_text_head) && hp.n_audio_ctx >= 1 && hp.n_audio_ctx <= whisper::kMaxContext &&
           hp.n_text_ctx >= 1 && hp.n_text_ctx <= whisper::kMaxContext && fmod >= 0 && fmod <= 30;
}

// Resets out first, then fills it as the file is read, so after a failure it can hold a partial
// model and must not be used. A missing file, a foreign geometry and a damaged file give different
// statuses.
orvel_status parse_whisper_bin(const char* path, WhisperBinModel& out) {
    out = WhisperBinModel{};
    if (path == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    struct stat sb {};
    if (::stat(path, &sb) != 0) {
        // Other stat errors, such as a denied permission, fall through to fopen, which fails in
        // turn and logs the path.
        if (errno == ENOENT || errno == ENOTDIR) return ORVEL_STATUS_FILE_NOT_FOUND;
    }
    out.path = path;
    File f(std::fopen(path, "rb"));
    if (!f) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to open %s", kTag, path);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    std::FILE* fp = f.get();
    if (std::fseek(fp, 0, SEEK_END) != 0) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const long end_pos = std::ftell(fp);
    if (end_pos < 0 || std::fseek(fp, 0, SEEK_SET) != 0) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The size is the limit against which the tensor payloads are checked below.
    const uint64_t file_size = static_cast<uint64_t>(end_pos);

    int32_t magic = 0;
    if (!read_i32(fp, magic)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on magic", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (static_cast<uint32_t>(magic) != kWhisperBinMagic) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: bad magic 0x%08x (expected 0x%08x for a legacy Whisper .bin)", kTag,
                static_cast<uint32_t>(magic), kWhisperBinMagic);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    WhisperBinHParams& hp = out.hparams;
    // The order of these pointers is the order of the fields in the file; moving one would load
    // values into the wrong members.
    int32_t* fields[] = {&hp.n_vocab,      &hp.n_audio_ctx,  &hp.n_audio_state, &hp.n_audio_head,
                         &hp.n_audio_layer, &hp.n_text_ctx,  &hp.n_text_state,  &hp.n_text_head,
                         &hp.n_text_layer,  &hp.n_mels,      &hp.ftype};
    for (int32_t* v : fields)
        if (!read_i32(fp, *v)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on hparams", kTag);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    // Must pass before the values below are derived: it bounds n_mels, and with it the filterbank,
    // and n_vocab, and with it the token count.
    if (!hparams_look_whisper(hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                kTag, hp.n_audio_layer, hp.n_text_layer, hp.n_mels, hp.n_vocab);
        return ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    // Vocabulary size alone decides both values: 51864 is English-only with 51864 - 51765 = 99
    // languages, 51865 gives 51865 - 51765 - 1 = 99, and 51866 gives 100.
    out.multilingual = hp.n_vocab > 51864;
    out.n_languages = hp.n_vocab - 51765 - (out.multilingual ? 1 : 0);
    if (!read_i32(fp, out.n_mel) || !read_i32(fp, out.n_fft)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on mel filter dims", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (out.n_mel != hp.n_mels) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, out.n_mel,
                hp.n_mels);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (out.n_mel < 1 || out.n_fft < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, out.n_mel, out.n_fft);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (out.n_fft != kFilterBins) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                kTag, out.n_fft);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Both factors are now known, so the largest filterbank is 128 * 201 = 25728 floats.
    const size_t nf = static_cast<size_t>(out.n_mel) * kFilterBins;
    out.mel_filters.resize(nf);
    if (std::fread(out.mel_filters.data(), sizeof(float), nf, fp) != nf) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on mel filterbank (%zu floats)", kTag, nf);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    int32_t n_tok = 0;
    if (!read_i32(fp, n_tok)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on vocab count", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The stored vocabulary may be shorter than n_vocab or up to 64 entries longer, so index it by
    // its own size and not by n_vocab.
    if (n_tok < 1 || n_tok > hp.n_vocab + 64) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tok, hp.n_vocab);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    out.vocab.resize(static_cast<size_t>(n_tok));
    for (int32_t i = 0; i < n_tok; ++i) {
        int32_t len = 0;
        if (!read_i32(fp, len)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on vocab token %d length", kTag, i);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // As unsigned, a negative length becomes huge (-1 turns into 4294967295), so the single
        // upper bound refuses it too.
        const uint32_t ulen = static_cast<uint32_t>(len);
        if (ulen > static_cast<uint32_t>(kMaxTokenBytes)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: vocab token %d claims absurd length %u", kTag, i, ulen);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        std::string& s = out.vocab[static_cast<size_t>(i)];
        s.resize(ulen);
        // An empty token has no body to read but keeps its entry, so that a position in vocab
        // remains the token's number.
        if (ulen != 0 && std::fread(&s[0], 1, ulen, fp) != ulen) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read on vocab token %d body", kTag, i);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The format stores no tensor count: the list ends where the file does. The first four bytes
    // are read directly because zero bytes at the end of the file is a normal finish, while one to
    // three bytes mean a cut record, a difference read_i32 does not report.
    while (true) {
        unsigned char b[4];
        const size_t got = std::fread(b, 1, 4, fp);
        if (got == 0 && std::feof(fp)) {
            if (out.tensors.empty()) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: file declares no tensors", kTag);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            return ORVEL_STATUS_OK;
        }
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        if (got != 4 || !read_i32(fp, name_len) || !read_i32(fp, ttype)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // These are the four bytes read at the top of the loop, decoded as read_i32 would.
        n_dims = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                      (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
        if (n_dims < 1 || n_dims > 4) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor n_dims=%d out of range", kTag, n_dims);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (name_len < 1 || name_len > 256) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor name_len=%d out of range", kTag, name_len);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (!allowed_type(ttype)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: unknown ttype %d", kTag, ttype);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        BinTensorEntry e;
        e.type = ttype;
        e.n_dims = n_dims;
        // Dimensions the record does not give keep the entry's default of 1, so the byte count can
        // multiply all four.
        for (int d = 0; d < n_dims; ++d) {
            int32_t v = 0;
            if (!read_i32(fp, v)) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: truncated tensor dims", kTag);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            if (v < 1) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor dim ne[%d]=%d non-positive", kTag, d, v);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            e.ne[d] = v;
        }
        e.name.resize(static_cast<size_t>(name_len));
        if (std::fread(&e.name[0], 1, e.name.size(), fp) != e.name.size()) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: truncated tensor name", kTag);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        const int64_t nb = tensor_nbytes(static_cast<ggml_type>(ttype), e.ne);
        if (nb <= 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                    kTag, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)), static_cast<long long>(e.ne[0]),
                    static_cast<long long>(e.ne[1]), static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        e.nbytes = static_cast<uint64_t>(nb);
        // The payload starts right after the name, with no padding. Testing nbytes against the
        // file size first keeps the subtraction below from wrapping: in a file of 1000 bytes a
        // payload of 300 may start at 700 at the latest. The seek then lands on the next record.
        const long pos = std::ftell(fp);
        e.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
        // A seek past the end succeeds: the size is compared with the file's
        // so a truncated payload is refused before anything is allocated.
        if (pos < 0 || e.nbytes > file_size || e.offset > file_size - e.nbytes ||
            std::fseek(fp, static_cast<long>(e.offset + e.nbytes), SEEK_SET) != 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                    kTag, e.name.c_str(), static_cast<unsigned long long>(e.offset),
                    static_cast<unsigned long long>(e.nbytes));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        out.tensors.push_back(std::move(e));
    }
}

// Works through the slots in the given order and stops at the first failure, leaving the tensors
// before it already filled. The tag names the caller in the logs.
orvel_status stream_tensor_data_from_bin(const std::string& path, const std::vector<BinStreamSlot>& slots,
                                         const char* tag) {
    if (slots.empty()) return ORVEL_STATUS_OK;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to reopen %s for tensor data", tag, path.c_str());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<unsigned char> buf;
    for (const BinStreamSlot& s : slots) {
        if (s.tensor == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: stream slot has null dst tensor", tag);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        const char* name = ggml_get_name(s.tensor);
        // The tensor's own size must equal the slot's, or the copy below would overrun it or leave
        // its end unset.
        if (ggml_nbytes(s.tensor) != s.nbytes) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", tag,
                    name, static_cast<unsigned long long>(s.nbytes), ggml_nbytes(s.tensor));
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // fseek takes a long, which has 32 bits on some platforms, so the offset is compared with
        // its limit before the cast.
        if (s.offset > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
            std::fseek(f.get(), static_cast<long>(s.offset), SEEK_SET) != 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // The buffer only grows, so it ends at the largest payload and may be longer than the
        // current one; the read and the copy therefore use nbytes, not the buffer's size.
        if (buf.size() < s.nbytes) buf.resize(s.nbytes);
        if (std::fread(buf.data(), 1, s.nbytes, f.get()) != s.nbytes) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\"", tag, name);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // Goes through the backend because a tensor's memory need not be host memory. The call
        // returns once the bytes are copied, which lets the next slot reuse the buffer.
        ggml_backend_tensor_set(s.tensor, buf.data(), 0, s.nbytes);
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::bin_loader
