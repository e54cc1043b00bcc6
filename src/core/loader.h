// One opened GGUF model file, held for the duration of one load. A family's
// load entry point reads what it needs from it; the file's metadata handle is
// freed when the load returns, so families copy what they keep.
#pragma once

#include <map>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel {

class Loader {
public:
    Loader() = default;
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Opens the file without tensor data and reads general.architecture,
    // stt.variant and every string-typed pair. Logs nothing.
    orvel_status open(const char* path);

    std::string path;
    std::string arch_name;
    std::string variant; // empty when stt.variant is absent
    std::map<std::string, std::string> meta;
    gguf_context* gguf = nullptr;
};

} // namespace orvel
