// JSON reading: RapidJSON's SAX reader (iterative, validating UTF-8) fed
// straight from a gSOAP context's receive buffer, building values in place.
// Numbers are scanned and converted here, not by RapidJSON (see read_number),
// and a broken invariant inside RapidJSON ends the reading instead of the
// process.
#include "release_memory.h"
#include "value_impl.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <memory>
#include <vector>

namespace qir_detail {
// Called by RapidJSON where one of its own invariants does not hold. Throws
// JsonInvariantBroken, caught where the reading starts (a reading error), or
// aborts in fuzzing builds so that the fuzzer reports the input.
[[noreturn]] void json_invariant_broken();
struct JsonInvariantBroken {};
}  // namespace qir_detail

#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::qir_detail::json_invariant_broken())
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

void qir_detail::json_invariant_broken() {
#ifdef QIR_JSON_ABORT_ON_INVARIANT
    std::abort();
#else
    throw JsonInvariantBroken();
#endif
}

using namespace qir_detail;

namespace {

// ---------------------------------------------------------------- working memory

// Where an open object's or array's items and names begin on the builder's stacks.
struct OpenFrame {
    size_t items;
    size_t names;
};

// The working memory of a read: the builder's stacks and RapidJSON's reader,
// whose own stack keeps its buffer from one parse to the next. A context with
// bounds of its own keeps one for its reads, so that reading a request takes
// no memory but the value's; a read that made them large leaves none behind.
struct ReadScratch {
    std::vector<value> items;
    std::vector<Str*> names;
    std::vector<OpenFrame> frames;
    rapidjson::Reader reader;
    bool busy = false;  // a read uses it

    // Whether a read that took bytes of input leaves memory worth giving back.
    bool large(size_t bytes) const {
        const size_t kKeptEntries = 1024;
        return bytes > 16 * 1024 || items.capacity() > kKeptEntries ||
               names.capacity() > kKeptEntries || frames.capacity() > kKeptEntries;
    }
};

// ---------------------------------------------------------------- limits

struct Limits {
    size_t max_bytes;
    int max_depth;
    size_t max_memory;
    size_t last_used = 0;  // memory the last json_recv on the context took at its peak
    // While json_recv reads a chunked body: the context's own receive hook,
    // and whether it reported the end of the input.
    size_t (*saved_frecv)(struct soap*, char*, size_t) = nullptr;
    bool input_ended = false;
};

// What a context keeps for its JSON reads (the data of its limits plug-in).
struct ContextJson {
    Limits limits;
    std::unique_ptr<ReadScratch> scratch;
};

const char kLimitsPluginId[] = "QIR-JSON-LIMITS";

std::atomic<size_t> g_default_max_bytes{QIR_JSON_DEFAULT_MAX_BYTES};
std::atomic<int> g_default_max_depth{QIR_JSON_DEFAULT_MAX_DEPTH};

// A read that took at least this much memory is followed by giving freed memory
// back to the system (qir_json_trim).
const size_t kTrimThreshold = 16u * 1024u * 1024u;

Limits default_limits() {
    return Limits{g_default_max_bytes.load(std::memory_order_relaxed),
                  g_default_max_depth.load(std::memory_order_relaxed), QIR_JSON_DEFAULT_MAX_MEMORY};
}

void limits_delete(struct soap*, struct soap_plugin* p) {
    delete static_cast<ContextJson*>(p->data);
}

// A copy gets the bounds; its working memory is its own.
int limits_copy(struct soap*, struct soap_plugin* dst, struct soap_plugin* src) {
    ContextJson* d =
        new (std::nothrow) ContextJson{static_cast<ContextJson*>(src->data)->limits, {}};
    if (d) {
        d->limits.last_used = 0;
        d->limits.saved_frecv = nullptr;
        d->limits.input_ended = false;
    }
    dst->data = d;
    return dst->data ? SOAP_OK : SOAP_EOM;
}

int limits_create(struct soap*, struct soap_plugin* p, void* arg) {
    p->id = kLimitsPluginId;
    p->data = new (std::nothrow) ContextJson{*static_cast<Limits*>(arg), {}};
    p->fcopy = limits_copy;
    p->fdelete = limits_delete;
    return p->data ? SOAP_OK : SOAP_EOM;
}

ContextJson* own_data(struct soap* ctx) {
    return ctx ? static_cast<ContextJson*>(soap_lookup_plugin(ctx, kLimitsPluginId)) : nullptr;
}

Limits* own_limits(struct soap* ctx) {
    ContextJson* d = own_data(ctx);
    return d ? &d->limits : nullptr;
}

// The working memory for one read on ctx: the context's own while no other
// read uses it, else a fresh one; given back (or freed) when the lease ends.
class ScratchLease {
public:
    explicit ScratchLease(struct soap* ctx) {
        ContextJson* d = own_data(ctx);
        if (d && !(d->scratch && d->scratch->busy)) {
            if (!d->scratch) {
                d->scratch.reset(new ReadScratch);
            }
            m_owner = d;
            m_scratch = d->scratch.get();
        } else {
            m_local.reset(new ReadScratch);
            m_scratch = m_local.get();
        }
        m_scratch->busy = true;
    }
    ~ScratchLease() {
        m_scratch->busy = false;
        if (m_owner && m_scratch->large(m_bytes)) {
            m_owner->scratch.reset();
        }
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    ReadScratch& scratch() { return *m_scratch; }
    // The input the read took, which bounds what it made of the memory.
    void readBytes(size_t bytes) { m_bytes = bytes; }
    // The reader broke off where RapidJSON found its own state broken: its
    // working memory is not used again.
    void discard() { m_bytes = SIZE_MAX; }

private:
    ContextJson* m_owner = nullptr;
    std::unique_ptr<ReadScratch> m_local;
    ReadScratch* m_scratch = nullptr;
    size_t m_bytes = 0;
};

// The context's own bounds, registered (from the defaults) when it has none yet.
Limits* make_own_limits(struct soap* ctx) {
    if (Limits* l = own_limits(ctx)) {
        return l;
    }
    Limits l = default_limits();
    if (soap_register_plugin_arg(ctx, limits_create, &l) != SOAP_OK) {
        return nullptr;
    }
    return own_limits(ctx);
}

// The bounds in force for a context, with "no bound" made explicit.
Limits limits_of(struct soap* ctx) {
    Limits l = default_limits();
    if (Limits* own = own_limits(ctx)) {
        l = *own;
    }
    if (l.max_bytes == 0) {
        l.max_bytes = SIZE_MAX;
    }
    if (l.max_depth <= 0) {
        l.max_depth = INT_MAX;
    }
    if (l.max_memory == 0) {
        l.max_memory = SIZE_MAX;
    }
    return l;
}

// Remembers how much memory a read on ctx took, for qir_json_trim.
void note_usage(struct soap* ctx, size_t used) {
    if (!ctx) {
        return;
    }
    Limits* l = used >= kTrimThreshold ? make_own_limits(ctx) : own_limits(ctx);
    if (l) {
        l->last_used = used;
    }
}

// The receive hook while a chunked body is read: gSOAP reports the end of the
// chunks and the end of the input alike, so the hook notes the latter.
size_t watching_recv(struct soap* ctx, char* buf, size_t len) {
    Limits* l = own_limits(ctx);
    size_t n = l->saved_frecv(ctx, buf, len);
    if (n == 0) {
        l->input_ended = true;
    }
    return n;
}

// Puts watching_recv in front of the context's receive hook for its lifetime
// (when active).
class InputEndWatch {
public:
    InputEndWatch(struct soap* ctx, bool active)
        : m_ctx(ctx), m_l(active ? make_own_limits(ctx) : nullptr) {
        if (!m_l || !ctx->frecv) {
            m_l = nullptr;
            return;
        }
        m_l->input_ended = false;
        m_l->saved_frecv = ctx->frecv;
        ctx->frecv = watching_recv;
    }
    ~InputEndWatch() {
        if (m_l) {
            m_ctx->frecv = m_l->saved_frecv;
            m_l->saved_frecv = nullptr;
        }
    }
    InputEndWatch(const InputEndWatch&) = delete;
    InputEndWatch& operator=(const InputEndWatch&) = delete;
    bool input_ended() const { return m_l && m_l->input_ended; }

private:
    struct soap* m_ctx;
    Limits* m_l;
};

}  // namespace

int qir_json_set_limits(struct soap* ctx, size_t max_bytes, int max_depth) {
    if (!ctx) {
        return SOAP_ERR;
    }
    Limits* l = make_own_limits(ctx);
    if (!l) {
        return SOAP_EOM;
    }
    l->max_bytes = max_bytes;
    l->max_depth = max_depth;
    return SOAP_OK;
}

int qir_json_set_max_memory(struct soap* ctx, size_t max_memory) {
    if (!ctx) {
        return SOAP_ERR;
    }
    Limits* l = make_own_limits(ctx);
    if (!l) {
        return SOAP_EOM;
    }
    l->max_memory = max_memory;
    return SOAP_OK;
}

void qir_json_trim(struct soap* ctx) {
    Limits* l = own_limits(ctx);
    if (!l || l->last_used < kTrimThreshold) {
        return;
    }
    l->last_used = 0;
    release_free_memory();
}

void qir_json_get_limits(struct soap* ctx, size_t* max_bytes, int* max_depth) {
    Limits l = default_limits();
    if (ctx) {
        if (Limits* own = own_limits(ctx)) {
            l = *own;
        }
    }
    if (max_bytes) {
        *max_bytes = l.max_bytes;
    }
    if (max_depth) {
        *max_depth = l.max_depth;
    }
}

void qir_json_set_default_limits(size_t max_bytes, int max_depth) {
    g_default_max_bytes.store(max_bytes);
    g_default_max_depth.store(max_depth);
}

namespace {

// ---------------------------------------------------------------- input streams

// Reads the body from the context's buffer window by window: Peek and Take
// are pointer operations; the buffer is refilled with soap_recv only when a
// window is used up. The window never reaches past the end of a body whose
// length the HTTP header gave (gSOAP itself would read on), nor past the byte
// budget.
class SoapInput {
public:
    typedef char Ch;
    // The whole body is one JSON text.
    static constexpr bool kWhole = true;
    static constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

    SoapInput(struct soap* s, size_t max_bytes) : m_s(s), m_max(max_bytes) {
        m_bounded = s->length > 0 && (s->imode & SOAP_IO) != SOAP_IO_CHUNK;
        m_left = s->length;
        if (s->ahead) {
            // A character gSOAP already took from the body.
            m_ahead = static_cast<char>(s->ahead);
            s->ahead = 0;
            m_start = m_cur = &m_ahead;
            m_lim = m_cur + 1;
            if (m_bounded) {
                --m_left;
            }
        } else {
            refill();
        }
    }

    Ch Peek() const { return m_cur != m_lim ? *m_cur : '\0'; }
    Ch Take() {
        if (m_cur == m_lim) {
            return '\0';
        }
        Ch c = *m_cur++;
        if (m_cur == m_lim) {
            refill();
        }
        return c;
    }
    size_t Tell() const { return m_done + static_cast<size_t>(m_cur - m_start); }

    // Output side of the stream concept; never used by a non-in-situ parse.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

    bool eof() const { return m_eof; }
    bool too_large() const { return m_tooLarge; }
    // The input ended before the Content-Length the header gave.
    bool cut_short() const { return m_cutShort; }

    // Hands the position back to the context.
    void finish() {
        if (m_inBuf) {
            m_s->bufidx = static_cast<size_t>(m_cur - m_s->buf);
        }
    }

private:
    bool more_data() {
        while (m_s->bufidx >= m_s->buflen) {
            if (soap_recv(m_s)) {
                return false;
            }
        }
        return true;
    }

    void refill() {
        m_done += static_cast<size_t>(m_cur - m_start);
        finish();
        m_start = m_cur = m_lim = nullptr;
        m_inBuf = false;
        if (m_eof || m_tooLarge) {
            return;
        }
        if (m_bounded && m_left == 0) {
            m_eof = true;
            return;
        }
        if (m_done >= m_max) {
            if (m_bounded ? m_left > 0 : more_data()) {
                m_tooLarge = true;
            } else {
                m_eof = true;
            }
            return;
        }
        if (!more_data()) {
            m_eof = true;
            m_cutShort = m_bounded;
            return;
        }
        size_t avail = m_s->buflen - m_s->bufidx;
        if (m_bounded && avail > m_left) {
            avail = static_cast<size_t>(m_left);
        }
        if (avail > m_max - m_done) {
            avail = m_max - m_done;
        }
        m_start = m_cur = m_s->buf + m_s->bufidx;
        m_lim = m_cur + avail;
        m_inBuf = true;
        if (m_bounded) {
            m_left -= avail;
        }
    }

    struct soap* m_s;
    size_t m_max;
    bool m_bounded = false;
    ULONG64 m_left = 0;  // body bytes not yet in a window (when bounded)
    size_t m_done = 0;   // bytes of earlier windows
    const char* m_start = nullptr;
    const char* m_cur = nullptr;
    const char* m_lim = nullptr;
    bool m_inBuf = false;
    bool m_eof = false;
    bool m_tooLarge = false;
    bool m_cutShort = false;
    char m_ahead = 0;
};

// Reads from a standard stream buffer (sgetc/sbumpc are inline until the
// buffer needs refilling).
class StreamInput {
public:
    typedef char Ch;
    // One JSON text is read; the rest of the stream is left.
    static constexpr bool kWhole = false;
    static constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                                       rapidjson::kParseValidateEncodingFlag |
                                       rapidjson::kParseStopWhenDoneFlag;

    StreamInput(std::streambuf* sb, size_t max_bytes) : m_sb(sb), m_max(max_bytes) {}

    Ch Peek() const {
        if (m_count >= m_max) {
            if (m_sb->sgetc() != std::char_traits<char>::eof()) {
                m_tooLarge = true;
            } else {
                m_eof = true;
            }
            return '\0';
        }
        int c = m_sb->sgetc();
        if (c == std::char_traits<char>::eof()) {
            m_eof = true;
            return '\0';
        }
        return static_cast<Ch>(c);
    }
    Ch Take() {
        if (Peek() == '\0' && (m_eof || m_tooLarge)) {
            return '\0';
        }
        ++m_count;
        return static_cast<Ch>(m_sb->sbumpc());
    }
    size_t Tell() const { return m_count; }

    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

    bool eof() const { return m_eof; }
    bool too_large() const { return m_tooLarge; }

private:
    std::streambuf* m_sb;
    size_t m_max;
    size_t m_count = 0;
    mutable bool m_eof = false;
    mutable bool m_tooLarge = false;
};

// ---------------------------------------------------------------- building values

// The memory one read may take for the value it builds (nodes, lists, names,
// strings) and for its working stacks. Charged before the memory is taken; a
// charge past the bound throws std::bad_alloc, which ends the reading with
// SOAP_EOM like any failed allocation.
class Budget {
public:
    explicit Budget(size_t max) : m_max(max) {}
    void charge(size_t n) {
        if (n > m_max - m_used) {
            throw std::bad_alloc();
        }
        m_used += n;
        if (m_used > m_peak) {
            m_peak = m_used;
        }
    }
    void refund(size_t n) { m_used -= n < m_used ? n : m_used; }
    size_t peak() const { return m_peak; }

    // What the allocator adds to each block it hands out (a malloc header,
    // and gSOAP's own header for context memory).
    static constexpr size_t kBlockOverhead = 32;

private:
    size_t m_max;
    size_t m_used = 0;
    size_t m_peak = 0;
};

// Bump allocation in large soap_malloc blocks: one parse makes many small
// nodes that all live exactly as long as the context's memory.
class Arena {
public:
    Arena(struct soap* s, Budget& budget) : m_s(s), m_budget(budget) {}
    void* alloc(size_t n) {
        n = (n + 7) & ~static_cast<size_t>(7);
        if (n > m_left) {
            if (n >= kBig) {
                m_budget.charge(n + Budget::kBlockOverhead);
                return dom_alloc(m_s, n);
            }
            size_t size = m_next;
            if (m_next < kMaxChunk) {
                m_next *= 2;
            }
            m_budget.charge(size + 7 + Budget::kBlockOverhead);
            m_cur = static_cast<char*>(dom_alloc(m_s, size + 7));
            m_cur += (-reinterpret_cast<uintptr_t>(m_cur)) & 7;
            m_left = size;
        }
        void* p = m_cur;
        m_cur += n;
        m_left -= n;
        return p;
    }

private:
    static constexpr size_t kBig = 2048;
    static constexpr size_t kMaxChunk = 256 * 1024;
    struct soap* m_s;
    Budget& m_budget;
    char* m_cur = nullptr;
    size_t m_left = 0;
    size_t m_next = 4096;
};

// True when s holds an encoded UTF-16 surrogate (ED A0..BF ..), which only a
// lone \uDC00-\uDFFF escape can produce: such text is not valid UTF-8.
bool has_surrogate(const char* s, size_t n) {
    const char* e = s + n;
    while (const void* hit = std::memchr(s, 0xED, static_cast<size_t>(e - s))) {
        const unsigned char* p = static_cast<const unsigned char*>(hit);
        if (p + 1 < reinterpret_cast<const unsigned char*>(e) && p[1] >= 0xA0) {
            return true;
        }
        s = reinterpret_cast<const char*>(p + 1);
    }
    return false;
}

// The SAX handler: values are collected on one stack; closing an array or
// object moves its items into a list of exactly the right size. Every block
// it takes is charged to its budget first.
class Builder {
public:
    enum Failure { kNone, kDepth, kUtf, kMemory };

    // The stacks are scratch's, empty, and left empty.
    Builder(struct soap* dom, int max_depth, size_t max_memory, ReadScratch& scratch)
        : m_dom(dom),
          m_budget(max_memory),
          m_arena(dom, m_budget),
          m_maxDepth(max_depth),
          m_items(scratch.items),
          m_names(scratch.names),
          m_frames(scratch.frames) {
        // What the stacks kept from earlier reads counts as taken by this one.
        m_budget.charge(m_items.capacity() * sizeof(value) + m_names.capacity() * sizeof(Str*) +
                        m_frames.capacity() * sizeof(Frame));
    }
    ~Builder() {
        if (!m_dom) {
            for (Str* n : m_names) {
                std::free(n);
            }
        }
        m_items.clear();
        m_names.clear();
        m_frames.clear();
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Failure failure() const { return m_failure; }
    size_t memory_peak() const { return m_budget.peak(); }

    // Moves the parsed value into target (whose context the nodes belong to).
    void take(value& target) {
        if (Access::slot(target) && Access::counted(m_items.back())) {
            Access::assign(target, m_items.back());
        } else {
            Access::steal(target, m_items.back());
        }
        m_items.clear();
    }

    bool Null() { return atom(K_NULL, Access::Payload()); }
    bool Bool(bool b) {
        Access::Payload u;
        u.b = b;
        return atom(K_BOOL, u);
    }
    bool Int64(int64_t i) {
        Access::Payload u;
        u.i = static_cast<_int>(i);
        return atom(K_INT, u);
    }
    bool Double(double d) {
        Access::Payload u;
        u.d = d;
        return atom(K_DOUBLE, u);
    }
    // RapidJSON's own number events never come: numbers are read by read_number.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (has_surrogate(s, n)) {
            return fail(kUtf);
        }
        try {
            Str* str = new (node(sizeof(Str) + n + 1)) Str;
            str->len = n;
            std::memcpy(str->chars(), s, n);
            str->chars()[n] = '\0';
            Access::Payload u;
            u.s = str;
            return push(K_STRING, u, m_dom == nullptr);
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
    }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (has_surrogate(s, n)) {
            return fail(kUtf);
        }
        try {
            void* p = list(sizeof(Str) + n + 1);
            Str* str = new (p) Str;
            str->len = n;
            std::memcpy(str->chars(), s, n);
            str->chars()[n] = '\0';
            try {
                grow(m_names);
                m_names.push_back(str);
            } catch (...) {
                dom_free(m_dom, p);
                throw;
            }
            return true;
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
    }

    bool StartObject() { return open(); }
    bool StartArray() { return open(); }

    bool EndObject(rapidjson::SizeType) {
        return close<Member, _struct>(
            K_STRUCT, [this](const Frame& f, size_t count, Member* m, _struct* s) {
                for (size_t i = 0; i < count; ++i) {
                    m[i].name = m_names[f.names + i];
                    place(&m[i].val, m_items[f.items + i]);
                }
                Access::members(*s) = m;
                Access::size(*s) = Access::cap(*s) = static_cast<int>(count);
                m_names.resize(f.names);
                Access::Payload u;
                u.st = s;
                return u;
            });
    }

    bool EndArray(rapidjson::SizeType) {
        return close<value, _array>(
            K_ARRAY, [this](const Frame& f, size_t count, value* e, _array* a) {
                for (size_t i = 0; i < count; ++i) {
                    place(&e[i], m_items[f.items + i]);
                }
                Access::elems(*a) = e;
                Access::size(*a) = Access::cap(*a) = static_cast<int>(count);
                Access::Payload u;
                u.ar = a;
                return u;
            });
    }

private:
    typedef OpenFrame Frame;

    bool fail(Failure f) {
        m_failure = f;
        return false;
    }

    // Closes the innermost object or array: its items (collected since the
    // frame was opened) move into a list of exactly their count, owned by a new
    // container node; fill links list and items into the node and gives the
    // payload that is pushed as one item of the enclosing frame.
    template <typename Entry, typename Container, typename Fill>
    bool close(unsigned char kind, Fill fill) {
        try {
            Frame f = m_frames.back();
            m_frames.pop_back();
            size_t count = m_items.size() - f.items;
            if (count > static_cast<size_t>(INT_MAX / 2)) {
                return fail(kMemory);
            }
            Entry* entries = count ? static_cast<Entry*>(list(sizeof(Entry) * count)) : nullptr;
            Container* container;
            try {
                container = new (node(sizeof(Container))) Container(m_dom);
            } catch (...) {
                if (!m_dom) {
                    std::free(entries);
                }
                throw;
            }
            const Access::Payload u = fill(f, count, entries, container);
            m_items.resize(f.items);
            return push(kind, u, m_dom == nullptr);
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
    }

    // Memory for a node: the arena of the context, or a counted heap block.
    void* node(size_t n) {
        if (m_dom) {
            return m_arena.alloc(n);
        }
        m_budget.charge(sizeof(HeapHeader) + n + Budget::kBlockOverhead);
        return heap_new(n);
    }
    // Memory for a member or element list or a name, owned by its node.
    void* list(size_t n) {
        if (m_dom) {
            return m_arena.alloc(n);
        }
        m_budget.charge(n + Budget::kBlockOverhead);
        return dom_alloc(nullptr, n);
    }

    // Makes room for one more entry on a working stack, charging the larger
    // block while the old one still exists.
    template <class T>
    void grow(std::vector<T>& v) {
        if (v.size() < v.capacity()) {
            return;
        }
        size_t old_cap = v.capacity();
        size_t new_cap = old_cap ? 2 * old_cap : 64;
        m_budget.charge(new_cap * sizeof(T));
        v.reserve(new_cap);
        m_budget.refund(old_cap * sizeof(T));
    }

    // Moves a collected item into its place in a list.
    void place(value* where, value& item) {
        Access::init_in(where, m_dom);
        Access::steal(*where, item);
    }

    bool push(unsigned char kind, Access::Payload u, bool counted) {
        value v(m_dom);
        Access::set(v, kind, u, counted);
        try {
            grow(m_items);
            m_items.push_back(std::move(v));
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
        return true;
    }

    bool atom(unsigned char kind, Access::Payload u) { return push(kind, u, false); }

    bool open() {
        if (m_frames.size() >= static_cast<size_t>(m_maxDepth)) {
            return fail(kDepth);
        }
        try {
            grow(m_frames);
            m_frames.push_back({m_items.size(), m_names.size()});
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
        return true;
    }

    struct soap* m_dom;
    Budget m_budget;
    Arena m_arena;
    int m_maxDepth;
    Failure m_failure = kNone;
    std::vector<value>& m_items;
    std::vector<Str*>& m_names;
    std::vector<Frame>& m_frames;
};

// ---------------------------------------------------------------- numbers

// Significant digits kept of a longer mantissa. Every point halfway between
// two doubles has at most 767 significant digits, so the digits past these
// only matter by being zero or not; a non-zero rest is kept as one more digit 1.
constexpr int kMaxDigits = 800;
// Exponent digits beyond this bound cannot change the outcome (zero, or out of
// range, or no double at all).
constexpr int64_t kExponentCap = 1000000000000LL;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

struct NumberError {
    rapidjson::ParseErrorCode code;
    size_t offset;
};

// Reads one number literal (JSON grammar) from is and hands it to the handler:
// an integer literal that fits in 64 bits (signed) as Int64, every other
// number as the nearest double (correctly rounded, by std::from_chars). A
// magnitude beyond the double range is refused as too big; below it the value
// is zero. Time and memory do not grow with the literal's length.
template <class Input>
NumberError read_number(Input& is, Builder& handler) {
    const size_t start = is.Tell();
    const bool minus = is.Peek() == '-';
    if (minus) {
        is.Take();
    }
    // The value is 0.D1D2...Dn x 10^(point + exponent), D1 != 0 (n == 0: zero).
    char digits[kMaxDigits + 1];
    int n = 0;
    bool rest = false;  // a non-zero digit past kMaxDigits
    int64_t point = 0;
    auto keep = [&](char c) {
        if (n < kMaxDigits) {
            digits[n++] = c;
        } else if (c != '0') {
            rest = true;
        }
    };
    if (is.Peek() == '0') {
        is.Take();
    } else if (is.Peek() >= '1' && is.Peek() <= '9') {
        while (is_digit(is.Peek())) {
            keep(is.Take());
            ++point;
        }
    } else {
        return {rapidjson::kParseErrorValueInvalid, is.Tell()};
    }
    bool integer = true;
    if (is.Peek() == '.') {
        is.Take();
        integer = false;
        if (!is_digit(is.Peek())) {
            return {rapidjson::kParseErrorNumberMissFraction, is.Tell()};
        }
        while (is_digit(is.Peek())) {
            char c = is.Take();
            if (n == 0 && c == '0') {
                --point;
            } else {
                keep(c);
            }
        }
    }
    int64_t exponent = 0;
    if (is.Peek() == 'e' || is.Peek() == 'E') {
        is.Take();
        integer = false;
        bool negative = false;
        if (is.Peek() == '+') {
            is.Take();
        } else if (is.Peek() == '-') {
            is.Take();
            negative = true;
        }
        if (!is_digit(is.Peek())) {
            return {rapidjson::kParseErrorNumberMissExponent, is.Tell()};
        }
        while (is_digit(is.Peek())) {
            int d = is.Take() - '0';
            if (exponent < kExponentCap) {
                exponent = exponent * 10 + d;
            }
        }
        if (negative) {
            exponent = -exponent;
        }
    }

    bool ok;
    if (integer && n <= 19) {
        uint64_t u = 0;
        for (int i = 0; i < n; ++i) {
            u = u * 10 + static_cast<unsigned>(digits[i] - '0');
        }
        const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (minus ? 1 : 0);
        if (u <= limit) {
            int64_t i = minus ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
            ok = handler.Int64(i);
            return {ok ? rapidjson::kParseErrorNone : rapidjson::kParseErrorTermination, start};
        }
    }
    double d = 0.0;
    const int64_t scale = point + exponent;
    if (n > 0 && scale > 310) {
        return {rapidjson::kParseErrorNumberTooBig, start};
    } else if (n > 0 && scale >= -330) {
        // D1.D2...Dn[1]e<scale-1>
        char text[kMaxDigits + 32];
        char* p = text;
        *p++ = digits[0];
        *p++ = '.';
        std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
        p += n - 1;
        if (rest) {
            *p++ = '1';
        }
        *p++ = 'e';
        p = std::to_chars(p, text + sizeof text, scale - 1).ptr;
        std::from_chars_result r = std::from_chars(text, p, d);
        if (r.ec == std::errc::result_out_of_range) {
            if (scale > 0) {
                return {rapidjson::kParseErrorNumberTooBig, start};
            }
            d = 0.0;  // below the smallest subnormal: zero
        } else if (r.ec != std::errc() || r.ptr != p) {
            return {rapidjson::kParseErrorValueInvalid, start};
        }
    }
    ok = handler.Double(minus ? -d : d);
    return {ok ? rapidjson::kParseErrorNone : rapidjson::kParseErrorTermination, start};
}

}  // namespace

// RapidJSON's reader with its number parsing replaced by read_number for the
// two inputs used here (an explicit specialization of its member template; the
// rest of the reader is RapidJSON's own). Its conversion is not used at all.
namespace rapidjson {
template <>
template <>
void Reader::ParseNumber<SoapInput::kFlags, SoapInput, Builder>(SoapInput& is, Builder& handler) {
    NumberError e = read_number(is, handler);
    if (e.code != kParseErrorNone) {
        SetParseError(e.code, e.offset);
    }
}
template <>
template <>
void Reader::ParseNumber<StreamInput::kFlags, StreamInput, Builder>(StreamInput& is,
                                                                    Builder& handler) {
    NumberError e = read_number(is, handler);
    if (e.code != kParseErrorNone) {
        SetParseError(e.code, e.offset);
    }
}
}  // namespace rapidjson

namespace {

// Parses one JSON text from in into target. With a SoapInput the input must
// hold nothing else (white space aside); a StreamInput stops after the value.
// transport: the context whose error a failed receive left, if any.
template <class Input>
int parse(Input& in, value& target, const Limits& lim, struct soap* transport) {
    ScratchLease lease(transport ? transport : target.soap);
    Builder b(target.soap, lim.max_depth, lim.max_memory, lease.scratch());
    rapidjson::Reader& reader = lease.scratch().reader;
    rapidjson::ParseResult r;
    bool broken = false;
    try {
        r = reader.Parse<Input::kFlags>(in, b);
    } catch (const qir_detail::JsonInvariantBroken&) {
        broken = true;
    }
    note_usage(transport ? transport : target.soap, b.memory_peak());
    lease.readBytes(in.Tell());
    if (broken) {
        lease.discard();
        return SOAP_SYNTAX_ERROR;
    }
    if (in.too_large()) {
        return SOAP_EOM;
    }
    if (r.IsError()) {
        switch (r.Code()) {
            case rapidjson::kParseErrorTermination:
                return b.failure() == Builder::kDepth ? SOAP_LEVEL
                       : b.failure() == Builder::kUtf ? SOAP_UTF_ERROR
                                                      : SOAP_EOM;
            case rapidjson::kParseErrorStringInvalidEncoding:
                return SOAP_UTF_ERROR;
            default:
                // An error found where the input ended: the text stopped early.
                if (in.eof() && r.Offset() >= in.Tell()) {
                    return transport && transport->error ? transport->error : SOAP_EOF;
                }
                return SOAP_SYNTAX_ERROR;
        }
    }
    if (Input::kWhole && !in.eof()) {
        return SOAP_SYNTAX_ERROR;  // stopped at a NUL byte, not at the end
    }
    b.take(target);
    return SOAP_OK;
}

// A UTF-8 byte order mark in front of the text is ignored, as gSOAP itself
// ignores one on plain (non-HTTP) input. False for a broken mark.
bool skip_bom(SoapInput& in) {
    static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    if (static_cast<unsigned char>(in.Peek()) != bom[0]) {
        return true;
    }
    for (unsigned char b : bom) {
        if (static_cast<unsigned char>(in.Peek()) != b) {
            return false;
        }
        in.Take();
    }
    return true;
}

}  // namespace
// ---------------------------------------------------------------- API

int json_recv(struct soap* soap, value& v) {
    if (!soap) {
        return SOAP_EOF;
    }
    Limits lim = limits_of(soap);
    bool bounded = soap->length > 0 && (soap->imode & SOAP_IO) != SOAP_IO_CHUNK;
    if (bounded && soap->length > lim.max_bytes) {
        return soap->error = SOAP_EOM;
    }
    const bool chunked = (soap->mode & SOAP_IO) == SOAP_IO_CHUNK;
    int err;
    {
        soap->error = SOAP_OK;
        InputEndWatch watch(soap, chunked);
        SoapInput in(soap, lim.max_bytes);
        try {
            err = skip_bom(in) ? parse(in, v, lim, soap) : SOAP_SYNTAX_ERROR;
        } catch (const std::bad_alloc&) {
            err = SOAP_EOM;
        }
        // A body shorter than its Content-Length, or chunks without their last
        // one, is input that ended early, even when what came is a whole JSON text.
        if (err == SOAP_OK && (in.cut_short() || watch.input_ended())) {
            err = soap->error ? soap->error : SOAP_EOF;
        }
        in.finish();
    }
    return soap->error = err;
}

int json_recv(struct soap* soap, value* v) {
    if (!v) {
        return soap ? soap->error = SOAP_EOF : SOAP_EOF;
    }
    return json_recv(soap, *v);
}

int json_read(struct soap* soap, value& v) {
    if (!soap) {
        return SOAP_EOF;
    }
    if (soap_begin_recv(soap) || json_recv(soap, v) || soap_end_recv(soap)) {
        return soap->error;
    }
    return SOAP_OK;
}

int json_read(struct soap* soap, value* v) {
    if (!v) {
        return soap ? soap->error = SOAP_EOF : SOAP_EOF;
    }
    return json_read(soap, *v);
}

std::istream& operator>>(std::istream& is, value& v) {
    std::istream::sentry ok(is);  // skips leading white space
    int err = SOAP_EOF;
    if (ok && is.rdbuf()) {
        Limits lim = limits_of(v.soap);
        StreamInput in(is.rdbuf(), lim.max_bytes);
        try {
            err = parse(in, v, lim, nullptr);
        } catch (const std::bad_alloc&) {
            err = SOAP_EOM;
        }
        if (in.eof()) {
            is.setstate(std::ios::eofbit);
        }
    }
    if (err) {
        is.setstate(std::ios::failbit);
    }
    if (v.soap) {
        v.soap->error = err;
    }
    return is;
}
