// Opening model files and the model and session lifecycle of the C interface.
#include "core/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/guard.h"
#include "core/kv.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/model.h"
#include "core/registry.h"
#include "ggml.h"
#include "gguf.h"

namespace orvel {

namespace {

// Compared with the first four file bytes taken in little-endian order, so a file starting 6c 6d
// 67 67 matches on any host.
constexpr uint32_t kLegacyWhisperMagic = 0x67676d6cu;

// True only when part of the path does not exist or a parent is not a directory. Other stat
// failures, such as denied permission, return false and are left to the open that follows.
bool path_missing(const char* path) {
    struct stat st {};
    if (::stat(path, &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

// The record a family receives: always full-sized, so none reads past a
// shorter record of the caller's, with n_ctx 0 when the caller's record
// does not reach it.
orvel_status normalise_session_params(const orvel_session_params* in, orvel_session_params& out) {
    out = orvel_session_params{};
    out.struct_size = sizeof(orvel_session_params);
    if (in == nullptr) return ORVEL_STATUS_OK;
    // The size is tested before any other field is read, so nothing past the caller's record is
    // touched. A 16-byte record is accepted with n_ctx 0, a 20-byte one also supplies n_ctx, and a
    // 12-byte one is refused.
    if (in->struct_size < 16) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    out.n_threads = in->n_threads;
    out.precision = in->precision;
    out.n_ctx = in->struct_size >= 20 ? in->n_ctx : 0;
    // The unsigned cast folds both bounds into one test: 0 to 2 pass, while -1 turns into
    // 4294967295 and fails.
    if (out.n_threads < 0 || static_cast<uint32_t>(out.precision) > 2u || out.n_ctx < 0) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    return ORVEL_STATUS_OK;
}

// Keeps init_context from being called through a null pointer. The model itself must already be
// known to be non-null.
orvel_status check_session_entry(const orvel_model* model) {
    if (model->arch == nullptr || model->arch->init_context == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;
    return ORVEL_STATUS_OK;
}

// Serves orvel_model_load_file and orvel_open, which both run it inside guard_status, so it may
// throw. After the argument checks, the first four bytes choose between the legacy loader and the
// GGUF route, where general.architecture selects the family whose load builds the model.
orvel_status load_file(const char* path, const orvel_model_load_params* params, orvel_model** out) {
    ensure_ggml_time_init();
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    // Families receive this full-sized copy instead of the caller's record. Null params leave
    // every field but the size zero, and whatever a longer record holds beyond the two copied
    // fields is ignored.
    orvel_model_load_params p{};
    p.struct_size = sizeof p;
    if (params != nullptr) {
        if (params->struct_size < 16) return ORVEL_STATUS_BAD_STRUCT_SIZE;
        p.backend = params->backend;
        p.gpu_device = params->gpu_device;
    }
    // Backends 0 to 5 pass; a negative value becomes a large unsigned one and is refused as well.
    if (static_cast<uint32_t>(p.backend) >= 6u) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "orvel_model_load_file: invalid backend request %d", p.backend);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    // Tested before fopen so that a missing file gets its own status; other reasons for fopen to
    // fail end in the general load error.
    if (path_missing(path)) return ORVEL_STATUS_FILE_NOT_FOUND;

    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    unsigned char magic[4] = {0, 0, 0, 0};
    const size_t got = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    if (got != sizeof magic) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "orvel_model_load_file: short read on file magic for %s", path);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const uint32_t value = static_cast<uint32_t>(magic[0]) | (static_cast<uint32_t>(magic[1]) << 8) |
                           (static_cast<uint32_t>(magic[2]) << 16) | (static_cast<uint32_t>(magic[3]) << 24);
    // The legacy loader's status and *out go back as they are, without the metadata copy made
    // below.
    if (value == kLegacyWhisperMagic) return legacy_whisper_loader()(path, &p, out);

    // Lives on this stack frame, so its destructor frees the gguf handle on every return and throw
    // from here on.
    Loader loader;
    const orvel_status st = loader.open(path);
    if (st != ORVEL_STATUS_OK) return st;
    const Arch* arch = find_arch(loader.arch_name.c_str());
    if (arch == nullptr) return ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE;
    if (arch->load == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;
    const orvel_status ls = arch->load(loader, &p, out);
    if (ls != ORVEL_STATUS_OK) {
        *out = nullptr; // a failed load hands back no model, whatever the family left there
        return ls;
    }
    // A family that reports success without a model yields OK with a null *out; orvel_open turns
    // that case into INVALID_ARGUMENT.
    if (*out != nullptr) {
        // Copying the map can run out of memory when the model already exists, so the model is
        // deleted before the exception goes on to guard_status.
        try {
            (*out)->meta = loader.meta;
        } catch (...) {
            delete *out;
            *out = nullptr;
            throw;
        }
    }
    return ORVEL_STATUS_OK;
}

} // namespace

void ensure_ggml_time_init() {
    static std::once_flag once;
    // Concurrent callers wait here until the first one has finished the initialisation.
    std::call_once(once, [] { ggml_time_init(); });
}

Loader::~Loader() {
    if (gguf != nullptr) gguf_free(gguf);
}

// Can be called again on the same object: the old handle and texts are dropped before the new file
// is read. A failure after gguf_init_from_file leaves the handle for the destructor or the next
// open to free.
orvel_status Loader::open(const char* file) {
    if (file == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    path = file;
    if (path_missing(file)) return ORVEL_STATUS_FILE_NOT_FOUND;
    if (gguf != nullptr) {
        gguf_free(gguf);
        gguf = nullptr;
    }
    arch_name.clear();
    variant.clear();
    meta.clear();
    gguf_init_params ip{};
    ip.no_alloc = true;
    ip.ctx = nullptr;
    gguf = gguf_init_from_file(file, ip);
    if (gguf == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (read_string_kv(gguf, "general.architecture", arch_name) != KvResult::Ok) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Unlike the architecture, the variant may be absent, which leaves the string cleared above.
    if (read_string_kv(gguf, "stt.variant", variant) == KvResult::WrongType) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int64_t n = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n; ++i) {
        // Other types have to be skipped before gguf_get_val_str, which asserts on them.
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char* key = gguf_get_key(gguf, i);
        const char* val = gguf_get_val_str(gguf, i);
        if (key == nullptr || val == nullptr) continue;
        meta.emplace(key, val); // a repeated key keeps its first value
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel

extern "C" {

ORVEL_API orvel_status orvel_model_load_file(const char* path, const orvel_model_load_params* params,
                                             orvel_model** out) {
    if (out != nullptr) *out = nullptr;
    return orvel::guard_status("orvel_model_load_file", [&] { return orvel::load_file(path, params, out); });
}

// Null is accepted, since deleting it does nothing. A model made by orvel_open belongs to its
// session and must not be passed here.
ORVEL_API void orvel_model_free(orvel_model* model) {
    orvel::guard_status("orvel_model_free", [&] {
        delete model;
        return ORVEL_STATUS_OK;
    });
}

ORVEL_API orvel_status orvel_session_init(orvel_model* model, const orvel_session_params* params,
                                          orvel_session** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    return orvel::guard_status("orvel_session_init", [&] {
        orvel_session_params p;
        orvel_status st = orvel::normalise_session_params(params, p);
        if (st == ORVEL_STATUS_OK) st = orvel::check_session_entry(model);
        if (st != ORVEL_STATUS_OK) return st;
        // The record p ends with this call, so a family must copy any setting it keeps.
        st = model->arch->init_context(model, &p, out);
        if (st != ORVEL_STATUS_OK) *out = nullptr;
        return st;
    });
}

ORVEL_API void orvel_session_free(orvel_session* session) {
    orvel::guard_status("orvel_session_free", [&] {
        if (session == nullptr) return ORVEL_STATUS_OK;
        // Ownership is read while the session still exists. The session is deleted before the
        // model, so its destructor still finds the model alive.
        orvel_model* owned = session->owns_model ? session->model : nullptr;
        delete session;
        delete owned;
        return ORVEL_STATUS_OK;
    });
}

// Loads a model and makes one session over it. When a step after the load fails, the model is
// deleted here, because the caller receives no handle through which to free it.
ORVEL_API orvel_status orvel_open(const char* path, const orvel_model_load_params* load_params,
                                  const orvel_session_params* session_params, orvel_session** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    return orvel::guard_status("orvel_open", [&] {
        orvel_model* model = nullptr;
        orvel_status st = orvel::load_file(path, load_params, &model);
        if (st != ORVEL_STATUS_OK) return st;
        if (model == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
        orvel_session* session = nullptr;
        try {
            orvel_session_params p;
            st = orvel::normalise_session_params(session_params, p);
            if (st == ORVEL_STATUS_OK) st = orvel::check_session_entry(model);
            if (st == ORVEL_STATUS_OK) st = model->arch->init_context(model, &p, &session);
            if (st == ORVEL_STATUS_OK && session == nullptr) st = ORVEL_STATUS_INVALID_ARGUMENT;
        } catch (...) {
            delete model;
            throw;
        }
        if (st != ORVEL_STATUS_OK) {
            // A failing init_context hands back no session; one that reports
            // success without a session has made nothing to free either.
            delete model;
            return st;
        }
        // Set only on success; from here on orvel_session_free deletes the model along with the
        // session.
        session->model = model;
        session->owns_model = true;
        *out = session;
        return ORVEL_STATUS_OK;
    });
}

ORVEL_API void orvel_close(orvel_session* session) { orvel_session_free(session); }

// The pointer is borrowed when the session owns its model: freeing it separately would make
// orvel_session_free delete it twice.
ORVEL_API orvel_model* orvel_get_model(const orvel_session* session) {
    return session != nullptr ? session->model : nullptr;
}

ORVEL_API void orvel_set_abort_callback(orvel_session* session, orvel_abort_callback cb, void* user_data) {
    if (session == nullptr) return;
    session->abort_callback = cb;
    session->abort_user_data = user_data;
}

ORVEL_API bool orvel_was_aborted(const orvel_session* session) { return session != nullptr && session->aborted; }

ORVEL_API bool orvel_was_truncated(const orvel_session* session) { return session != nullptr && session->truncated; }

} // extern "C"
