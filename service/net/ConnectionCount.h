// The connections the service holds: accepted and being gathered, waiting for
// a worker, being served, or having the rest of their answer written. Each is
// counted by the Slot its owner holds, and only by it: a slot is taken when a
// connection is admitted (or handed to the answer finisher) and given back
// when the slot is destroyed, wherever that happens.
//
// Threads: every call on any thread; a slot is its owner's.
#pragma once

#include <atomic>
#include <cstddef>

class ConnectionCount {
public:
    // One connection's place in the count; empty ones count nothing. Movable.
    class Slot {
    public:
        Slot() = default;
        ~Slot() { release(); }
        Slot(Slot&& other) noexcept : m_count(other.m_count) { other.m_count = nullptr; }
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        explicit operator bool() const { return m_count != nullptr; }

    private:
        friend class ConnectionCount;
        explicit Slot(std::atomic<size_t>* count) : m_count(count) {}
        void release() {
            if (m_count != nullptr) {
                m_count->fetch_sub(1);
                m_count = nullptr;
            }
        }

        std::atomic<size_t>* m_count = nullptr;
    };

    ConnectionCount() = default;
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;

    // A slot unless `cap` connections are held already; an empty one then.
    Slot tryHold(size_t cap);
    // A slot whatever the count: for a connection that already has one and
    // moves on to an owner of its own.
    Slot hold();

    size_t held() const { return m_held.load(); }
    // The count itself, for a reader that may not lock (the fatal-signal trail).
    const std::atomic<size_t>& value() const { return m_held; }

private:
    std::atomic<size_t> m_held{0};
};
