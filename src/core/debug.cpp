/*
 * Writes float32 tensors and host arrays to disk as a raw data file plus a JSON sidecar, and stays
 * idle until init() has found a dump directory in the environment. Both dump entry points check
 * their arguments and then hand a plain host array to write_dump, which does the file work. A
 * refused or failed dump ends in a warning on stderr, not in an error to the caller. The directory
 * and the enabled flag are process-wide, while name prefixes belong to a thread. A graph tensor
 * has to be marked before its graph is allocated and dumped after compute.
 */
#include "core/debug.h"

#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace orvel::debug {

namespace {

std::once_flag g_init_once;
// The release store in init() pairs with the acquire loads, so a thread that sees true also sees
// the finished g_dir and can read it without a lock.
std::atomic<bool> g_enabled{false};
std::string g_dir; // written once, inside call_once, before g_enabled

std::vector<std::string>& prefix_stack() {
    thread_local std::vector<std::string> stack;
    return stack;
}

// The name becomes part of a file path, so separators and control bytes are refused along with
// null and empty names: "enc.0" passes, "enc/0" does not. Bytes are read as unsigned so that UTF-8
// bytes from 0x80 up do not turn negative and count as control bytes.
bool unsafe_name(const char* name) {
    if (name == nullptr || *name == '\0') return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if (*p < 32 || *p == '/' || *p == '\\') return true;
    }
    return false;
}

const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// A JSON string body: names and stages are free text, so quotes,
// backslashes and control bytes are escaped to keep the sidecar valid.
std::string json_escape(const char* s) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (*p < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", *p);
                out += buf;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out;
}

std::string json_number(double v) {
    // JSON has no literal for infinity or NaN, so such a statistic is written as null.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    // Nine significant digits are enough to restore a float32 exactly; the double mean is rounded
    // to them.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Writes both files; `fn` names the caller in the warnings.
void write_dump(const char* fn, const char* name, const char* json_name, const float* data, int64_t n,
                const std::vector<int64_t>& shape, const char* stage) {
    // Starting from the infinities lets the first ordinary value replace both. A NaN fails both
    // comparisons, so it is left out of min and max but spreads through the sum and turns the mean
    // into null.
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const float v = data[i];
        if (v < mn) mn = v;
        if (v > mx) mx = v;
        sum += v;
    }
    // n is at least 1 here, because both callers refuse empty input first.
    const double mean = sum / static_cast<double>(n);

    const std::vector<std::string>& stack = prefix_stack();
    // With the prefix "s0." on top of the stack, the name "logits" gives s0.logits.f32 and
    // s0.logits.json. The directory is not created here, so a missing one shows up as a failed
    // open.
    const std::string file = (stack.empty() ? std::string() : stack.back()) + name;
    const std::string base = g_dir + "/" + file;
    const std::string f32_path = base + ".f32";
    const std::string json_path = base + ".json";

    std::FILE* f = std::fopen(f32_path.c_str(), "wb");
    if (f == nullptr) {
        warn("%s(\"%s\"): cannot open %s for write", fn, name, f32_path.c_str());
        return;
    }
    const size_t want = static_cast<size_t>(n);
    const bool wrote = std::fwrite(data, sizeof(float), want, f) == want;
    // Buffered data may reach the disk only at fclose, so its result counts as much as fwrite's.
    // The file is closed even after a short write, and no sidecar is written when either step
    // failed.
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        warn("%s(\"%s\"): write failed for %s", fn, name, f32_path.c_str());
        return;
    }

    std::ofstream js(json_path, std::ios::out | std::ios::trunc);
    if (!js.is_open()) {
        warn("%s(\"%s\"): cannot open %s for write", fn, name, json_path.c_str());
        return;
    }
    js << "{\n";
    // dump_host_f32 passes no json_name and so records the prefixed file name; dump_tensor passes
    // the bare name.
    js << "  \"name\": \"" << json_escape(json_name != nullptr ? json_name : file.c_str()) << "\",\n";
    if (stage != nullptr && *stage != '\0') js << "  \"stage\": \"" << json_escape(stage) << "\",\n";
    js << "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) js << (i == 0 ? "" : ", ") << shape[i];
    js << "],\n";
    js << "  \"dtype\": \"f32\",\n";
    js << "  \"layout\": \"row-major\",\n";
    js << "  \"min\": " << json_number(mn) << ",\n";
    js << "  \"max\": " << json_number(mx) << ",\n";
    js << "  \"mean\": " << json_number(mean) << ",\n";
    js << "  \"source\": { \"kind\": \"cpp\" }\n";
    js << "}\n";
    // Flushing first makes a late write error visible to the fail() check below.
    js.flush();
    if (js.fail()) warn("%s(\"%s\"): write failed for %s", fn, name, json_path.c_str());
}

// ggml keeps the fastest-varying dimension in ne[0], so the order is reversed for a row-major
// shape. Trailing ones are dropped but inner ones stay: ne {80, 300, 1, 1} gives [300, 80], and
// {5, 1, 2, 1} gives [2, 1, 5].
std::vector<int64_t> row_major_shape(const ggml_tensor* t) {
    int rank = 1;
    if (t->ne[3] != 1) {
        rank = 4;
    } else if (t->ne[2] != 1) {
        rank = 3;
    } else if (t->ne[1] != 1) {
        rank = 2;
    }
    std::vector<int64_t> shape;
    for (int i = rank - 1; i >= 0; --i) shape.push_back(t->ne[i]);
    return shape;
}

} // namespace

void warn(const char* fmt, ...) {
    // A longer message is cut to 1023 characters.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "orvel-debug: %s\n", buf);
}

bool init() {
    std::call_once(g_init_once, [] {
        const char* dir = std::getenv("ORVEL_DUMP_DIR");
        if (dir == nullptr || *dir == '\0') return;
        g_dir = dir;
        g_enabled.store(true, std::memory_order_release);
        std::fprintf(stderr, "orvel-debug: dumping tensors to %s\n", dir);
    });
    return g_enabled.load(std::memory_order_acquire);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

const char* dump_dir() { return enabled() ? g_dir.c_str() : nullptr; }

void push_name_prefix(const char* prefix) {
    if (!enabled() || prefix == nullptr) return;
    prefix_stack().emplace_back(prefix);
}

void pop_name_prefix() {
    if (!enabled()) return;
    std::vector<std::string>& stack = prefix_stack();
    // A prefix pushed while dumping was off was not stored, so its pop may find the stack empty
    // once init() has switched dumping on.
    if (!stack.empty()) stack.pop_back();
}

void mark_tensor_for_dump(ggml_tensor* t) {
    if (!enabled() || t == nullptr) return;
    // The output flag keeps ggml's graph allocator from reusing this tensor's memory for later
    // nodes, which would overwrite the values before they are read.
    ggml_set_output(t);
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
    if (!enabled()) return;
    try {
        if (t == nullptr) {
            warn("dump_tensor(\"%s\"): null tensor", or_null(name));
            return;
        }
        if (unsafe_name(name)) {
            warn("dump_tensor: rejecting unsafe name \"%s\"", or_null(name));
            return;
        }
        if (t->type != GGML_TYPE_F32) {
            warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
            return;
        }
        const size_t nbytes = ggml_nbytes(t);
        if (nbytes == 0) {
            warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
            return;
        }
        if (nbytes % sizeof(float) != 0) {
            warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
            return;
        }
        // Reading a tensor that was never allocated would abort in ggml.
        if (t->buffer == nullptr || t->data == nullptr) {
            warn("dump_tensor(\"%s\"): tensor has no buffer", name);
            return;
        }
        std::vector<float> host;
        try {
            // Caught apart from the outer handler so that the warning can give the size that was
            // asked for.
            host.resize(nbytes / sizeof(float));
        } catch (const std::bad_alloc&) {
            warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
            return;
        }
        // Goes through the backend because the data may live in device memory that the host cannot
        // read directly.
        ggml_backend_tensor_get(t, host.data(), 0, nbytes);
        write_dump("dump_tensor", name, name, host.data(), static_cast<int64_t>(host.size()), row_major_shape(t),
                   stage);
    } catch (...) {
        warn("dump_tensor(\"%s\"): out of memory", or_null(name));
    }
}

void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr) dump_tensor(name, t, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int32_t rank,
                   const char* stage) {
    if (!enabled()) return;
    try {
        if (data == nullptr || n <= 0) {
            warn("dump_host_f32(\"%s\"): null data or zero elements", or_null(name));
            return;
        }
        if (unsafe_name(name)) {
            warn("dump_host_f32: rejecting unsafe name \"%s\"", or_null(name));
            return;
        }
        if (shape == nullptr || rank <= 0) {
            warn("dump_host_f32(\"%s\"): missing shape", name);
            return;
        }
        // Each dimension must be positive, since the overflow test below divides by the running
        // product.
        for (int32_t i = 0; i < rank; ++i) {
            if (shape[i] <= 0) {
                warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
                return;
            }
        }
        // Saturating, so a product that overflows cannot match n by accident.
        int64_t product = 1;
        // For the shape {2^32, 2^32} the second step finds 2^32 above INT64_MAX / 2^32 and settles
        // on INT64_MAX instead of wrapping to 0.
        for (int32_t i = 0; i < rank; ++i) {
            product = shape[i] > INT64_MAX / product ? INT64_MAX : product * shape[i];
        }
        if (product != n) {
            warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
                 static_cast<long long>(n));
            return;
        }
        const std::vector<int64_t> dims(shape, shape + rank);
        write_dump("dump_host_f32", name, nullptr, data, n, dims, stage);
    } catch (...) {
        warn("dump_host_f32(\"%s\"): out of memory", or_null(name));
    }
}

} // namespace orvel::debug
