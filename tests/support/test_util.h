// Small helpers shared by the tests: temporary directories, capturing the
// library's log, running the Python references.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orvel.h"

namespace orvel::test {

// A fresh directory under $ORVEL_TEST_TMP (or the system temp dir), removed
// on destruction unless ORVEL_KEEP_TMP is set.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Installs a capturing log callback for its lifetime; afterwards the library
// is left silenced (orvel_log_set cannot restore "never set").
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::vector<std::pair<orvel_log_level, std::string>>& messages() const { return messages_; }
    // True when some message contains `needle`.
    bool contains(const std::string& needle) const;
    std::string joined() const;
    void clear() { messages_.clear(); }

private:
    static void callback(orvel_log_level level, const char* text, void* self);
    std::vector<std::pair<orvel_log_level, std::string>> messages_;
};

// Runs Debian's python3 on tests/<script> with the arguments; returns the exit
// status and, when given, standard output.
int run_python(const std::string& script, const std::vector<std::string>& args, std::string* output = nullptr);

// Writes bytes to a file as they stand (hostile-input cases).
bool write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

} // namespace orvel::test
