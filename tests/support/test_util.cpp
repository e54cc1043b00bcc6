/*
 * Implements the tests' contact with their surroundings: scratch directories, the library's log
 * callback, Python child processes and whole-file reads and writes. TempDir and LogCapture tie
 * their effect to an object's lifetime, so the object must outlive whatever uses the directory or
 * the messages. run_python builds a shell command, which is why its parts pass through
 * shell_quote.
 */
#include "support/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvel::test {

namespace {

// An empty ORVEL_TEST_TMP counts as unset.
std::filesystem::path temp_root() {
    const char* env = std::getenv("ORVEL_TEST_TMP");
    std::filesystem::path root = env != nullptr && *env != '\0' ? env : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    return root;
}

// Inside single quotes the shell leaves all but the quote itself alone, so a quote closes the
// string, adds an escaped one and reopens it: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

} // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    const std::filesystem::path root = temp_root();
    for (;;) {
        std::filesystem::path p =
            root / ("t" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
        // False means the name already exists, perhaps kept from an earlier process with the same
        // id; the loop then takes the next number. Other failures throw.
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    if (std::getenv("ORVEL_KEEP_TMP") != nullptr) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() { orvel_log_set(&LogCapture::callback, this); }

LogCapture::~LogCapture() { orvel_log_set(nullptr, nullptr); }

void LogCapture::callback(orvel_log_level level, const char* text, void* self) {
    static_cast<LogCapture*>(self)->messages_.emplace_back(level, text);
}

bool LogCapture::contains(const std::string& needle) const {
    for (const auto& m : messages_) {
        if (m.second.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::string LogCapture::joined() const {
    std::string out;
    for (const auto& m : messages_) out += m.second + "\n";
    return out;
}

int run_python(const std::string& script, const std::vector<std::string>& args, std::string* output) {
    std::string cmd = shell_quote(ORVEL_TEST_PYTHON) + " " +
                      shell_quote(std::string(ORVEL_TEST_SOURCE_DIR) + "/" + script);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    // Read to the end even when output is null, so the child can't block on a full pipe before
    // pclose waits for it.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        if (output != nullptr) output->append(buf, n);
    }
    const int rc = pclose(p);
    // A child ended by a signal has no exit status and gives -1, as a failed popen does.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that can't be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace orvel::test
