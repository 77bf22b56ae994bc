// The INI configuration store: one text file kept in memory as regions of raw
// lines, with typed look-ups, in-memory edits and a whole-file write-back.
//
// Owns its copy of the file's lines (regions) and the path they came from.
// No locks: an object is used by one thread at a time (the service reads its
// configuration on the starting thread before any worker exists); callers that
// share one across threads serialise the calls themselves.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mylib {

class Config {
public:
    typedef std::pair<std::string, std::vector<std::string>> Region;

    // The comment markers, in the order the look-ups try them.
    static constexpr const char* s_spe[5] = {"//", ";;", "::", "#", ";"};

    Config();

    // Stores the path and loads it (see Reload).
    bool SetSource(std::string path);
    // Appends the regions of the file at source after those already held;
    // false (and nothing changed) when the file cannot be read or is empty.
    bool Reload();

    // The value of the first key line with a non-empty value, else the default.
    std::string GetValue(std::string region, std::string key, std::string defaultValue);
    std::string GetValue(std::string region, std::string key, const char* defaultValue);
    bool GetValue(std::string region, std::string key, bool defaultValue);
    int GetValue(std::string region, std::string key, int defaultValue);
    unsigned long GetValue(std::string region, std::string key, unsigned long defaultValue);
    double GetValue(std::string region, std::string key, double defaultValue);
    bool Has(std::string region, std::string key);

    // Splits one line into key, value and comment; each is assigned only when
    // the line provides it. False for a comment line and for a line without text.
    bool Prase(std::string line, std::string& key, std::string& value, std::string& comment);
    // Finds the stored line that defines key in a region of that name.
    bool FindLine(std::string region, std::string key, std::string** line = nullptr);

    // Replace the key's line in place (keeping its comment) or append a new one.
    void SetValue(std::string region, std::string key, std::string value);
    void SetValue(std::string region, std::string key, const char* value);
    void SetValue(std::string region, std::string key, bool value);
    void SetValue(std::string region, std::string key, int value);
    void SetValue(std::string region, std::string key, unsigned long value);
    void SetValue(std::string region, std::string key, double value);

    // Append a key line with a comment.
    void AddValue(std::string region, std::string key, std::string value, std::string comment);
    void AddValue(std::string region, std::string key, const char* value, std::string comment);
    void AddValue(std::string region, std::string key, bool value, std::string comment);
    void AddValue(std::string region, std::string key, int value, std::string comment);
    void AddValue(std::string region, std::string key, unsigned long value, std::string comment);
    void AddValue(std::string region, std::string key, double value, std::string comment);
    // Appends one raw line to the first region of that name, creating it if needed.
    void AddValue(std::string region, std::string line);

    // Rewrites source from memory; silent when the file cannot be opened.
    void Save();
    // Parses the line at index of the first region of that name that has it.
    bool EnumRegion(int index, std::string region, std::string& key, std::string& value,
                    std::string& comment);

    std::string source;
    std::vector<Region> regions;
};

// Whether the line, without leading and trailing blanks and tabs, begins with
// a comment marker.
bool isCommentlLine(std::string line);

}  // namespace mylib

using mylib::isCommentlLine;
