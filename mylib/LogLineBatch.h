// Finished log lines on their way to the writer: one text that holds them back
// to back, with where each line ends and its level. Filling and emptying a
// batch keeps its memory, so a queue that swaps two of them allocates only
// while it grows; a batch that has grown past a few tens of KiB gives its
// memory back when emptied. Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mylib {

class LogLineBatch {
public:
    // Appends one finished line (its text as written, newline included) and
    // the number it was queued under.
    void add(std::string_view line, int level, uint64_t number = 0);
    // Appends the i-th line of from, or all of from's lines.
    void append(const LogLineBatch& from, size_t i);
    void append(const LogLineBatch& from);
    size_t size() const { return m_marks.size(); }
    bool empty() const { return m_marks.empty(); }
    // The i-th line and its level.
    std::string_view line(size_t i) const;
    int level(size_t i) const { return m_marks[i].level; }
    uint64_t number(size_t i) const { return m_marks[i].number; }
    // Forgets the first n lines.
    void dropFront(size_t n);
    // Forgets the lines; the memory stays unless it has grown large.
    void clear();
    void swap(LogLineBatch& other) noexcept;

private:
    struct Mark {
        size_t end;  // where the line ends in m_text
        int level;
        uint64_t number;
    };
    std::string m_text;
    std::vector<Mark> m_marks;
};

}  // namespace mylib
