// Internals of the JSON value type shared by the value, reader and writer code.
//
// A value is a kind, two flags and a payload. Atomic kinds (null, bool, int,
// double, date-time) live in the payload; the others point to a node:
//   - in a gSOAP context (allocated with soap_malloc, freed by soap_end), or
//   - on the heap with a reference count in front of it (flag F_COUNTED).
// A value that itself lives in context memory (a member or element of a
// context's object or array, or one made by new_value) carries F_SLOT: its
// destructor never runs, so it never holds a counted node; assigning counted
// contents to it copies them into its context first.
#pragma once

#include <qir/plugin.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace qir_detail {

enum Kind : unsigned char {
    K_NULL,
    K_BOOL,
    K_INT,
    K_DOUBLE,
    K_STRING,
    K_DATETIME,
    K_STRUCT,
    K_ARRAY,
    K_BASE64,
    K_RAW,
};

enum : unsigned char { F_COUNTED = 1, F_SLOT = 2 };

// ---- memory

// The reference count in front of every heap node. While a node is being
// destroyed the same bytes link it into the list of nodes still to free.
struct alignas(16) HeapHeader {
    std::atomic<long> refs;
    uintptr_t link;
};
static_assert(sizeof(HeapHeader) == 16, "heap header keeps payloads 16-byte aligned");

void* heap_new(size_t payload);  // count 1; throws std::bad_alloc
inline HeapHeader* header_of(void* p) {
    return reinterpret_cast<HeapHeader*>(static_cast<char*>(p) - sizeof(HeapHeader));
}
inline void heap_ref(void* p) {
    header_of(p)->refs.fetch_add(1, std::memory_order_relaxed);
}

// Memory of a domain: a gSOAP context, or the heap when null. Heap blocks are
// owned by the node that holds them (member and element lists, names).
void* dom_alloc(struct soap* dom, size_t n);  // throws std::bad_alloc
inline void dom_free(struct soap* dom, void* p) {
    if (!dom) {
        std::free(p);
    }
}

// Releases one reference to a counted node; frees it, and what only it held,
// when that was the last one. Never recurses.
void release_node(unsigned char kind, void* node) noexcept;

// A string node of the domain; *counted tells whether it is a heap node.
Str* new_str(struct soap* dom, const char* s, size_t n, bool* counted);
// A member name of the domain (never counted: owned by its object).
Str* new_name(struct soap* dom, const char* s, size_t n);

// A stack whose first N entries live inside it: walking a tree of modest
// depth takes no heap memory. T is trivially copyable.
template <class T, size_t N>
class SmallStack {
    static_assert(std::is_trivially_copyable<T>::value, "entries are copied as they are");

public:
    void push_back(const T& t) {
        if (m_size < N) {
            m_inline[m_size] = t;
        } else {
            m_more.push_back(t);
        }
        ++m_size;
    }
    T& back() { return m_size <= N ? m_inline[m_size - 1] : m_more.back(); }
    void pop_back() {
        if (m_size > N) {
            m_more.pop_back();
        }
        --m_size;
    }
    bool empty() const { return m_size == 0; }

private:
    T m_inline[N];
    size_t m_size = 0;
    std::vector<T> m_more;
};

// ---- access to the private parts

struct Access {
    typedef value::Payload Payload;
    static unsigned char kind(const value& v) { return v.m_kind; }
    static unsigned char flags(const value& v) { return v.m_flags; }
    static value::Payload& payload(value& v) { return v.m_u; }
    static const value::Payload& payload(const value& v) { return v.m_u; }
    static bool counted(const value& v) { return (v.m_flags & F_COUNTED) != 0; }
    static bool slot(const value& v) { return (v.m_flags & F_SLOT) != 0; }

    // Drops the contents (one reference when counted); the value becomes null.
    static void drop(value& v) noexcept {
        if (v.m_flags & F_COUNTED) {
            v.m_flags &= static_cast<unsigned char>(~F_COUNTED);
            release_node(v.m_kind, v.m_u.p);
        }
        v.m_kind = K_NULL;
    }
    // Replaces the contents with a node or atomic payload already owned (the
    // reference, when counted, passes to v).
    static void set(value& v, unsigned char kind, value::Payload u, bool counted) noexcept {
        drop(v);
        v.m_kind = kind;
        v.m_u = u;
        if (counted) {
            v.m_flags |= F_COUNTED;
        }
    }
    static void set_atom(value& v, unsigned char kind, value::Payload u) noexcept {
        set(v, kind, u, false);
    }
    // Moves the contents of src into dst (dst's old contents dropped); src
    // becomes null. dst must not be a slot unless src is not counted.
    static void steal(value& dst, value& src) noexcept {
        if (&dst == &src) {
            return;
        }
        unsigned char k = src.m_kind;
        value::Payload u = src.m_u;
        bool c = (src.m_flags & F_COUNTED) != 0;
        src.m_flags &= static_cast<unsigned char>(~F_COUNTED);
        src.m_kind = K_NULL;
        set(dst, k, u, c);
    }
    // Constructs a null value at raw storage of an object/array of domain dom.
    static value* init_in(void* where, struct soap* dom) noexcept {
        value* v = new (where) value(dom);
        if (dom) {
            v->m_flags |= F_SLOT;
        }
        return v;
    }
    static void mark_slot(value& v) noexcept { v.m_flags |= F_SLOT; }

    // The shallow assignment of the API (see plugin.h).
    static void assign(value& dst, const value& src);

    // _struct / _array internals
    static Member*& members(_struct& s) { return s.m_members; }
    static const Member* members(const _struct& s) { return s.m_members; }
    static int& size(_struct& s) { return s.m_size; }
    static int& cap(_struct& s) { return s.m_cap; }
    static value*& elems(_array& a) { return a.m_elems; }
    static const value* elems(const _array& a) { return a.m_elems; }
    static int& size(_array& a) { return a.m_size; }
    static int& cap(_array& a) { return a.m_cap; }
};

// Object helpers.
int struct_find(const _struct& s, const char* name, size_t len);
value& struct_add(_struct& s, const char* name, size_t len);
void struct_reserve(_struct& s, int cap);
// Array helpers.
void array_resize(_array& a, int n);

// Fresh nodes in the domain of the value (its context, or the heap); the
// value's old contents are dropped.
_struct& make_struct(value& v, int reserve);
_array& make_array(value& v, int n);
void make_string(value& v, const char* s, size_t n);

// Deep copy: dst (null) becomes a copy of src in dst's domain. With
// only_counted, contents that are not reference-counted are shared instead of
// copied (what a context slot needs). Iterative.
void deep_copy(value& dst, const value& src, bool only_counted);

// ---- text

// Text of a double as gSOAP prints it: the format (null: "%.17lG"), NaN as
// "NaN", infinities as "INF" / "-INF".
void append_double_text(std::string& out, double d, const char* format);
// Fast path for the default format; buf holds at least 32 bytes. Returns the
// length, or 0 when d is not finite.
size_t format_double_default(char* buf, double d);
bool is_default_double_format(const char* format);
// ISO 8601 UTC: 2024-01-31T12:00:00Z (20 bytes + NUL).
size_t format_datetime(char* buf, ULONG64 t);
void append_base64(std::string& out, const unsigned char* p, size_t n);
// Appends the text form of v (see plugin.h).
void append_text(std::string& out, const value& v);

// UTF-8 <-> wide (UTF-32 or UTF-16, as wchar_t is).
std::string utf8_of(const wchar_t* s, size_t n);
std::wstring wide_of(const char* s, size_t n);

}  // namespace qir_detail
