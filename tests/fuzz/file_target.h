// What every fuzz target fed with model files shares: the libFuzzer entry
// points, which silence the library, write each input to a scratch file of
// this process's own and hand its path to the target. A target defines the
// two below; any crash, sanitizer report or abort (a ggml assert reached by
// hostile input) in what it does with the file is a fault.
#pragma once

#include <string>

namespace orvel::fuzz {

// Part of the scratch file's name, one per target.
extern const char kScratchTag[];

// Opens, loads or runs whatever the file at `path` holds.
void on_file(const std::string& path);

} // namespace orvel::fuzz
