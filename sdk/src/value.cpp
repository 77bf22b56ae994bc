// The JSON value type: nodes, sharing, member and element access, conversions.
#include "value_impl.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <limits>
#include <vector>

using namespace qir_detail;

namespace qir_detail {

// ---------------------------------------------------------------- memory

void* heap_new(size_t payload) {
    // The header sits in front of the payload and the caller gets the address just behind it,
    // which header_of turns back into the header. The count starts at 1, so the caller owns the
    // first reference.
    void* block = std::malloc(sizeof(HeapHeader) + payload);
    if (!block) {
        throw std::bad_alloc();
    }
    HeapHeader* h = new (block) HeapHeader;
    // Relaxed order is enough here, because no other thread can know the block yet.
    h->refs.store(1, std::memory_order_relaxed);
    h->link = 0;
    return static_cast<char*>(block) + sizeof(HeapHeader);
}

namespace {

// Runs no destructor for the payload. release_node has already passed on the children and freed
// names and lists, and a node given to node_abandon does not have any yet.
void heap_free(void* payload) noexcept {
    HeapHeader* h = header_of(payload);
    h->~HeapHeader();
    std::free(h);
}

}  // namespace

// With a context the memory belongs to the context; with a null dom it comes from malloc and needs
// a matching free. Failure is reported by std::bad_alloc, so callers do not test the result.
void* dom_alloc(struct soap* dom, size_t n) {
    if (n == 0) {
        // malloc(0) may return null, which the test below would take for exhausted memory.
        n = 1;
    }
    void* p = dom ? soap_malloc(dom, n) : std::malloc(n);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

// Nodes whose count reached zero are linked through their headers (payload
// address | kind; payloads are 16-byte aligned), so freeing a deep tree needs
// neither recursion nor memory.
void release_node(unsigned char kind, void* node) noexcept {
    // Gives back one reference; the thread that takes the count from 1 to 0 frees the node and
    // whatever it alone kept alive. The acquire-release order makes the other owners' earlier
    // writes visible to that thread before it frees.
    HeapHeader* h = header_of(node);
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    h->link = 0;
    // The low four bits of a 16-byte aligned address are zero, so the kind fits there: an address
    // ending in hex 40 with kind 3 is stored as 43, and the masks in the loop below take the two
    // apart again.
    uintptr_t head = reinterpret_cast<uintptr_t>(node) | kind;
    auto push_child = [&head](value& child) {
        // Atoms and context nodes hold no reference, so there is nothing to give back for them.
        if (!Access::counted(child)) {
            return;
        }
        void* cp = Access::payload(child).p;
        HeapHeader* ch = header_of(cp);
        // This stands in for the child's destructor, which is not run. A child that others still
        // share just loses one reference; one that reaches zero joins the list instead of being
        // freed by recursion.
        if (ch->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ch->link = head;
            head = reinterpret_cast<uintptr_t>(cp) | Access::kind(child);
        }
    };
    while (head) {
        void* n = reinterpret_cast<void*>(head & ~static_cast<uintptr_t>(15));
        unsigned char k = static_cast<unsigned char>(head & 15);
        // The next link has to be read before heap_free, since it lies in the header of the block
        // being freed.
        head = header_of(n)->link;
        if (k == K_STRUCT) {
            _struct* s = static_cast<_struct*>(n);
            Member* m = Access::members(*s);
            for (int i = 0, e = Access::size(*s); i < e; ++i) {
                // Names of a heap object are plain malloc blocks without a header or count (see
                // new_name), hence free and not release_node.
                std::free(m[i].name);
                push_child(m[i].val);
            }
            std::free(m);
        } else if (k == K_ARRAY) {
            _array* a = static_cast<_array*>(n);
            value* e = Access::elems(*a);
            for (int i = 0, z = Access::size(*a); i < z; ++i) {
                push_child(e[i]);
            }
            std::free(e);
        }
        heap_free(n);
    }
}

// Text and Str share one block, with the characters right behind the Str. The length is stored, so
// the text may contain zero bytes; the closing zero is there for users of chars() as a C string.
// *counted tells the caller whether the block has a reference count.
Str* new_str(struct soap* dom, const char* s, size_t n, bool* counted) {
    void* p = dom ? dom_alloc(dom, sizeof(Str) + n + 1) : heap_new(sizeof(Str) + n + 1);
    *counted = dom == nullptr;
    Str* str = new (p) Str;
    str->len = n;
    // An empty text may come with a null pointer, which must not reach memcpy.
    if (n) {
        std::memcpy(str->chars(), s, n);
    }
    str->chars()[n] = '\0';
    return str;
}

// Unlike new_str this puts no HeapHeader in front: a name belongs to exactly one member and is not
// shared, so on the heap it is released by a plain free.
Str* new_name(struct soap* dom, const char* s, size_t n) {
    Str* str = new (dom_alloc(dom, sizeof(Str) + n + 1)) Str;
    str->len = n;
    if (n) {
        std::memcpy(str->chars(), s, n);
    }
    str->chars()[n] = '\0';
    return str;
}

// ---------------------------------------------------------------- nodes

namespace {

// A node of the value's domain (context memory, or a counted heap block).
void* node_alloc(struct soap* dom, size_t n) {
    return dom ? dom_alloc(dom, n) : heap_new(n);
}

// Frees a node that never got into a value (construction failed).
void node_abandon(struct soap* dom, void* p) noexcept {
    // A context node is left alone, as its memory belongs to the context.
    if (!dom) {
        heap_free(p);
    }
}

// The node only points to the caller's bytes. They are neither copied nor freed with the node, so
// they must stay valid for as long as the value is used.
template <class Blob, unsigned char K>
Blob& make_blob(value& v, unsigned char* ptr, int size) {
    void* p = node_alloc(v.soap, sizeof(Blob));
    Blob* b = new (p) Blob;
    b->__ptr = ptr;
    b->__size = size;
    Access::Payload u;
    u.p = b;
    Access::set(v, K, u, v.soap == nullptr);
    return *b;
}

// A blob that owns a copy of the bytes, in the same block as the node.
template <class Blob, unsigned char K>
Blob& make_blob_with_bytes(value& v, const std::string& bytes) {
    // One allocation holds node and bytes, so freeing the node frees the bytes as well and
    // release_node needs no case for blobs.
    void* p = node_alloc(v.soap, sizeof(Blob) + bytes.size());
    Blob* b = new (p) Blob;
    // b + 1 is the first byte behind the node, where the extra bytes.size() bytes were reserved.
    b->__ptr = reinterpret_cast<unsigned char*>(b + 1);
    b->__size = static_cast<int>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(b->__ptr, bytes.data(), bytes.size());
    }
    Access::Payload u;
    u.p = b;
    Access::set(v, K, u, v.soap == nullptr);
    return *b;
}

// Const lookups that find nothing return this one shared null, so they can hand out a reference
// without adding a member or element.
const value& null_value() {
    static const value v;
    return v;
}

// Writes through an out-of-range index of an object land here: the value is
// null again at each such access. What an earlier access put into it is not
// freed but kept for the thread's life, because the caller may still hold
// references into it (value& e = obj[9]["k"]; obj[10] = 1; e = 2;). Only such
// misuse ever fills the list.
value& detached_value() {
    thread_local value v;
    thread_local std::vector<value> kept;
    if (Access::counted(v)) {
        // The slot is added before the content moves, so a failed allocation leaves v as it was.
        // When the vector grows, its values move but the nodes they point to stay in place, and
        // references into those nodes remain good.
        kept.emplace_back();
        Access::steal(kept.back(), v);
    }
    Access::drop(v);
    // An earlier user may have set soap through the reference handed out, so it is reset too.
    v.soap = nullptr;
    return v;
}

template <class S>
S& ring_buffer() {
    // Each thread has eight buffers per type S, used in turn: call 9 gets the buffer of call 1
    // again. A pointer into a buffer is therefore good until the eighth following call on the same
    // thread. The counter may wrap, since its range is a multiple of 8.
    thread_local S ring[8];
    thread_local unsigned next = 0;
    return ring[next++ % 8];
}

}  // namespace

// Replaces v's content by an empty object with room for reserve members. v.soap decides where the
// node lives, and the node is counted exactly when there is no context. v changes last, so an
// exception leaves it as it was.
_struct& make_struct(value& v, int reserve) {
    struct soap* dom = v.soap;
    void* p = node_alloc(dom, sizeof(_struct));
    _struct* s = new (p) _struct(dom);
    if (reserve > 0) {
        try {
            struct_reserve(*s, reserve);
        } catch (...) {
            node_abandon(dom, p);
            throw;
        }
    }
    Access::Payload u;
    u.st = s;
    Access::set(v, K_STRUCT, u, dom == nullptr);
    return *s;
}

// Works like make_struct, but n is the size and not just the capacity: the array starts with n
// null elements.
_array& make_array(value& v, int n) {
    struct soap* dom = v.soap;
    void* p = node_alloc(dom, sizeof(_array));
    _array* a = new (p) _array(dom);
    if (n > 0) {
        try {
            array_resize(*a, n);
        } catch (...) {
            node_abandon(dom, p);
            throw;
        }
    }
    Access::Payload u;
    u.ar = a;
    Access::set(v, K_ARRAY, u, dom == nullptr);
    return *a;
}

// The new text is complete before set replaces the payload, so s may point into the string that v
// holds now.
void make_string(value& v, const char* s, size_t n) {
    bool counted = false;
    Access::Payload u;
    u.s = new_str(v.soap, s, n, &counted);
    Access::set(v, K_STRING, u, counted);
}

// Linear search for an exact match of length and bytes, so names may contain zero bytes. If a name
// occurs twice, the first member wins.
int struct_find(const _struct& s, const char* name, size_t len) {
    const Member* m = Access::members(s);
    for (int i = 0, e = s.size(); i < e; ++i) {
        if (m[i].name->len == len && std::memcmp(m[i].name->chars(), name, len) == 0) {
            return i;
        }
    }
    return -1;
}

// Makes room without changing the number of members, and does nothing when the capacity is already
// sufficient.
void struct_reserve(_struct& s, int cap) {
    if (cap <= Access::cap(s)) {
        return;
    }
    // Keeps the doubling in struct_add within int: the largest capacity allowed is 1073741823, and
    // twice that is 2147483646.
    if (cap > INT_MAX / 2) {
        throw std::bad_alloc();
    }
    Member* fresh = static_cast<Member*>(dom_alloc(s.soap, sizeof(Member) * cap));
    Member*& old = Access::members(s);
    if (Access::size(s)) {
        // Members are moved as raw bytes: references and names pass to the new list without any
        // count changing, so the old list is released without destroying its members. References
        // to members taken earlier still point into the old list.
        std::memcpy(static_cast<void*>(fresh), old, sizeof(Member) * Access::size(s));
    }
    dom_free(s.soap, old);
    old = fresh;
    Access::cap(s) = cap;
}

// Appends without looking for an existing member of that name; callers that need unique names call
// struct_find first. The reference returned is good until the list grows again.
value& struct_add(_struct& s, const char* name, size_t len) {
    int& size = Access::size(s);
    if (size == Access::cap(s)) {
        // The capacity goes 0, 4, 8, 16 and so on, so adding many members one by one copies the
        // list only a few times.
        struct_reserve(s, size < 4 ? 4 : size * 2);
    }
    // Both allocations come before the size changes, so a failure leaves the members as they were.
    Str* n = new_name(s.soap, name, len);
    Member* m = Access::members(s) + size;
    m->name = n;
    Access::init_in(&m->val, s.soap);
    ++size;
    return m->val;
}

// Sets the element count. New elements are null, and a negative n counts as 0. Shrinking keeps the
// capacity; growing beyond it moves the elements, after which earlier references to them must not
// be used.
void array_resize(_array& a, int n) {
    if (n < 0) {
        n = 0;
    }
    int& size = Access::size(a);
    value*& elems = Access::elems(a);
    if (n > Access::cap(a)) {
        if (n > INT_MAX / 2) {
            throw std::bad_alloc();
        }
        // At least doubles, with a minimum of 4: from capacity 4, n = 5 gives 8 and n = 20 gives
        // 20. Doubling stays within int, because the old capacity is below n and n is at most
        // INT_MAX / 2.
        int cap = std::max(n, std::max(4, Access::cap(a) * 2));
        value* fresh = static_cast<value*>(dom_alloc(a.soap, sizeof(value) * cap));
        if (size) {
            std::memcpy(static_cast<void*>(fresh), elems, sizeof(value) * size);
        }
        dom_free(a.soap, elems);
        elems = fresh;
        Access::cap(a) = cap;
    }
    for (int i = n; i < size; ++i) {
        // Elements cut off must give back their references here, because the destructor and
        // release_node look only at the first size elements.
        Access::drop(elems[i]);
    }
    for (int i = size; i < n; ++i) {
        // Memory beyond the old size holds no live value, so the element is constructed there and
        // not assigned to.
        Access::init_in(&elems[i], a.soap);
    }
    size = n;
}

// ---------------------------------------------------------------- assignment and copies

void Access::assign(value& dst, const value& src) {
    // Makes dst share src's node instead of copying it, so a member added to a shared object
    // through one value is seen through the other. An exception is a slot in context memory that
    // would receive a heap node.
    if (&dst == &src) {
        return;
    }
    if ((dst.m_flags & F_SLOT) && (src.m_flags & F_COUNTED)) {
        // Context memory must not keep heap nodes: copy them into the context.
        value tmp(dst.soap);
        // With only_counted set, just the heap nodes are copied; nodes already in context memory
        // stay shared. A heap reference kept in the context would not be given back, as ~_struct
        // and ~_array skip context memory.
        deep_copy(tmp, src, true);
        steal(dst, tmp);
        return;
    }
    // src may live inside the node that dst is about to give up, as in v = v["a"]. Kind, payload
    // and flag are therefore read out, and the new reference is taken, before set replaces dst's
    // content; after that src may no longer exist.
    unsigned char k = src.m_kind;
    Access::Payload u = src.m_u;
    bool c = (src.m_flags & F_COUNTED) != 0;
    if (c) {
        heap_ref(u.p);
    }
    set(dst, k, u, c);
}

namespace {

// One value still to copy, and where its copy goes.
struct CopyJob {
    value* dst;
    const value* src;
};

// Bytes a piece of context memory takes in a copy's blocks: pieces are kept
// 8-byte aligned, as soap_malloc's blocks are.
size_t piece(size_t n) {
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
    return (n + 7) & ~static_cast<size_t>(7);
}

// Whether a copy makes a node of its own for src (see deep_copy).
bool copied(const value& src, bool only_counted) {
    // Atoms live in the value itself and need no node. With only_counted, an uncounted node is
    // shared and not copied, and the walk does not go below it.
    if (only_counted && !Access::counted(src)) {
        return false;
    }
    const unsigned char k = Access::kind(src);
    return k == K_STRING || k == K_STRUCT || k == K_ARRAY || k == K_BASE64 || k == K_RAW;
}

// The context memory a copy of src into a context takes, its children and
// their names included.
size_t copy_size(const value& src, bool only_counted) {
    // Has to count the same pieces, rounded the same way, that copy_into_context takes later. The
    // explicit stack replaces recursion, so deep nesting does not use up the call stack.
    size_t total = 0;
    SmallStack<const value*, 32> todo;
    todo.push_back(&src);
    while (!todo.empty()) {
        const value& s = *todo.back();
        todo.pop_back();
        if (!copied(s, only_counted)) {
            continue;
        }
        switch (Access::kind(s)) {
            case K_STRING:
                total += piece(sizeof(Str) + Access::payload(s).s->len + 1);
                break;
            case K_STRUCT: {
                const _struct& ss = *Access::payload(s).st;
                const Member* m = Access::members(ss);
                // For an empty object the list adds 0 bytes, matching the copy, which then takes
                // no list.
                total += piece(sizeof(_struct)) + piece(sizeof(Member) * ss.size());
                for (int i = 0, e = ss.size(); i < e; ++i) {
                    total += piece(sizeof(Str) + m[i].name->len + 1);
                    todo.push_back(&m[i].val);
                }
                break;
            }
            case K_ARRAY: {
                const _array& sa = *Access::payload(s).ar;
                total += piece(sizeof(_array)) + piece(sizeof(value) * sa.size());
                for (int i = 0, e = sa.size(); i < e; ++i) {
                    todo.push_back(&Access::elems(sa)[i]);
                }
                break;
            }
            case K_BASE64:
                total += piece(sizeof(_base64));
                break;
            default:
                total += piece(sizeof(_rawdata));
                break;
        }
    }
    return total;
}

// Context memory for a copy whose size is known: taken in few large blocks
// (at most 256 KiB each unless one piece needs more) that live as long as the
// context's memory, like the nodes they hold.
class CopyMemory {
public:
    // Allocates nothing yet, so copying an atom costs no context memory.
    CopyMemory(struct soap* dom, size_t total) : m_dom(dom), m_due(total) {}
    void* take(size_t n) {
        n = piece(n);
        // What is left of the current block is given up when the next piece does not fit.
        if (n > m_left) {
            const size_t kMaxBlock = 256 * 1024;
            // Takes what the copy still needs, but at most 256 KiB, unless this piece alone is
            // larger. With 100 KiB due, one block of 100 KiB serves the whole copy; a single 300
            // KiB string gets a block of 300 KiB.
            const size_t size = std::max(n, std::min(m_due, kMaxBlock));
            m_cur = static_cast<char*>(dom_alloc(m_dom, size));
            m_left = size;
        }
        void* p = m_cur;
        m_cur += n;
        m_left -= n;
        // The minimum keeps the unsigned count from wrapping below zero.
        m_due -= std::min(n, m_due);
        return p;
    }

private:
    struct soap* m_dom;
    size_t m_due;  // bytes the copy has yet to take
    // Next free byte of the current block.
    char* m_cur = nullptr;
    // Bytes free behind m_cur; zero at the start, so the first piece fetches a block.
    size_t m_left = 0;
};

Str* copy_str(CopyMemory& mem, const Str* src) {
    // The length copied includes the closing zero, and zero bytes inside the text survive.
    Str* str = new (mem.take(sizeof(Str) + src->len + 1)) Str;
    str->len = src->len;
    std::memcpy(str->chars(), src->chars(), src->len + 1);
    return str;
}

// A blob node pointing to the same bytes (which the copy does not own).
template <class Blob>
Blob* copy_blob(CopyMemory& mem, const Blob* src) {
    Blob* b = new (mem.take(sizeof(Blob))) Blob;
    b->__ptr = src->__ptr;
    b->__size = src->__size;
    return b;
}

// deep_copy into a context: the nodes, lists and names of the copy are laid
// out in blocks taken for the whole copy, not one block each.
void copy_into_context(value& dst, const value& src, bool only_counted) {
    struct soap* const dom = dst.soap;
    // The size is computed with the same only_counted as the copy below, otherwise the blocks
    // would not match what is taken.
    CopyMemory mem(dom, copy_size(src, only_counted));
    SmallStack<CopyJob, 32> jobs;
    jobs.push_back({&dst, &src});
    while (!jobs.empty()) {
        const CopyJob j = jobs.back();
        jobs.pop_back();
        const value& s = *j.src;
        value& d = *j.dst;
        const unsigned char k = Access::kind(s);
        // Atoms and shared context nodes are taken over as they are, without a reference.
        if (!copied(s, only_counted)) {
            Access::set(d, k, Access::payload(s), false);
            continue;
        }
        Access::Payload u;
        switch (k) {
            case K_STRING:
                u.s = copy_str(mem, Access::payload(s).s);
                break;
            case K_STRUCT: {
                const _struct& ss = *Access::payload(s).st;
                const int n = ss.size();
                _struct* ds = new (mem.take(sizeof(_struct))) _struct(dom);
                Member* m = n ? static_cast<Member*>(mem.take(sizeof(Member) * n)) : nullptr;
                const Member* sm = Access::members(ss);
                for (int i = 0; i < n; ++i) {
                    m[i].name = copy_str(mem, sm[i].name);
                    // The slot must be a valid null value before it is queued, because its job
                    // later replaces the content through set. The list has its final size, so the
                    // queued pointers stay good, and member order does not depend on the order in
                    // which jobs are done.
                    Access::init_in(&m[i].val, dom);
                    jobs.push_back({&m[i].val, &sm[i].val});
                }
                Access::members(*ds) = m;
                // The list has no spare room: the first member added to the copy moves it to a
                // larger one.
                Access::size(*ds) = Access::cap(*ds) = n;
                u.st = ds;
                break;
            }
            case K_ARRAY: {
                const _array& sa = *Access::payload(s).ar;
                const int n = sa.size();
                _array* da = new (mem.take(sizeof(_array))) _array(dom);
                value* e = n ? static_cast<value*>(mem.take(sizeof(value) * n)) : nullptr;
                for (int i = 0; i < n; ++i) {
                    Access::init_in(&e[i], dom);
                    jobs.push_back({&e[i], &Access::elems(sa)[i]});
                }
                Access::elems(*da) = e;
                Access::size(*da) = Access::cap(*da) = n;
                u.ar = da;
                break;
            }
            case K_BASE64:
                u.b64 = copy_blob(mem, Access::payload(s).b64);
                break;
            default:
                u.raw = copy_blob(mem, Access::payload(s).raw);
                break;
        }
        // Nodes in context memory carry no header, so they must not be marked as counted.
        Access::set(d, k, u, false);
    }
}

}  // namespace

// Copies a whole tree into dst's domain: context memory if dst has a context, else counted heap
// nodes. With only_counted, nodes that are not counted are shared and not copied. Blob nodes are
// copied, but the bytes they point to are not.
void deep_copy(value& dst, const value& src, bool only_counted) {
    if (dst.soap) {
        copy_into_context(dst, src, only_counted);
        return;
    }
    SmallStack<CopyJob, 32> jobs;
    jobs.push_back({&dst, &src});
    while (!jobs.empty()) {
        CopyJob j = jobs.back();
        jobs.pop_back();
        const value& s = *j.src;
        value& d = *j.dst;
        unsigned char k = Access::kind(s);
        if (only_counted && !Access::counted(s)) {
            Access::set(d, k, Access::payload(s), false);
            continue;
        }
        switch (k) {
            case K_STRING: {
                const Str* str = Access::payload(s).s;
                make_string(d, str->chars(), str->len);
                break;
            }
            case K_STRUCT: {
                const _struct& ss = *Access::payload(s).st;
                // Reserving all members up front is essential: the jobs keep pointers into this
                // list, and growth in struct_add would leave them pointing into the freed one.
                _struct& ds = make_struct(d, ss.size());
                const Member* m = Access::members(ss);
                for (int i = 0, e = ss.size(); i < e; ++i) {
                    value& nv = struct_add(ds, m[i].name->chars(), m[i].name->len);
                    jobs.push_back({&nv, &m[i].val});
                }
                break;
            }
            case K_ARRAY: {
                const _array& sa = *Access::payload(s).ar;
                // The array gets its full size at once, so the element pointers queued below stay
                // valid.
                _array& da = make_array(d, sa.size());
                for (int i = 0, e = sa.size(); i < e; ++i) {
                    jobs.push_back({&Access::elems(da)[i], &Access::elems(sa)[i]});
                }
                break;
            }
            case K_BASE64: {
                const _base64* b = Access::payload(s).b64;
                make_blob<_base64, K_BASE64>(d, b->__ptr, b->__size);
                break;
            }
            case K_RAW: {
                const _rawdata* r = Access::payload(s).raw;
                make_blob<_rawdata, K_RAW>(d, r->__ptr, r->__size);
                break;
            }
            default:
                Access::set(d, k, Access::payload(s), false);
                break;
        }
    }
}

// ---------------------------------------------------------------- text

bool is_default_double_format(const char* format) {
    // The comparison is literal, so another spelling of the same format goes through snprintf.
    return format == nullptr || std::strcmp(format, "%.17lG") == 0;
}

// Needs a buffer of at least 32 bytes, 31 for the text and one for the closing zero. Returns the
// length, or 0 with the buffer untouched for NaN and infinities, which append_double_text handles
// before calling.
size_t format_double_default(char* buf, double d) {
    if (!std::isfinite(d)) {
        return 0;
    }
    // Precision 17 in general form matches printf's %.17g but ignores the locale, so the decimal
    // separator is always a point. to_chars writes a small e, which the loop turns into E: 1e20
    // gives 1E+20.
    std::to_chars_result r = std::to_chars(buf, buf + 31, d, std::chars_format::general, 17);
    for (char* p = buf; p != r.ptr; ++p) {
        if (*p == 'e') {
            *p = 'E';
        }
    }
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - buf);
}

void append_double_text(std::string& out, double d, const char* format) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "INF" : "-INF";
    } else if (is_default_double_format(format)) {
        char buf[32];
        out.append(buf, format_double_default(buf, d));
    } else {
        char buf[128];
        // snprintf returns the length the full text needs, even if the buffer is too small. 1e300
        // with "%.2f" needs 304 characters, so it is formatted a second time into a string of 305
        // bytes.
        int n = std::snprintf(buf, sizeof buf, format, d);
        // A negative result is a formatting error, and nothing is appended.
        if (n < 0) {
            return;
        }
        if (static_cast<size_t>(n) < sizeof buf) {
            out.append(buf, static_cast<size_t>(n));
        } else {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::snprintf(&big[0], big.size(), format, d);
            out.append(big.data(), static_cast<size_t>(n));
        }
    }
}

// t counts seconds since 1970 in UTC: 86400 gives 1970-01-02T00:00:00Z. buf must hold at least 64
// bytes.
size_t format_datetime(char* buf, ULONG64 t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // gmtime_r fails when the year does not fit its field; the fields are then zeroed so that
    // strftime does not read unset ones.
    if (!gmtime_r(&tt, &tm)) {
        std::memset(&tm, 0, sizeof tm);
    }
    size_t n = std::strftime(buf, 64, "%Y-%m-%dT%H:%M:%SZ", &tm);
    buf[n] = '\0';
    return n;
}

void append_base64(std::string& out, const unsigned char* p, size_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t at = out.size();
    // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // loop then writes straight into the string.
    out.resize(at + (n + 2) / 3 * 4);
    char* o = &out[at];
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned w = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        *o++ = digits[(w >> 18) & 63];
        *o++ = digits[(w >> 12) & 63];
        *o++ = digits[(w >> 6) & 63];
        *o++ = digits[w & 63];
    }
    // One or two bytes are left over. One byte gives two digits and two '=', two bytes give three
    // digits and one '=': "Ma" becomes "TWE=".
    if (i < n) {
        unsigned w = p[i] << 16;
        if (i + 1 < n) {
            w |= p[i + 1] << 8;
        }
        *o++ = digits[(w >> 18) & 63];
        *o++ = digits[(w >> 12) & 63];
        *o++ = i + 1 < n ? digits[(w >> 6) & 63] : '=';
        *o++ = '=';
    }
}

// Text form used by the string, wide-string and blob conversions. Strings are appended raw,
// without quotes or escapes, so the result is not JSON.
void append_text(std::string& out, const value& v) {
    const Access::Payload& u = Access::payload(v);
    switch (Access::kind(v)) {
        case K_NULL:
            out += "null";
            break;
        case K_BOOL:
            out += u.b ? "true" : "false";
            break;
        case K_INT: {
            // Enough for the longest 64-bit number, a sign and 19 digits.
            char buf[24];
            std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, u.i);
            out.append(buf, r.ptr);
            break;
        }
        case K_DOUBLE:
            // A value in a context uses the context's number format; one without uses the default
            // format.
            append_double_text(out, u.d, v.soap ? v.soap->double_format : nullptr);
            break;
        case K_STRING:
            out.append(u.s->chars(), u.s->len);
            break;
        case K_DATETIME: {
            char buf[64];
            out.append(buf, format_datetime(buf, u.t));
            break;
        }
        case K_BASE64:
            // A blob without bytes gives empty text.
            if (u.b64->__ptr && u.b64->__size > 0) {
                append_base64(out, u.b64->__ptr, static_cast<size_t>(u.b64->__size));
            }
            break;
        case K_RAW:
            if (u.raw->__ptr && u.raw->__size > 0) {
                out.append(reinterpret_cast<const char*>(u.raw->__ptr),
                           static_cast<size_t>(u.raw->__size));
            }
            break;
        default:  // objects and arrays
            break;
    }
}

std::string utf8_of(const wchar_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(s[i]);
        // Applies only where wchar_t has 16 bits: a surrogate pair becomes one code point. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the second half is skipped.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            uint32_t lo = static_cast<uint32_t>(s[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        // Unpaired surrogates and numbers beyond Unicode's range have no UTF-8 form and are
        // written as the replacement character U+FFFD.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Example: U+00E9 becomes C3 A9, the upper bits 3 in the first byte and the lower six,
            // 29 hex, in the second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes UTF-8 and does not fail on malformed input: each byte that starts no valid sequence
// becomes one U+FFFD, and decoding goes on with the next byte.
std::wstring wide_of(const char* s, size_t n) {
    std::wstring out;
    out.reserve(n);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        uint32_t c = p[i];
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        // C0 and C1 could only begin overlong forms, and F5 and above only numbers beyond 10FFFF,
        // so they are not accepted as first bytes.
        if (c >= 0xC2 && c < 0xE0) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c < 0xF0) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c < 0xF5) {
            extra = 3;
            cp = c & 0x07;
        } else {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        // The last byte of the sequence must lie inside the text; the loop below reads ahead only
        // if it does.
        bool ok = i + extra < n;
        for (size_t k = 1; ok && k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
        }
        // Smallest code point that needs 1, 2 or 3 continuation bytes, indexed by extra. It
        // rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
        static const uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < min_of[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += static_cast<wchar_t>(0xFFFD);
            // Skips one byte and not the whole sequence, so that a valid character behind a broken
            // start is kept: E2 82 41 gives U+FFFD twice and then 'A'.
            ++i;
            continue;
        }
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            // A 16-bit wchar_t needs a surrogate pair, the reverse of the joining in utf8_of.
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace qir_detail

// ---------------------------------------------------------------- conversions

namespace {

// 1: integer in *i, 2: double in *d, 0: not a number. White space around the
// number and a leading '+' are allowed.
int parse_number(const char* s, size_t n, LONG64* i, double* d) {
    const char* b = s;
    const char* e = s + n;
    while (b != e && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r')) {
        ++b;
    }
    while (e != b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) {
        --e;
    }
    // from_chars does not accept a leading '+', so it is skipped here.
    if (b != e && *b == '+') {
        ++b;
    }
    if (b == e) {
        return 0;
    }
    long long li = 0;
    std::from_chars_result r = std::from_chars(b, e, li);
    // The whole text must be used up. "42" ends here as an integer; "42.5" stops at the point, and
    // "9223372036854775808" does not fit, so both go on to be read as doubles.
    if (r.ec == std::errc() && r.ptr == e) {
        *i = static_cast<LONG64>(li);
        return 1;
    }
    r = std::from_chars(b, e, *d);
    // For an out-of-range number from_chars leaves *d alone, so the caller must have set it
    // beforehand.
    if ((r.ec == std::errc() || r.ec == std::errc::result_out_of_range) && r.ptr == e) {
        return 2;
    }
    return 0;
}

template <class T>
T clamp_double(double d) {
    // Converting a double outside T's range is undefined in C++, so the ends are handled before
    // the cast. NaN, which compares false with everything, needs its own test. In range the
    // fraction is cut off: 3.9 gives 3.
    if (std::isnan(d)) {
        return 0;
    }
    if (d <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // The comparison includes equality because the largest 64-bit integer is rounded up when
    // converted to double; that double itself no longer fits T.
    if (d >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(d);
}

int two_digits(const char* p) {
    // Returns -1 unless both characters are digits, which callers test as a negative number.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
        return -1;
    }
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// ISO 8601 date and time: YYYY-MM-DDThh:mm:ss[.fraction][Z|+hh[:mm]|-hh[:mm]].
bool parse_datetime(const char* s, size_t n, time_t* out) {
    // The length test comes first, as the fixed positions up to s[18] are read without further
    // checks.
    if (n < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':') {
        return false;
    }
    int y1 = two_digits(s), y2 = two_digits(s + 2), mo = two_digits(s + 5), da = two_digits(s + 8);
    int h = two_digits(s + 11), mi = two_digits(s + 14), se = two_digits(s + 17);
    // Hour 24 and second 60 are let through; timegm carries them over into the next day or minute.
    if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || da < 1 || da > 31 || h < 0 || h > 24 || mi < 0 ||
        mi > 59 || se < 0 || se > 60) {
        return false;
    }
    size_t i = 19;
    // Fractions of a second are checked for syntax but dropped, since the result has whole
    // seconds.
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
    }
    // Stays 0 for 'Z' and also when no zone is given, so such a time is read as UTC.
    long offset = 0;
    if (i < n && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < n && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        // A sign must be followed by at least the two hour digits.
        if (i + 3 > n) {
            return false;
        }
        int oh = two_digits(s + i + 1);
        int om = 0;
        i += 3;
        if (i < n && s[i] == ':') {
            ++i;
        }
        // The minutes are optional and may follow with or without a colon: +02, +0230 and +02:30
        // are all accepted.
        if (i + 2 <= n) {
            om = two_digits(s + i);
            i += 2;
        }
        if (oh < 0 || om < 0) {
            return false;
        }
        // The offset is later subtracted to reach UTC: 01:00:00+01:00 has offset 3600 and becomes
        // 00:00:00Z.
        offset = sign * (oh * 3600L + om * 60L);
    }
    // Anything left behind the zone makes the text invalid.
    if (i != n) {
        return false;
    }
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    // struct tm counts years from 1900 and months from 0: "2024" gives 20 * 100 + 24 - 1900 = 124.
    tm.tm_year = y1 * 100 + y2 - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = da;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    *out = timegm(&tm) - offset;
    return true;
}

// Stores converted text for operator char* / wchar_t*: in the value's
// context, or in the calling thread's ring of buffers.
char* keep_text(struct soap* ctx, const std::string& text) {
    // In a context, each conversion takes new memory that lasts as long as the context's memory.
    // Without one, the text is overwritten by the eighth later conversion of this type on the same
    // thread.
    if (ctx) {
        char* p = static_cast<char*>(dom_alloc(ctx, text.size() + 1));
        std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    }
    std::string& slot = ring_buffer<std::string>();
    slot = text;
    return &slot[0];
}

wchar_t* keep_wide(struct soap* ctx, const std::wstring& text) {
    if (ctx) {
        wchar_t* p = static_cast<wchar_t*>(dom_alloc(ctx, (text.size() + 1) * sizeof(wchar_t)));
        std::wmemcpy(p, text.c_str(), text.size() + 1);
        return p;
    }
    // The ring is separate from the one of keep_text, so narrow and wide conversions do not
    // overwrite each other.
    std::wstring& slot = ring_buffer<std::wstring>();
    slot = text;
    return &slot[0];
}

// The member of that name, added when missing; a non-object first becomes an
// empty object.
value& member_of(value& v, const char* name, size_t len) {
    // Any other content, a string or an array for instance, is lost when the value becomes an
    // object.
    _struct& s = v.is_struct() ? static_cast<_struct&>(v) : make_struct(v, 0);
    int i = struct_find(s, name, len);
    return i >= 0 ? Access::members(s)[i].val : struct_add(s, name, len);
}

// This and the next three functions serve the const conversions: a value of another kind yields a
// shared empty object and is not changed.
const _struct& empty_struct() {
    static const _struct s;
    return s;
}
const _array& empty_array() {
    static const _array a;
    return a;
}
const _base64& empty_base64() {
    static const _base64 b;
    return b;
}
const _rawdata& empty_rawdata() {
    static const _rawdata r;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- value

value::value() noexcept : soap(nullptr), m_kind(K_NULL), m_flags(0) {
    m_u.p = nullptr;
}

// The copy shares the node and takes a reference if it is counted. F_SLOT is not copied, because
// it tells where a value lives and not what it holds. A context node is shared without a count, so
// the copy must not be used after the context's memory is gone.
value::value(const value& o) noexcept
    : soap(o.soap), m_kind(o.m_kind), m_flags(o.m_flags & F_COUNTED), m_u(o.m_u) {
    if (m_flags & F_COUNTED) {
        heap_ref(m_u.p);
    }
}

value::value(value&& o) noexcept
    : soap(o.soap), m_kind(o.m_kind), m_flags(o.m_flags & F_COUNTED), m_u(o.m_u) {
    // The reference passes to the new value without touching the count; clearing the flag keeps
    // o's destructor from giving it back a second time.
    o.m_flags &= static_cast<unsigned char>(~F_COUNTED);
    o.m_kind = K_NULL;
}

value::value(struct soap* s) noexcept : soap(s), m_kind(K_NULL), m_flags(0) {
    m_u.p = nullptr;
}
// This and the following constructors start as null in the given context and then assign, so the
// rules for storing each type are kept in operator= alone.
value::value(struct soap* s, bool b) : value(s) {
    *this = b;
}
value::value(struct soap* s, _i4 n) : value(s) {
    *this = n;
}
value::value(struct soap* s, _int n) : value(s) {
    *this = n;
}
value::value(struct soap* s, _double d) : value(s) {
    *this = d;
}
value::value(struct soap* s, const char* t) : value(s) {
    *this = t;
}
value::value(struct soap* s, const std::string& t) : value(s) {
    *this = t;
}
value::value(struct soap* s, const wchar_t* t) : value(s) {
    *this = t;
}
value::value(struct soap* s, const std::wstring& t) : value(s) {
    *this = t;
}
value::value(struct soap* s, ULONG64 t) : value(s) {
    *this = t;
}
value::value(struct soap* s, const _array& a) : value(s) {
    *this = a;
}
value::value(struct soap* s, const _struct& st) : value(s) {
    *this = st;
}
value::value(struct soap* s, const _base64& b) : value(s) {
    *this = b;
}
value::value(struct soap* s, const _rawdata& r) : value(s) {
    *this = r;
}

value::~value() {
    // Context nodes are not released here; their memory goes with the context.
    if (m_flags & F_COUNTED) {
        release_node(m_kind, m_u.p);
    }
}

value& value::operator=(const value& o) {
    Access::assign(*this, o);
    return *this;
}

value& value::operator=(value&& o) {
    // A slot in context memory must not take over a heap node, so assign copies it into the
    // context and o keeps its content. Otherwise the payload moves without a copy.
    if ((m_flags & F_SLOT) && (o.m_flags & F_COUNTED)) {
        Access::assign(*this, o);
    } else {
        Access::steal(*this, o);
    }
    return *this;
}

bool value::operator=(bool b) {
    Payload u;
    u.b = b;
    Access::set_atom(*this, K_BOOL, u);
    return b;
}

// Stored as the wide integer, so there is just one integer kind to test for.
_i4 value::operator=(_i4 n) {
    *this = static_cast<_int>(n);
    return n;
}

_int value::operator=(_int n) {
    Payload u;
    u.i = n;
    Access::set_atom(*this, K_INT, u);
    return n;
}

_double value::operator=(_double d) {
    Payload u;
    u.d = d;
    Access::set_atom(*this, K_DOUBLE, u);
    return d;
}

// An unsigned 64-bit number is stored as a date and time, in seconds since 1970, and not as an
// integer: is_int and is_number are false for it.
ULONG64 value::operator=(ULONG64 t) {
    Payload u;
    u.t = t;
    Access::set_atom(*this, K_DATETIME, u);
    return t;
}

const char* value::operator=(const char* s) {
    // A null pointer makes the value null, not an empty string.
    if (!s) {
        Access::drop(*this);
        return s;
    }
    make_string(*this, s, std::strlen(s));
    return s;
}

// The cast in the body selects the const char* overload; without it the operator would call
// itself.
char* value::operator=(char* s) {
    *this = static_cast<const char*>(s);
    return s;
}

char* value::operator=(const std::string& s) {
    make_string(*this, s.data(), s.size());
    // Points into the value's own node, so it is good only as long as that node lives.
    return m_u.s->chars();
}

const char* value::operator=(const wchar_t* s) {
    if (!s) {
        Access::drop(*this);
        return nullptr;
    }
    // Strings are kept as UTF-8 whatever type they came from.
    std::string t = utf8_of(s, std::wcslen(s));
    make_string(*this, t.data(), t.size());
    return m_u.s->chars();
}

char* value::operator=(wchar_t* s) {
    return const_cast<char*>(*this = static_cast<const wchar_t*>(s));
}

char* value::operator=(const std::wstring& s) {
    std::string t = utf8_of(s.data(), s.size());
    make_string(*this, t.data(), t.size());
    return m_u.s->chars();
}

_array& value::operator=(const _array& a) {
    // Built aside first: a may be this value's own array.
    value tmp(soap);
    // Copies one level: the new list is separate, while nested nodes are shared through assign, or
    // copied where heap nodes would enter a context.
    _array& fresh = make_array(tmp, a.size());
    for (int i = 0, e = a.size(); i < e; ++i) {
        Access::assign(Access::elems(fresh)[i], Access::elems(a)[i]);
    }
    // The old content goes only now, after everything has been copied, so a failure on the way
    // leaves the value unchanged.
    Access::steal(*this, tmp);
    return *m_u.ar;
}

_struct& value::operator=(const _struct& s) {
    value tmp(soap);
    _struct& fresh = make_struct(tmp, s.size());
    const Member* m = Access::members(s);
    for (int i = 0, e = s.size(); i < e; ++i) {
        // Names are appended without a search, which keeps the order and avoids comparing each
        // name with all earlier ones.
        Access::assign(struct_add(fresh, m[i].name->chars(), m[i].name->len), m[i].val);
    }
    Access::steal(*this, tmp);
    return *m_u.st;
}

_base64& value::operator=(const _base64& b) {
    return make_blob<_base64, K_BASE64>(*this, b.__ptr, b.__size);
}

_rawdata& value::operator=(const _rawdata& r) {
    return make_blob<_rawdata, K_RAW>(*this, r.__ptr, r.__size);
}

// No conversion takes place: only the boolean true gives true, while the number 1 and the string
// "true" give false.
value::operator bool() const {
    return is_true();
}

value::operator _i4() const {
    // A double is clamped to the range of _i4 at once; going through _int would clamp it only to
    // the wider range.
    if (m_kind == K_DOUBLE) {
        return clamp_double<_i4>(m_u.d);
    }
    return static_cast<_i4>(static_cast<_int>(*this));
}

// Strings are parsed: "42" gives 42, "12.7" gives 12 and "abc" gives 0. Null, arrays, objects and
// blobs give 0.
value::operator _int() const {
    switch (m_kind) {
        case K_BOOL:
            return m_u.b ? 1 : 0;
        case K_INT:
            return m_u.i;
        case K_DOUBLE:
            return clamp_double<_int>(m_u.d);
        case K_DATETIME:
            return static_cast<_int>(m_u.t);
        case K_STRING: {
            LONG64 i = 0;
            // Must start at 0, as parse_number can report a double without having written one.
            double d = 0;
            int r = parse_number(m_u.s->chars(), m_u.s->len, &i, &d);
            return r == 1 ? i : r == 2 ? clamp_double<_int>(d) : 0;
        }
        default:
            return 0;
    }
}

value::operator _double() const {
    switch (m_kind) {
        case K_BOOL:
            return m_u.b ? 1.0 : 0.0;
        case K_INT:
            return static_cast<double>(m_u.i);
        case K_DOUBLE:
            return m_u.d;
        case K_DATETIME:
            return static_cast<double>(m_u.t);
        case K_STRING: {
            LONG64 i = 0;
            double d = 0;
            int r = parse_number(m_u.s->chars(), m_u.s->len, &i, &d);
            return r == 1 ? static_cast<double>(i) : r == 2 ? d : 0.0;
        }
        default:
            return 0.0;
    }
}

value::operator ULONG64() const {
    switch (m_kind) {
        case K_DATETIME:
            return m_u.t;
        case K_INT:
            return static_cast<ULONG64>(m_u.i);
        case K_DOUBLE:
            return clamp_double<ULONG64>(m_u.d);
        // A string is read as an ISO 8601 date and not as a number, so "42" gives 0, the same as
        // any text that is no date.
        case K_STRING: {
            time_t t = 0;
            return parse_datetime(m_u.s->chars(), m_u.s->len, &t) ? static_cast<ULONG64>(t) : 0;
        }
        default:
            return 0;
    }
}

value::operator char*() const {
    switch (m_kind) {
        case K_STRING:
            // Not a copy: the pointer leads into the node, which other values may share, and is
            // good only while the node lives.
            return m_u.s->chars();
        case K_NULL:
            // String constants, returned as char* only because of the operator's type; the caller
            // must not write to them.
            return const_cast<char*>("null");
        case K_BOOL:
            return const_cast<char*>(m_u.b ? "true" : "false");
        case K_STRUCT:
        case K_ARRAY:
            return const_cast<char*>("");
        default: {
            std::string text;
            append_text(text, *this);
            return keep_text(soap, text);
        }
    }
}

value::operator std::string() const {
    if (m_kind == K_STRING) {
        return std::string(m_u.s->chars(), m_u.s->len);
    }
    std::string text;
    append_text(text, *this);
    return text;
}

value::operator wchar_t*() const {
    return keep_wide(soap, this->operator std::wstring());
}

value::operator std::wstring() const {
    std::string text;
    append_text(text, *this);
    return wide_of(text.data(), text.size());
}

// Asking for a non-const reference turns any other kind into an empty array and discards what it
// held; the const form below leaves the value alone.
value::operator _array&() {
    if (m_kind != K_ARRAY) {
        make_array(*this, 0);
    }
    return *m_u.ar;
}

value::operator const _array&() const {
    return m_kind == K_ARRAY ? *m_u.ar : empty_array();
}

value::operator _struct&() {
    if (m_kind != K_STRUCT) {
        make_struct(*this, 0);
    }
    return *m_u.st;
}

value::operator const _struct&() const {
    return m_kind == K_STRUCT ? *m_u.st : empty_struct();
}

// Any other kind is replaced by a blob that owns its text form: the integer 12 becomes the two
// bytes "12". Arrays and objects have no text, so they become an empty blob.
value::operator _base64&() {
    if (m_kind != K_BASE64) {
        std::string text;
        append_text(text, *this);
        return make_blob_with_bytes<_base64, K_BASE64>(*this, text);
    }
    return *m_u.b64;
}

value::operator const _base64&() const {
    return m_kind == K_BASE64 ? *m_u.b64 : empty_base64();
}

value::operator _rawdata&() {
    if (m_kind != K_RAW) {
        std::string text;
        append_text(text, *this);
        return make_blob_with_bytes<_rawdata, K_RAW>(*this, text);
    }
    return *m_u.raw;
}

value::operator const _rawdata&() const {
    return m_kind == K_RAW ? *m_u.raw : empty_rawdata();
}

value& value::operator[](int n) {
    // An object can be indexed by position, with negative numbers counting from the end. A
    // position has no name to add a member under, so a miss goes to detached_value.
    if (m_kind == K_STRUCT) {
        _struct& s = *m_u.st;
        int i = n < 0 ? n + s.size() : n;
        if (i >= 0 && i < s.size()) {
            return Access::members(s)[i].val;
        }
        return detached_value();
    }
    // A value that is neither object nor array becomes an empty array, which _array's operator
    // then extends to reach n.
    return (m_kind == K_ARRAY ? *m_u.ar : make_array(*this, 0))[n];
}

value& value::operator[](const char* name) {
    // A null name means the member with the empty name, and it is added if missing. The const form
    // returns null for it instead.
    return member_of(*this, name ? name : "", name ? std::strlen(name) : 0);
}

value& value::operator[](const std::string& name) {
    return member_of(*this, name.data(), name.size());
}

value& value::operator[](const wchar_t* name) {
    std::string n = utf8_of(name ? name : L"", name ? std::wcslen(name) : 0);
    return member_of(*this, n.data(), n.size());
}

value& value::operator[](const std::wstring& name) {
    std::string n = utf8_of(name.data(), name.size());
    return member_of(*this, n.data(), n.size());
}

const value& value::operator[](int n) const {
    if (m_kind == K_STRUCT) {
        const _struct& s = *m_u.st;
        int i = n < 0 ? n + s.size() : n;
        return i >= 0 && i < s.size() ? Access::members(s)[i].val : null_value();
    }
    if (m_kind == K_ARRAY) {
        // The cast selects _array's const operator, which does not extend the array.
        return static_cast<const _array&>(*m_u.ar)[n];
    }
    return null_value();
}

const value& value::operator[](const char* name) const {
    if (m_kind != K_STRUCT || !name) {
        return null_value();
    }
    return static_cast<const _struct&>(*m_u.st)[name];
}

const value& value::operator[](const std::string& name) const {
    if (m_kind != K_STRUCT) {
        return null_value();
    }
    return static_cast<const _struct&>(*m_u.st)[name];
}

const value& value::operator[](const wchar_t* name) const {
    if (!name) {
        return null_value();
    }
    return (*this)[utf8_of(name, std::wcslen(name))];
}

const value& value::operator[](const std::wstring& name) const {
    return (*this)[utf8_of(name.data(), name.size())];
}

// Other kinds become an array first and lose their content. The meaning of a negative n is settled
// in _array::size.
void value::size(int n) {
    _array& a = m_kind == K_ARRAY ? *m_u.ar : make_array(*this, 0);
    a.size(n);
}

// Counts elements or members. Other kinds give 0, so empty() is also true for numbers and for
// strings that have text.
int value::size() const {
    if (m_kind == K_ARRAY) {
        return m_u.ar->size();
    }
    if (m_kind == K_STRUCT) {
        return m_u.st->size();
    }
    return 0;
}

bool value::empty() const {
    return size() == 0;
}

// Turns an index into a position from the start, or -1 if there is none. With 3 elements, -1 gives
// 2, while 3 and -4 give -1.
int value::nth(int n) const {
    if (m_kind != K_ARRAY && m_kind != K_STRUCT) {
        return -1;
    }
    int z = size();
    int i = n < 0 ? n + z : n;
    return i >= 0 && i < z ? i : -1;
}

int value::nth(const char* name) const {
    if (m_kind != K_STRUCT || !name) {
        return -1;
    }
    return struct_find(*m_u.st, name, std::strlen(name));
}

int value::nth(const std::string& name) const {
    if (m_kind != K_STRUCT) {
        return -1;
    }
    return struct_find(*m_u.st, name.data(), name.size());
}

int value::nth(const wchar_t* name) const {
    if (!name) {
        return -1;
    }
    return nth(utf8_of(name, std::wcslen(name)));
}

bool value::has(int n) const {
    return nth(n) >= 0;
}
bool value::has(const char* name) const {
    return nth(name) >= 0;
}
bool value::has(const std::string& name) const {
    return nth(name) >= 0;
}
bool value::has(const wchar_t* name) const {
    return nth(name) >= 0;
}

bool value::is_null() const {
    return m_kind == K_NULL;
}
bool value::is_bool() const {
    return m_kind == K_BOOL;
}
bool value::is_true() const {
    // Not the opposite of is_false: for a value that is no boolean both are false.
    return m_kind == K_BOOL && m_u.b;
}
bool value::is_false() const {
    return m_kind == K_BOOL && !m_u.b;
}
bool value::is_int() const {
    return m_kind == K_INT;
}
bool value::is_double() const {
    return m_kind == K_DOUBLE;
}
bool value::is_number() const {
    return m_kind == K_INT || m_kind == K_DOUBLE;
}
bool value::is_string() const {
    return m_kind == K_STRING;
}
bool value::is_dateTime() const {
    return m_kind == K_DATETIME;
}
bool value::is_array() const {
    return m_kind == K_ARRAY;
}
bool value::is_struct() const {
    return m_kind == K_STRUCT;
}
bool value::is_base64() const {
    return m_kind == K_BASE64;
}
bool value::is_rawdata() const {
    return m_kind == K_RAW;
}

// Kinds without elements return a default iterator here and in end(), so a loop over them runs
// zero times.
value::iterator value::begin() {
    if (m_kind == K_STRUCT) {
        return iterator(m_u.st->begin());
    }
    if (m_kind == K_ARRAY) {
        return iterator(m_u.ar->begin());
    }
    return iterator();
}

value::iterator value::end() {
    if (m_kind == K_STRUCT) {
        return iterator(m_u.st->end());
    }
    if (m_kind == K_ARRAY) {
        return iterator(m_u.ar->end());
    }
    return iterator();
}

value::const_iterator value::begin() const {
    if (m_kind == K_STRUCT) {
        return const_iterator(_struct_const_iterator(m_u.st->begin()));
    }
    if (m_kind == K_ARRAY) {
        return const_iterator(_array_const_iterator(m_u.ar->begin()));
    }
    return const_iterator();
}

value::const_iterator value::end() const {
    if (m_kind == K_STRUCT) {
        return const_iterator(_struct_const_iterator(m_u.st->end()));
    }
    if (m_kind == K_ARRAY) {
        return const_iterator(_array_const_iterator(m_u.ar->end()));
    }
    return const_iterator();
}

// ---------------------------------------------------------------- _struct

_struct::_struct() : soap(nullptr), m_members(nullptr), m_size(0), m_cap(0) {}

_struct::_struct(struct soap* s) : soap(s), m_members(nullptr), m_size(0), m_cap(0) {}

_struct::_struct(struct soap* s, int n) : _struct(s) {
    if (n > 0) {
        struct_reserve(*this, n);
    }
}

// The copy lives in o's context, if it has one. Names are copied, while member values are shared
// or copied as assign decides.
_struct::_struct(const _struct& o) : _struct(o.soap) {
    struct_reserve(*this, o.m_size);
    for (int i = 0; i < o.m_size; ++i) {
        Access::assign(struct_add(*this, o.m_members[i].name->chars(), o.m_members[i].name->len),
                       o.m_members[i].val);
    }
}

// Serves objects that exist on their own; an object held as a node by a value is taken apart by
// release_node instead.
_struct::~_struct() {
    if (soap) {
        return;  // context memory
    }
    for (int i = 0; i < m_size; ++i) {
        std::free(m_members[i].name);
        // The list is raw memory, so its values must be destroyed by hand before it is freed.
        m_members[i].val.~value();
    }
    std::free(m_members);
}

_struct& _struct::operator=(const _struct& o) {
    if (this == &o) {
        return *this;
    }
    // The copy is made in this object's own context and swapped in when complete. An exception
    // leaves the old members in place, and o may lie inside them, since they go only when fresh is
    // destroyed.
    _struct fresh(soap);
    struct_reserve(fresh, o.m_size);
    for (int i = 0; i < o.m_size; ++i) {
        Access::assign(struct_add(fresh, o.m_members[i].name->chars(), o.m_members[i].name->len),
                       o.m_members[i].val);
    }
    std::swap(m_members, fresh.m_members);
    std::swap(m_size, fresh.m_size);
    std::swap(m_cap, fresh.m_cap);
    return *this;
}

value& _struct::operator[](int n) const {
    int i = n < 0 ? n + m_size : n;
    return i >= 0 && i < m_size ? m_members[i].val : detached_value();
}

// Adds a null member when the name is missing, so merely reading through a non-const object can
// enlarge it. The const forms return the shared null instead.
value& _struct::operator[](const char* name) {
    size_t len = name ? std::strlen(name) : 0;
    int i = struct_find(*this, name ? name : "", len);
    return i >= 0 ? m_members[i].val : struct_add(*this, name ? name : "", len);
}

value& _struct::operator[](const std::string& name) {
    int i = struct_find(*this, name.data(), name.size());
    return i >= 0 ? m_members[i].val : struct_add(*this, name.data(), name.size());
}

value& _struct::operator[](const wchar_t* name) {
    return (*this)[utf8_of(name ? name : L"", name ? std::wcslen(name) : 0)];
}

const value& _struct::operator[](const char* name) const {
    if (!name) {
        return null_value();
    }
    int i = struct_find(*this, name, std::strlen(name));
    return i >= 0 ? m_members[i].val : null_value();
}

const value& _struct::operator[](const std::string& name) const {
    int i = struct_find(*this, name.data(), name.size());
    return i >= 0 ? m_members[i].val : null_value();
}

const value& _struct::operator[](const wchar_t* name) const {
    if (!name) {
        return null_value();
    }
    return (*this)[utf8_of(name, std::wcslen(name))];
}

// ---------------------------------------------------------------- _array

_array::_array() : soap(nullptr), m_elems(nullptr), m_size(0), m_cap(0) {}

_array::_array(struct soap* s) : soap(s), m_elems(nullptr), m_size(0), m_cap(0) {}

_array::_array(struct soap* s, int n) : _array(s) {
    if (n > 0) {
        array_resize(*this, n);
    }
}

// Elements are assigned and not copied as bytes, so that shared nodes are counted and heap nodes
// do not get into a context.
_array::_array(const _array& o) : _array(o.soap) {
    array_resize(*this, o.m_size);
    for (int i = 0; i < o.m_size; ++i) {
        Access::assign(m_elems[i], o.m_elems[i]);
    }
}

_array::~_array() {
    if (soap) {
        return;  // context memory
    }
    for (int i = 0; i < m_size; ++i) {
        m_elems[i].~value();
    }
    std::free(m_elems);
}

_array& _array::operator=(const _array& o) {
    if (this == &o) {
        return *this;
    }
    // Same order as in _struct: copy first, swap last, and the old elements go with fresh.
    _array fresh(soap);
    array_resize(fresh, o.m_size);
    for (int i = 0; i < o.m_size; ++i) {
        Access::assign(fresh.m_elems[i], o.m_elems[i]);
    }
    std::swap(m_elems, fresh.m_elems);
    std::swap(m_size, fresh.m_size);
    std::swap(m_cap, fresh.m_cap);
    return *this;
}

void _array::size(int n) {
    // A negative n is relative to the present size: with 5 elements, -2 leaves 3. If the result is
    // still negative, array_resize makes it 0.
    array_resize(*this, n < 0 ? m_size + n : n);
}

value& _array::operator[](int n) {
    // Negative indexes count from the end, and those before the start mean element 0. An index
    // past the end extends the array with nulls: with 3 elements, [-1] is element 2, [-5] is
    // element 0 and [5] makes the size 6.
    int i = n < 0 ? n + m_size : n;
    if (i < 0) {
        i = 0;
    }
    if (i >= m_size) {
        // i + 1 would overflow int.
        if (i == INT_MAX) {
            throw std::bad_alloc();
        }
        array_resize(*this, i + 1);
    }
    return m_elems[i];
}

const value& _array::operator[](int n) const {
    int i = n < 0 ? n + m_size : n;
    return i >= 0 && i < m_size ? m_elems[i] : null_value();
}

// Points to the caller's characters without copying them, so they must outlive the object. The
// size leaves out the closing zero, and a null pointer gives size 0.
_rawdata::_rawdata(struct soap*, const char* p)
    : __ptr(reinterpret_cast<unsigned char*>(const_cast<char*>(p))),
      __size(p ? static_cast<int>(std::strlen(p)) : 0) {}

// ---------------------------------------------------------------- free functions

value* new_value(struct soap* ctx) {
    // Without a context the caller owns the value and must delete it. With one it is a slot in
    // context memory, which must not be deleted.
    if (!ctx) {
        return new value();
    }
    return Access::init_in(dom_alloc(ctx, sizeof(value)), ctx);
}

// Copies all of src into ctx's domain and puts the result into dst, or into a new value if dst is
// null. A null src makes *dst null.
value* soap_dup_value(struct soap* ctx, value* dst, const value* src) {
    if (!dst) {
        dst = new_value(ctx);
    }
    if (!src) {
        Access::drop(*dst);
        return dst;
    }
    // Built aside, so src may be part of dst: dst's old content is still complete while the copy
    // is made.
    value copy(ctx);
    deep_copy(copy, *src, false);
    // Happens when ctx is null but dst lies in context memory: the heap copy must then be copied
    // once more into dst's context, which assign does. In the other cases the copy is moved.
    if (Access::slot(*dst) && Access::counted(copy)) {
        Access::assign(*dst, copy);
    } else {
        Access::steal(*dst, copy);
    }
    return dst;
}
