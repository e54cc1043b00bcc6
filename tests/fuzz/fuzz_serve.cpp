// Feeds arbitrary bytes to the server's framed protocol on one session of the
// scripted streaming family. Headers claim any length and any type; any crash,
// sanitizer report, abort or runaway allocation is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "scripted_stream.h"
#include "server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvel_log_set(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks a family that commits by token count and takes the
    // buffered extension, or one that commits by agreement and takes none.
    const bool counting = size > 0 && (data[0] & 1) != 0;
    orvel::test::StreamRig rig(counting ? &orvel::test::kCountingStreamArch : &orvel::test::kAgreeingStreamArch);
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    std::FILE* out = std::fopen("/dev/null", "wb");
    if (in != nullptr && out != nullptr) orvel::server::run_serve(rig.session, in, out, out);
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    return 0;
}
