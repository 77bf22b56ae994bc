/*
 * Scratch directories, working-directory switches and whole-file text access for tests, built on
 * std::filesystem and binary streams. Both constructors throw when setup fails, while both
 * destructors collect errors in an ignored error_code. A CurrentDir that enters a TempDir belongs
 * after it in the scope, so that the old directory is restored before the tree is removed.
 */
#include "tests/support/TestFiles.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace qir_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qir_test_XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // Resolves symbolic links, so the path equals what getcwd reports inside it.
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

CurrentDir::CurrentDir(const fs::path& dir) : m_previous(fs::current_path()) {
    fs::current_path(dir);
}

CurrentDir::~CurrentDir() {
    std::error_code ignored;
    fs::current_path(m_previous, ignored);
}

void writeFile(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        // A failure here surfaces below, when the file cannot be opened.
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitAt(const std::string& text, char sep, bool keepEmpty) {
    std::vector<std::string> out;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find(sep, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (keepEmpty || end > begin) {
            out.push_back(text.substr(begin, end - begin));
        }
        // With "a,,b," and keepEmpty the pieces are "a", "" and "b"; begin then reaches 5, the
        // size, and the loop ends.
        begin = end + 1;
    }
    return out;
}

}  // namespace qir_test
