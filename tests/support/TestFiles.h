// File-system helpers shared by every test directory: private temporary
// directories, a scoped current directory, whole-file reads and writes, and a
// text splitter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qir_test {

// A fresh directory below the system's temporary directory (its canonical
// path), removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The path of relative inside the directory, joined with one '/'.
    std::string file(const std::string& relative) const { return m_path.string() + "/" + relative; }
    std::string operator/(const std::string& relative) const { return file(relative); }

private:
    std::filesystem::path m_path;
};

// Makes dir the process's current directory for the object's lifetime.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path& dir);
    ~CurrentDir();
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    std::filesystem::path m_previous;
};

// Replaces the file at path with text, byte for byte, creating missing parent
// directories; throws std::runtime_error when it cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& text);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The pieces of text between sep characters. Empty pieces are kept only when
// keepEmpty is set; an empty piece after the last separator never is.
std::vector<std::string> splitAt(const std::string& text, char sep, bool keepEmpty);

}  // namespace qir_test
