#include "mylib/LogLineBatch.h"

namespace mylib {

namespace {

// What an emptied batch keeps: enough for the lines of a busy millisecond.
const size_t kKeptTextBytes = 64 * 1024;
const size_t kKeptLines = 1024;

}  // namespace

void LogLineBatch::add(std::string_view line, int level, uint64_t number) {
    m_text.append(line.data(), line.size());
    m_marks.push_back(Mark{m_text.size(), level, number});
}

void LogLineBatch::append(const LogLineBatch& from, size_t i) {
    add(from.line(i), from.level(i), from.number(i));
}

void LogLineBatch::append(const LogLineBatch& from) {
    const size_t base = m_text.size();
    m_text.append(from.m_text);
    for (const Mark& mark : from.m_marks) {
        m_marks.push_back(Mark{base + mark.end, mark.level, mark.number});
    }
}

void LogLineBatch::dropFront(size_t n) {
    if (n >= m_marks.size()) {
        clear();
        return;
    }
    if (n == 0) {
        return;
    }
    const size_t cut = m_marks[n - 1].end;
    m_text.erase(0, cut);
    m_marks.erase(m_marks.begin(), m_marks.begin() + static_cast<std::ptrdiff_t>(n));
    for (Mark& mark : m_marks) {
        mark.end -= cut;
    }
}

std::string_view LogLineBatch::line(size_t i) const {
    const size_t begin = i == 0 ? 0 : m_marks[i - 1].end;
    return std::string_view(m_text.data() + begin, m_marks[i].end - begin);
}

void LogLineBatch::clear() {
    if (m_text.capacity() > kKeptTextBytes) {
        std::string().swap(m_text);
    } else {
        m_text.clear();
    }
    if (m_marks.capacity() > kKeptLines) {
        std::vector<Mark>().swap(m_marks);
    } else {
        m_marks.clear();
    }
}

void LogLineBatch::swap(LogLineBatch& other) noexcept {
    m_text.swap(other.m_text);
    m_marks.swap(other.m_marks);
}

}  // namespace mylib
