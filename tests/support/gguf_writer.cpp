/*
 * Builds a model file in memory and writes it out as GGUF or as .npy files. A spec is an ordered
 * list of typed keys and a list of tensors, which chained setters add, replace or remove; nothing
 * touches the disk before a write. A tensor is encoded when its values are set and keeps both the
 * encoded bytes, which go into the GGUF file, and float values, which go into the .npy files, so
 * the two outputs describe the same data. Misuse of the tensor setters throws, while file errors
 * come back as false. The free .npy functions at the end also work without a spec.
 */
#include "support/gguf_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <type_traits>

namespace orvel::test {

namespace {

// Gives a tensor a seed that depends on its name alone, so adding or reordering other tensors does
// not change its random values.
uint64_t name_seed(const std::string& name) {
    uint64_t h = 1469598103934665603ull; // FNV-1a: stable across platforms and runs
    // Unsigned matters: with a signed char, bytes from 0x80 up would be sign-extended before the
    // xor, and the hash would differ between platforms.
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// An empty shape counts as one element, and a dimension of 0 makes the whole count 0.
int64_t element_count(const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    return n;
}

} // namespace

FixtureSpec::FixtureSpec(const std::string& arch, const std::string& variant) {
    set_str("general.architecture", arch);
    if (!variant.empty()) set_str("stt.variant", variant);
}

// A known key is overwritten where it stands, so keys stay unique and keep their order in the
// file. The new value may have another type than the old one, which lets a test give a key the
// wrong type.
FixtureSpec& FixtureSpec::set(const std::string& key, Value v) {
    for (Kv& kv : kvs_) {
        if (kv.key == key) {
            kv.value = std::move(v);
            return *this;
        }
    }
    kvs_.push_back({key, std::move(v)});
    return *this;
}

// The typed setters fix which alternative of the variant is stored, and that decides the GGUF type
// on disk: set_u32 with 5 writes a uint32, where a bare 5 would be an int.
FixtureSpec& FixtureSpec::set_str(const std::string& key, const std::string& v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_u32(const std::string& key, uint32_t v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_i32(const std::string& key, int32_t v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_u64(const std::string& key, uint64_t v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_f32(const std::string& key, float v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_bool(const std::string& key, bool v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_arr_str(const std::string& key, const std::vector<std::string>& v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_arr_i32(const std::string& key, const std::vector<int32_t>& v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_arr_u32(const std::string& key, const std::vector<uint32_t>& v) { return set(key, v); }
FixtureSpec& FixtureSpec::set_arr_f32(const std::string& key, const std::vector<float>& v) { return set(key, v); }

// Removing an absent key is not an error. One match is enough since keys are unique, and the loop
// has to stop there because erase invalidates its iterator.
FixtureSpec& FixtureSpec::remove(const std::string& key) {
    for (auto it = kvs_.begin(); it != kvs_.end(); ++it) {
        if (it->key == key) {
            kvs_.erase(it);
            break;
        }
    }
    return *this;
}

FixtureSpec& FixtureSpec::remove_tensor(const std::string& name) {
    for (auto it = tensors_.begin(); it != tensors_.end(); ++it) {
        if (it->name == name) {
            tensors_.erase(it);
            break;
        }
    }
    return *this;
}

bool FixtureSpec::has_key(const std::string& key) const {
    for (const Kv& kv : kvs_) {
        if (kv.key == key) return true;
    }
    return false;
}

// Lists the keys that hold numbers; strings, bools and string arrays are passed over. The last
// field is 0 for a scalar and the length for an array, so three int32 values give INT32 and 3, and
// an empty array gives 0 as well.
std::vector<FixtureSpec::NumericKey> FixtureSpec::numeric_keys() const {
    std::vector<NumericKey> out;
    for (const Kv& kv : kvs_) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, uint32_t>) out.push_back({kv.key, GGUF_TYPE_UINT32, 0});
                else if constexpr (std::is_same_v<T, int32_t>) out.push_back({kv.key, GGUF_TYPE_INT32, 0});
                else if constexpr (std::is_same_v<T, uint64_t>) out.push_back({kv.key, GGUF_TYPE_UINT64, 0});
                else if constexpr (std::is_same_v<T, float>) out.push_back({kv.key, GGUF_TYPE_FLOAT32, 0});
                else if constexpr (std::is_same_v<T, std::vector<int32_t>>)
                    out.push_back({kv.key, GGUF_TYPE_INT32, v.size()});
                else if constexpr (std::is_same_v<T, std::vector<uint32_t>>)
                    out.push_back({kv.key, GGUF_TYPE_UINT32, v.size()});
                else if constexpr (std::is_same_v<T, std::vector<float>>)
                    out.push_back({kv.key, GGUF_TYPE_FLOAT32, v.size()});
            },
            kv.value);
    }
    return out;
}

// Changes one element and leaves the array's type and length alone. An absent key, an index past
// the end or an array of another type leaves the spec unchanged.
FixtureSpec& FixtureSpec::set_arr_element(const std::string& key, size_t i, int64_t v) {
    for (Kv& kv : kvs_) {
        if (kv.key != key) continue;
        // Going through uint32 keeps the low 32 bits, so one argument type serves both integer
        // arrays: 4294967295 is stored as -1 in an int32 array, and -1 as 4294967295 in a uint32
        // array.
        if (auto* a = std::get_if<std::vector<int32_t>>(&kv.value); a != nullptr && i < a->size())
            (*a)[i] = static_cast<int32_t>(static_cast<uint32_t>(v));
        else if (auto* b = std::get_if<std::vector<uint32_t>>(&kv.value); b != nullptr && i < b->size())
            (*b)[i] = static_cast<uint32_t>(v);
        else if (auto* c = std::get_if<std::vector<float>>(&kv.value); c != nullptr && i < c->size())
            (*c)[i] = static_cast<float>(v);
    }
    return *this;
}

// Writes float arrays only; integer arrays stay as they are.
FixtureSpec& FixtureSpec::set_arr_element(const std::string& key, size_t i, float v) {
    for (Kv& kv : kvs_) {
        if (kv.key != key) continue;
        if (auto* c = std::get_if<std::vector<float>>(&kv.value); c != nullptr && i < c->size()) (*c)[i] = v;
    }
    return *this;
}

// Encodes `values` into the tensor's type. Name, shape and type must be set before, as the shape
// gives the expected count and the name goes into the error texts.
TensorSpec& FixtureSpec::fill(TensorSpec& t, const std::vector<float>& values) {
    const int64_t n = element_count(t.ne);
    if (static_cast<int64_t>(values.size()) != n) {
        throw std::invalid_argument("fixture: tensor " + t.name + " needs " + std::to_string(n) + " values");
    }
    // ne[0] is the dimension that lies contiguous in memory: a shape of {4, 3} is 3 rows of 4.
    const int64_t row = t.ne.empty() ? 1 : t.ne[0];
    if (n == 0) { // an empty tensor is a legitimate hostile-file case
        t.raw.clear();
        t.values.clear();
        return t;
    }
    // Quantized types pack a row in fixed blocks. Q8_0 has blocks of 32 values, so a row of 64
    // passes and one of 40 throws. The plain types have blocks of one and always pass.
    if (row % ggml_blck_size(t.type) != 0) {
        throw std::invalid_argument("fixture: tensor " + t.name + " row is not a whole number of blocks");
    }
    // Here no dimension is 0, so the division is valid. For F32 and {4, 3} this is 16 * 3 = 48
    // bytes; three Q8_0 rows of 64 take 2 blocks of 34 bytes each, 204 in all.
    const size_t bytes = ggml_row_size(t.type, row) * static_cast<size_t>(n / row);
    t.raw.assign(bytes, 0);
    if (t.type == GGML_TYPE_F32) {
        std::memcpy(t.raw.data(), values.data(), bytes);
    } else if (t.type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(t.raw.data()), n);
    } else if (t.type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(t.raw.data()), n);
    } else if (t.type == GGML_TYPE_I32) {
        auto* dst = reinterpret_cast<int32_t*>(t.raw.data());
        for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<int32_t>(values[i]);
    } else {
        ggml_quantize_chunk(t.type, values.data(), t.raw.data(), 0, n / row, row, nullptr);
    }
    t.values.resize(static_cast<size_t>(n));
    if (t.type == GGML_TYPE_F32 || t.type == GGML_TYPE_I32) {
        t.values = values;
    } else {
        // Reads the encoded bytes back, so the kept values carry the rounding that a reader of the
        // file will see: 0.1 stored as F16 comes back as about 0.09998.
        ggml_get_type_traits(t.type)->to_float(t.raw.data(), t.values.data(), n);
    }
    return t;
}

FixtureSpec& FixtureSpec::add_tensor(const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale,
                                     uint64_t seed) {
    // A seed of 0 stands for "take it from the name", so 0 itself cannot be used as a seed.
    std::mt19937_64 rng(seed != 0 ? seed : name_seed(name));
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(static_cast<size_t>(element_count(ne)));
    for (float& v : values) v = dist(rng);
    return add_tensor_data(name, std::move(ne), values, type);
}

FixtureSpec& FixtureSpec::add_tensor_data(const std::string& name, std::vector<int64_t> ne,
                                          const std::vector<float>& values, ggml_type type) {
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("fixture: tensor " + name + " rank");
    // A tensor added again under the same name replaces the old one but moves to the end of the
    // list, unlike a key, which keeps its place.
    remove_tensor(name);
    TensorSpec t;
    t.name = name;
    t.ne = std::move(ne);
    t.type = type;
    fill(t, values);
    tensors_.push_back(std::move(t));
    return *this;
}

// Keeps the tensor's type, shape and place in the file, so the number of values must match the old
// shape. An unknown name throws, where the remove functions let it pass.
FixtureSpec& FixtureSpec::set_tensor_values(const std::string& name, const std::vector<float>& values) {
    for (TensorSpec& t : tensors_) {
        if (t.name == name) {
            fill(t, values);
            return *this;
        }
    }
    throw std::invalid_argument("fixture: no tensor " + name);
}

// The reference points into the tensor list and goes stale once a tensor is added or removed.
const TensorSpec& FixtureSpec::tensor(const std::string& name) const {
    for (const TensorSpec& t : tensors_) {
        if (t.name == name) return t;
    }
    throw std::invalid_argument("fixture: no tensor " + name);
}

bool FixtureSpec::write(const std::filesystem::path& path) const {
    gguf_context* gguf = gguf_init_empty();
    if (gguf == nullptr) return false;
    for (const Kv& kv : kvs_) {
        const char* k = kv.key.c_str();
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) gguf_set_val_str(gguf, k, v.c_str());
                else if constexpr (std::is_same_v<T, uint32_t>) gguf_set_val_u32(gguf, k, v);
                else if constexpr (std::is_same_v<T, int32_t>) gguf_set_val_i32(gguf, k, v);
                else if constexpr (std::is_same_v<T, uint64_t>) gguf_set_val_u64(gguf, k, v);
                else if constexpr (std::is_same_v<T, float>) gguf_set_val_f32(gguf, k, v);
                else if constexpr (std::is_same_v<T, bool>) gguf_set_val_bool(gguf, k, v);
                else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    std::vector<const char*> ptrs;
                    // The pointers refer to strings owned by the spec and are needed only during
                    // the call, since gguf copies the text.
                    for (const std::string& s : v) ptrs.push_back(s.c_str());
                    gguf_set_arr_str(gguf, k, ptrs.data(), ptrs.size());
                } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
                    gguf_set_arr_data(gguf, k, GGUF_TYPE_INT32, v.data(), v.size());
                } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
                    gguf_set_arr_data(gguf, k, GGUF_TYPE_UINT32, v.data(), v.size());
                } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                    gguf_set_arr_data(gguf, k, GGUF_TYPE_FLOAT32, v.data(), v.size());
                }
            },
            kv.value);
    }
    // A ggml context has a fixed pool and cannot grow, so the size is worked out first: a header
    // for each tensor plus one spare, some slack, and the data with room for its alignment.
    size_t mem = ggml_tensor_overhead() * (tensors_.size() + 1) + 1024;
    for (const TensorSpec& t : tensors_) mem += t.raw.size() + GGML_MEM_ALIGN;
    // The null lets ggml allocate the pool, and the false makes it place tensor data there too,
    // which is why the sum above includes the raw bytes.
    ggml_init_params ip = {mem, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) {
        gguf_free(gguf);
        return false;
    }
    for (const TensorSpec& t : tensors_) {
        ggml_tensor* g = ggml_new_tensor(ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(g, t.name.c_str());
        // Static because gguf holds the pointer until the file is written, after this block has
        // ended.
        static uint8_t no_bytes = 0;
        if (t.raw.empty()) g->data = &no_bytes; // gguf wants a data pointer even for zero bytes
        else std::memcpy(g->data, t.raw.data(), t.raw.size());
        gguf_add_tensor(gguf, g);
    }
    // The error is not looked at here: if the directory is missing, opening the file fails and the
    // function returns false.
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // The false asks for the tensor data as well as the metadata. gguf refers to data inside
    // `ctx`, so both contexts have to live until this call is done.
    const bool ok = gguf_write_to_file(gguf, path.string().c_str(), false);
    ggml_free(ctx);
    gguf_free(gguf);
    return ok;
}

bool FixtureSpec::write_npy(const std::filesystem::path& dir) const {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const TensorSpec& t : tensors_) {
        // ggml names the fastest-moving dimension first, NumPy last, so only the shape is reversed
        // and the data stays as it is: {4, 3} becomes (3, 4).
        std::vector<int64_t> shape(t.ne.rbegin(), t.ne.rend());
        // The qualified name is needed because the member function hides the free one. The first
        // failure ends the loop and leaves the files already written in place.
        if (!orvel::test::write_npy(dir / (t.name + ".npy"), t.values.data(), shape)) return false;
    }
    return true;
}

bool write_npy(const std::filesystem::path& path, const float* data, const std::vector<int64_t>& shape) {
    std::string dims;
    int64_t n = 1;
    for (int64_t d : shape) {
        dims += std::to_string(d) + ", ";
        n *= d;
    }
    if (shape.size() > 1) dims.resize(dims.size() - 2); // "(3, 4)"; one dimension keeps "(3, )"
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    // Ten bytes come before the header text, namely 6 of magic, 2 of version and 2 of length, and
    // one newline ends it. For (3, 4) the text has 59 characters, so 70 bytes grow by 58 spaces to
    // 128. The outer % 64 adds nothing when the size already fits.
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    const uint16_t hlen = static_cast<uint16_t>(header.size());
    // The length is given because the text contains a zero byte. Version 1.0 goes with the
    // two-byte header length that follows, low byte first.
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(hlen & 0xff));
    out.put(static_cast<char>(hlen >> 8));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Copied in host order, so the '<f4' in the header holds on a little-endian host.
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
    return static_cast<bool>(out);
}

// Accepts little-endian float32 in C order and returns false for anything else. `shape` and `data`
// stay untouched until the header has passed its checks; when the data is too short they are
// already changed.
bool read_npy(const std::filesystem::path& path, std::vector<float>& data, std::vector<int64_t>& shape) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) return false;
    size_t hlen = 0;
    // Format version 1 stores the header length in two bytes, later versions in four.
    if (magic[6] == 1) {
        unsigned char b[2];
        if (!in.read(reinterpret_cast<char*>(b), 2)) return false;
        hlen = b[0] | (b[1] << 8);
    } else {
        unsigned char b[4];
        if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
        // The top byte is widened first, because shifting a value from 0x80 up by 24 would
        // overflow an int.
        hlen = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
    }
    std::string header(hlen, '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(hlen))) return false;
    if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos) {
        return false;
    }
    // The search starts at the shape entry so that no earlier bracket is taken. If the entry is
    // missing, both positions end up as npos and the check below returns false.
    const size_t open = header.find('(', header.find("'shape'"));
    const size_t close = header.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return false;
    shape.clear();
    int64_t n = 1;
    std::string dims = header.substr(open + 1, close - open - 1);
    size_t pos = 0;
    while (pos < dims.size()) {
        size_t end = dims.find(',', pos);
        if (end == std::string::npos) end = dims.size();
        const std::string item = dims.substr(pos, end - pos);
        // The one-dimension form "3, " leaves a blank item after the comma, which is skipped. An
        // empty shape has no items, so n stays 1 and a single value is read.
        if (item.find_first_not_of(' ') != std::string::npos) {
            shape.push_back(std::stoll(item));
            n *= shape.back();
        }
        pos = end + 1;
    }
    data.resize(static_cast<size_t>(n));
    // False when the file holds fewer than n values; bytes after them are not looked at.
    return static_cast<bool>(in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(n * 4)));
}

} // namespace orvel::test
