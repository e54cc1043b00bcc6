/*
 * Turns the tensor table of a GGUF file into checked, filled tensors in backend memory. A load
 * runs in a fixed order: metadata is parsed without data, the caller's callback looks its tensors
 * up through the checked lookup, backends are opened, one buffer is allocated, and then the bytes
 * are read from the reopened file and copied in. Byte ranges are tested against the real file size
 * before they are used to size a staging or output vector. Separate helpers read a small float
 * table straight into host memory, copy half-precision weights to F32 for the CPU, and free a
 * context together with its buffer.
 */
#include "core/weights.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/backends.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel {

namespace {

// Deleter for File, so the early returns in the readers below close the handle without a cleanup
// path of their own.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file's size in bytes, or -1 when it cannot be told.
int64_t file_size(std::FILE* f) {
    // Leaves the position at the end of the file, so callers have to seek before they read. The -1
    // is refused later by range_in_file.
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long n = std::ftell(f);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

// Whether [start, start + n) lies inside a file of `size` bytes, where start
// is data_offset + offset; false on any overflow.
bool range_in_file(size_t data_offset, size_t offset, size_t n, int64_t size, uint64_t& start) {
    if (size < 0) return false;
    // The sum is tested by subtraction, since adding first could wrap round to a small offset that
    // looks valid.
    if (offset > UINT64_MAX - data_offset) return false;
    start = static_cast<uint64_t>(data_offset) + offset;
    const auto fsize = static_cast<uint64_t>(size);
    // The left test must come first, or fsize - start would wrap. With a 1500-byte file and start
    // 1200, 300 bytes fit and 301 do not; start + n is never computed, so a huge n cannot wrap
    // either.
    return start <= fsize && n <= fsize - start;
}

bool seek_to(std::FILE* f, uint64_t pos) {
    // A larger position would turn negative in a signed 64-bit offset.
    if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

} // namespace

const std::vector<ggml_type>& weights::matrix_types() {
    // Built once on the first call and kept for the life of the program, so the returned reference
    // stays valid. The order here is also the order in which find_tensor lists the accepted types
    // in its mismatch error.
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

const std::vector<ggml_type>& weights::conv_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_F16};
    return t;
}

const std::vector<ggml_type>& weights::f32_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32};
    return t;
}

bool weights::is_matrix_type(ggml_type type) {
    // Scans the same list that lookups accept, so a type added there is recognised here too.
    for (ggml_type m : matrix_types())
        if (m == type) return true;
    return false;
}

ggml_tensor* weights::find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& types,
                                  const std::vector<int64_t>& expected_ne, const char* tag) {
    if (tag == nullptr) tag = "orvel";
    ggml_tensor* t = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
    if (t == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: missing tensor \"%s\"", tag, name != nullptr ? name : "(null)");
        return nullptr;
    }
    bool type_ok = false;
    // An empty `types` list leaves this false, so the lookup then fails with a type mismatch.
    for (ggml_type ty : types) type_ok = type_ok || ty == t->type;
    if (!type_ok) {
        char list[192];
        size_t used = 0;
        list[0] = '\0';
        for (size_t i = 0; i < types.size(); ++i) {
            const char* tn = ggml_type_name(types[i]);
            if (tn == nullptr) tn = "?";
            const char* sep = i == 0 ? "" : ",";
            const size_t need = std::strlen(sep) + std::strlen(tn);
            // Stops before a name that would not fit together with its terminator, so the list in
            // the message may be cut short but is never overrun. For F32 and F16 it grows by 3 and
            // then 4 characters to "f32,f16".
            if (used + need >= sizeof list) break;
            std::snprintf(list + used, sizeof list - used, "%s%s", sep, tn);
            used += need;
        }
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name,
                list, ggml_type_name(t->type));
        return nullptr;
    }
    const size_t k = expected_ne.size();
    // The loops below index t->ne, which has four entries, so the count is bounded before it is
    // used.
    if (k < 1 || k > 4) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: bad expected_ne size %zu for \"%s\"", tag, k, name);
        return nullptr;
    }
    for (size_t i = 0; i < k; ++i) {
        if (t->ne[i] != expected_ne[i]) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag,
                    name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Dimensions the caller did not mention must be 1. With expected sizes {80, 512}, a tensor of
    // 80 x 512 x 3 passes the loop above and is refused here at ne[2].
    for (size_t i = k; i < 4; ++i) {
        if (t->ne[i] != 1) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag,
                    name, i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    return t;
}

weights::Finder& weights::Finder::get(ggml_tensor*& out, const std::vector<ggml_type>& types,
                                      const std::vector<int64_t>& ne, const char* fmt, int index) {
    // After a failure `out` is left as it was, not set to null, so handles later in a chain hold a
    // meaningful value only if the finder is still ok.
    if (!ok_) return *this;
    char name[128];
    if (index >= 0) {
        std::snprintf(name, sizeof name, fmt, index);
    } else {
        // Without an index the name is copied as plain text, so a percent sign in it is not read
        // as a format. With an index, "blk.%d" and 3 give "blk.3".
        std::snprintf(name, sizeof name, "%s", fmt);
    }
    out = find_tensor(ctx_, name, types, ne, tag_);
    ok_ = out != nullptr;
    return *this;
}

// Does not read or change ok_, so a missing tensor here does not stop later lookups; the caller
// has to act on the returned value.
bool weights::Finder::exists(const char* fmt, int index) const {
    char name[128];
    std::snprintf(name, sizeof name, fmt, index);
    if (ggml_get_tensor(ctx_, name) != nullptr) return true;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: missing tensor \"%s\"", tag_, name);
    return false;
}

orvel_status load_common::stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                             const char* tag) {
    if (tag == nullptr) tag = "orvel";
    File f(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!f || gguf == nullptr || ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to reopen %s for tensor data", tag, path != nullptr ? path : "(null)");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The metadata handle was read without tensor data, so nothing has yet
    // checked that the data section really holds what the tensor table claims.
    const int64_t fsize = file_size(f.get());
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> staging;
    // Tensors are filled in context order, one at a time. A failure part way leaves the earlier
    // ones filled and the rest untouched, so after an error the set as a whole is not usable.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const char* name = ggml_get_name(t);
        const int64_t idx = gguf_find_tensor(gguf, name);
        if (idx < 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" not in gguf data", tag, name);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t nbytes = ggml_nbytes(t);
        // The tensors must already be allocated in a backend buffer, which is why load_weights
        // allocates before it calls this.
        if (t->buffer == nullptr || t->data == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has no backend buffer", tag, name);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        uint64_t start = 0;
        // Two bounds are needed: the tensor may not want more bytes than the table gives it, and
        // those bytes must lie inside the file. The table's offset counts from the data section,
        // so data_offset is added.
        if (nbytes > gguf_get_tensor_size(gguf, idx) ||
            !range_in_file(data_offset, gguf_get_tensor_offset(gguf, idx), nbytes, fsize, start)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, nbytes);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        if (!seek_to(f.get(), start)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // Only grows, so one vector serves all tensors: sizes of 100, 400 and 200 bytes resize it
        // to 100, then 400, then not at all.
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (nbytes > 0 && std::fread(staging.data(), 1, nbytes, f.get()) != nbytes) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, nbytes);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        // The bytes go through the backend call because the tensor's memory may be on a device
        // that the host cannot write to directly.
        if (nbytes > 0) ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    return ORVEL_STATUS_OK;
}

uint32_t load_common::read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name,
                                              size_t expected_count, const char* tag, std::vector<float>& out) {
    if (tag == nullptr) tag = "orvel";
    // Emptied first, so the early error returns below cannot leave values from a previous read in
    // it.
    out.clear();
    const int64_t idx = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
    if (idx < 0) return 1;
    const ggml_type type = gguf_get_tensor_type(gguf, idx);
    if (type != GGML_TYPE_F32) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name,
                static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    const size_t size = gguf_get_tensor_size(gguf, idx);
    if (size == 0 || size % sizeof(float) != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, size,
                sizeof(float));
        return 3;
    }
    // 1024 bytes give 256 floats; an expected_count of 257 then fails, while 0 skips the
    // comparison.
    const size_t count = size / sizeof(float);
    if (expected_count != 0 && count != expected_count) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name, count,
                expected_count);
        return 3;
    }
    File f(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to open %s for tensor \"%s\"", tag, path != nullptr ? path : "(null)",
                name);
        return 4;
    }
    // The claimed size is bounded by what the file holds before it sizes
    // the output.
    const int64_t fsize = file_size(f.get());
    uint64_t start = 0;
    if (!range_in_file(gguf_get_data_offset(gguf), gguf_get_tensor_offset(gguf, idx), size, fsize, start)) {
        size_t avail = 0;
        // Only for the message: how many bytes the file has from the tensor's start, or 0 when it
        // starts at or past the end.
        if (fsize >= 0 && start < static_cast<uint64_t>(fsize)) avail = static_cast<size_t>(fsize - start);
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, avail,
                size);
        return 4;
    }
    if (!seek_to(f.get(), start)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
        return 4;
    }
    out.resize(count);
    const size_t got = std::fread(out.data(), 1, size, f.get());
    if (got != size) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got, size);
        // The resize above already gave the vector its full length, so a partial read has to be
        // emptied explicitly.
        out.clear();
        return 4;
    }
    return 0;
}

orvel_status load_common::promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan,
                                                            const std::vector<ConvPwF32Slot>& slots, const char* tag,
                                                            ggml_context** out_ctx, ggml_backend_buffer_t* out_buf) {
    if (tag == nullptr) tag = "orvel";
    if (out_ctx != nullptr) *out_ctx = nullptr;
    if (out_buf != nullptr) *out_buf = nullptr;
    // Tested before the output pointers, so null ones are accepted when there is nothing to
    // promote.
    if (plan.primary == nullptr || plan.kind != BackendKind::Cpu || slots.empty()) return ORVEL_STATUS_OK;
    if (out_ctx == nullptr || out_buf == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Only real F16 sources held in a buffer are converted: the conversion
    // reads two bytes per element, which a quantized source does not hold.
    std::vector<const ConvPwF32Slot*> todo;
    // The pointers kept here refer into `slots`, which must stay unchanged until the handles are
    // redirected at the end.
    for (const ConvPwF32Slot& s : slots) {
        if (s.target != nullptr && s.source != nullptr && s.source->type == GGML_TYPE_F16 &&
            s.source->buffer != nullptr && ggml_is_contiguous(s.source)) {
            todo.push_back(&s);
        }
    }
    if (todo.empty()) return ORVEL_STATUS_OK;

    ggml_init_params ip{};
    // The context holds only tensor records, one overhead per copy plus some slack; the float data
    // goes into the backend buffer allocated below.
    ip.mem_size = todo.size() * ggml_tensor_overhead() + 256;
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    std::vector<ggml_tensor*> copies;
    copies.reserve(todo.size());
    for (const ConvPwF32Slot* s : todo) {
        ggml_tensor* c = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(s->source), s->source->ne);
        if (c == nullptr) {
            ggml_free(ctx);
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        ggml_set_name(c, ggml_get_name(s->source));
        copies.push_back(c);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", tag);
        ggml_free(ctx);
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
    // The context and buffer already exist here, so both are released before reporting success
    // with the original F16 handles still in place.
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", tag);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        return ORVEL_STATUS_OK;
    }
    // Resizing the vectors can throw, and ctx and buf are plain handles that nothing else would
    // free.
    try {
        std::vector<uint8_t> half;
        std::vector<float> full;
        for (size_t i = 0; i < todo.size(); ++i) {
            ggml_tensor* src = todo[i]->source;
            const int64_t n = ggml_nelements(src);
            // A source of 1000 elements gives 2000 bytes in `half` and 4000 in `full`. The
            // contiguity test above is what makes the byte count match the element count.
            half.resize(ggml_nbytes(src));
            full.resize(static_cast<size_t>(n));
            ggml_backend_tensor_get(src, half.data(), 0, half.size());
            traits->to_float(half.data(), full.data(), n);
            ggml_backend_tensor_set(copies[i], full.data(), 0, full.size() * sizeof(float));
        }
    } catch (...) {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        throw;
    }
    // Handles are redirected only once every copy is filled.
    for (size_t i = 0; i < todo.size(); ++i) *todo[i]->target = copies[i];
    *out_ctx = ctx;
    *out_buf = buf;
    log_msg(ORVEL_LOG_LEVEL_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", tag,
            todo.size());
    return ORVEL_STATUS_OK;
}

void weights::name_unnamed(ggml_context* ctx, const char* prefix) {
    if (ctx == nullptr) return;
    int n = 0;
    // The counter advances past named tensors too, so the number is the tensor's position: if only
    // the second one is unnamed, it becomes "<prefix>.1".
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t), ++n) {
        if (t->name[0] == '\0') ggml_format_name(t, "%s.%d", prefix != nullptr ? prefix : "tensor", n);
    }
}

orvel_status load_common::load_weights(const char* path, const orvel_model_load_params* params, const char* tag,
                                       const std::function<orvel_status(ggml_context*)>& build,
                                       ggml_context** weight_ctx, ggml_backend_buffer_t* weight_buf,
                                       BackendPlan& plan) {
    // The second parse of the file, released on every path out.
    struct GgufHandle {
        // Owns only the GGUF metadata. The tensor context made by the same parse goes to
        // *weight_ctx and outlives this function.
        gguf_context* g = nullptr;
        ~GgufHandle() {
            if (g != nullptr) gguf_free(g);
        }
    } file;
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = weight_ctx;
    file.g = gguf_init_from_file(path, gp);
    if (file.g == nullptr || *weight_ctx == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    // Runs before any backend is opened, so a file with missing or misshapen tensors fails early.
    // The tensors have no data yet, so the callback may keep handles and read types and shapes,
    // but not values.
    orvel_status st = build(*weight_ctx);
    if (st != ORVEL_STATUS_OK) return st;

    st = init_backends(params != nullptr ? params->backend : 0, params != nullptr ? params->gpu_device : 0, tag, plan);
    if (st != ORVEL_STATUS_OK) return st;

    *weight_buf = ggml_backend_alloc_ctx_tensors(*weight_ctx, plan.primary);
    if (*weight_buf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Tells ggml that the buffer holds weights, which its scheduler uses when choosing the backend
    // for an operation.
    ggml_backend_buffer_set_usage(*weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    return stream_tensor_data(path, file.g, *weight_ctx, tag);
}

// Both arguments are references and end up null, so a second call does nothing. Tensor handles
// taken from the context are dangling afterwards.
void load_common::free_ctx_and_buffer(ggml_context*& ctx, ggml_backend_buffer_t& buf) {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    buf = nullptr;
}

} // namespace orvel
