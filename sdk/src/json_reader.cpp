// JSON reading: RapidJSON's SAX reader (iterative, validating UTF-8) fed
// straight from a gSOAP context's receive buffer, building values in place.
// Numbers are scanned and converted here, not by RapidJSON (see read_number),
// and a broken invariant inside RapidJSON ends the reading instead of the
// process.
#include "value_impl.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <malloc.h>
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

// ---------------------------------------------------------------- limits

namespace {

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
    delete static_cast<Limits*>(p->data);
}

int limits_copy(struct soap*, struct soap_plugin* dst, struct soap_plugin* src) {
    Limits* l = new (std::nothrow) Limits(*static_cast<Limits*>(src->data));
    if (l) {
        l->last_used = 0;
        l->saved_frecv = nullptr;
        l->input_ended = false;
    }
    dst->data = l;
    return dst->data ? SOAP_OK : SOAP_EOM;
}

int limits_create(struct soap*, struct soap_plugin* p, void* arg) {
    p->id = kLimitsPluginId;
    p->data = new (std::nothrow) Limits(*static_cast<Limits*>(arg));
    p->fcopy = limits_copy;
    p->fdelete = limits_delete;
    return p->data ? SOAP_OK : SOAP_EOM;
}

Limits* own_limits(struct soap* ctx) {
    return ctx ? static_cast<Limits*>(soap_lookup_plugin(ctx, kLimitsPluginId)) : nullptr;
}

// The context's own bounds, registered (from the defaults) when it has none yet.
Limits* make_own_limits(struct soap* ctx) {
    if (Limits* l = own_limits(ctx))
        return l;
    Limits l = default_limits();
    if (soap_register_plugin_arg(ctx, limits_create, &l) != SOAP_OK)
        return nullptr;
    return own_limits(ctx);
}

// The bounds in force for a context, with "no bound" made explicit.
Limits limits_of(struct soap* ctx) {
    Limits l = default_limits();
    if (Limits* own = own_limits(ctx))
        l = *own;
    if (l.max_bytes == 0)
        l.max_bytes = SIZE_MAX;
    if (l.max_depth <= 0)
        l.max_depth = INT_MAX;
    if (l.max_memory == 0)
        l.max_memory = SIZE_MAX;
    return l;
}

// Remembers how much memory a read on ctx took, for qir_json_trim.
void note_usage(struct soap* ctx, size_t used) {
    if (!ctx)
        return;
    Limits* l = used >= kTrimThreshold ? make_own_limits(ctx) : own_limits(ctx);
    if (l)
        l->last_used = used;
}

// The receive hook while a chunked body is read: gSOAP reports the end of the
// chunks and the end of the input alike, so the hook notes the latter.
size_t watching_recv(struct soap* ctx, char* buf, size_t len) {
    Limits* l = own_limits(ctx);
    size_t n = l->saved_frecv(ctx, buf, len);
    if (n == 0)
        l->input_ended = true;
    return n;
}

// Puts watching_recv in front of the context's receive hook for its lifetime
// (when active).
class InputEndWatch {
public:
    InputEndWatch(struct soap* ctx, bool active)
        : ctx_(ctx), l_(active ? make_own_limits(ctx) : nullptr) {
        if (!l_ || !ctx->frecv) {
            l_ = nullptr;
            return;
        }
        l_->input_ended = false;
        l_->saved_frecv = ctx->frecv;
        ctx->frecv = watching_recv;
    }
    ~InputEndWatch() {
        if (l_) {
            ctx_->frecv = l_->saved_frecv;
            l_->saved_frecv = nullptr;
        }
    }
    InputEndWatch(const InputEndWatch&) = delete;
    InputEndWatch& operator=(const InputEndWatch&) = delete;
    bool input_ended() const { return l_ && l_->input_ended; }

private:
    struct soap* ctx_;
    Limits* l_;
};

}  // namespace

int qir_json_set_limits(struct soap* ctx, size_t max_bytes, int max_depth) {
    if (!ctx)
        return SOAP_ERR;
    Limits* l = make_own_limits(ctx);
    if (!l)
        return SOAP_EOM;
    l->max_bytes = max_bytes;
    l->max_depth = max_depth;
    return SOAP_OK;
}

int qir_json_set_max_memory(struct soap* ctx, size_t max_memory) {
    if (!ctx)
        return SOAP_ERR;
    Limits* l = make_own_limits(ctx);
    if (!l)
        return SOAP_EOM;
    l->max_memory = max_memory;
    return SOAP_OK;
}

void qir_json_trim(struct soap* ctx) {
    Limits* l = own_limits(ctx);
    if (!l || l->last_used < kTrimThreshold)
        return;
    l->last_used = 0;
    malloc_trim(0);
}

void qir_json_get_limits(struct soap* ctx, size_t* max_bytes, int* max_depth) {
    Limits l = default_limits();
    if (ctx) {
        if (void* d = soap_lookup_plugin(ctx, kLimitsPluginId))
            l = *static_cast<Limits*>(d);
    }
    if (max_bytes)
        *max_bytes = l.max_bytes;
    if (max_depth)
        *max_depth = l.max_depth;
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

    SoapInput(struct soap* s, size_t max_bytes) : s_(s), max_(max_bytes) {
        bounded_ = s->length > 0 && (s->imode & SOAP_IO) != SOAP_IO_CHUNK;
        left_ = s->length;
        if (s->ahead) {
            // A character gSOAP already took from the body.
            ahead_ = static_cast<char>(s->ahead);
            s->ahead = 0;
            start_ = cur_ = &ahead_;
            lim_ = cur_ + 1;
            if (bounded_)
                --left_;
        } else {
            refill();
        }
    }

    Ch Peek() const { return cur_ != lim_ ? *cur_ : '\0'; }
    Ch Take() {
        if (cur_ == lim_)
            return '\0';
        Ch c = *cur_++;
        if (cur_ == lim_)
            refill();
        return c;
    }
    size_t Tell() const { return done_ + static_cast<size_t>(cur_ - start_); }

    // Output side of the stream concept; never used by a non-in-situ parse.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

    bool eof() const { return eof_; }
    bool too_large() const { return too_large_; }
    // The input ended before the Content-Length the header gave.
    bool cut_short() const { return cut_short_; }

    // Hands the position back to the context.
    void finish() {
        if (in_buf_)
            s_->bufidx = static_cast<size_t>(cur_ - s_->buf);
    }

private:
    bool more_data() {
        while (s_->bufidx >= s_->buflen) {
            if (soap_recv(s_))
                return false;
        }
        return true;
    }

    void refill() {
        done_ += static_cast<size_t>(cur_ - start_);
        finish();
        start_ = cur_ = lim_ = nullptr;
        in_buf_ = false;
        if (eof_ || too_large_)
            return;
        if (bounded_ && left_ == 0) {
            eof_ = true;
            return;
        }
        if (done_ >= max_) {
            if (bounded_ ? left_ > 0 : more_data())
                too_large_ = true;
            else
                eof_ = true;
            return;
        }
        if (!more_data()) {
            eof_ = true;
            cut_short_ = bounded_;
            return;
        }
        size_t avail = s_->buflen - s_->bufidx;
        if (bounded_ && avail > left_)
            avail = static_cast<size_t>(left_);
        if (avail > max_ - done_)
            avail = max_ - done_;
        start_ = cur_ = s_->buf + s_->bufidx;
        lim_ = cur_ + avail;
        in_buf_ = true;
        if (bounded_)
            left_ -= avail;
    }

    struct soap* s_;
    size_t max_;
    bool bounded_ = false;
    ULONG64 left_ = 0;  // body bytes not yet in a window (when bounded)
    size_t done_ = 0;   // bytes of earlier windows
    const char* start_ = nullptr;
    const char* cur_ = nullptr;
    const char* lim_ = nullptr;
    bool in_buf_ = false;
    bool eof_ = false;
    bool too_large_ = false;
    bool cut_short_ = false;
    char ahead_ = 0;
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

    StreamInput(std::streambuf* sb, size_t max_bytes) : sb_(sb), max_(max_bytes) {}

    Ch Peek() const {
        if (count_ >= max_) {
            if (sb_->sgetc() != std::char_traits<char>::eof())
                too_large_ = true;
            else
                eof_ = true;
            return '\0';
        }
        int c = sb_->sgetc();
        if (c == std::char_traits<char>::eof()) {
            eof_ = true;
            return '\0';
        }
        return static_cast<Ch>(c);
    }
    Ch Take() {
        if (Peek() == '\0' && (eof_ || too_large_))
            return '\0';
        ++count_;
        return static_cast<Ch>(sb_->sbumpc());
    }
    size_t Tell() const { return count_; }

    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

    bool eof() const { return eof_; }
    bool too_large() const { return too_large_; }

private:
    std::streambuf* sb_;
    size_t max_;
    size_t count_ = 0;
    mutable bool eof_ = false;
    mutable bool too_large_ = false;
};

// ---------------------------------------------------------------- building values

// The memory one read may take for the value it builds (nodes, lists, names,
// strings) and for its working stacks. Charged before the memory is taken; a
// charge past the bound throws std::bad_alloc, which ends the reading with
// SOAP_EOM like any failed allocation.
class Budget {
public:
    explicit Budget(size_t max) : max_(max) {}
    void charge(size_t n) {
        if (n > max_ - used_)
            throw std::bad_alloc();
        used_ += n;
        if (used_ > peak_)
            peak_ = used_;
    }
    void refund(size_t n) { used_ -= n < used_ ? n : used_; }
    size_t peak() const { return peak_; }

    // What the allocator adds to each block it hands out (a malloc header,
    // and gSOAP's own header for context memory).
    static constexpr size_t kBlockOverhead = 32;

private:
    size_t max_;
    size_t used_ = 0;
    size_t peak_ = 0;
};

// Bump allocation in large soap_malloc blocks: one parse makes many small
// nodes that all live exactly as long as the context's memory.
class Arena {
public:
    Arena(struct soap* s, Budget& budget) : s_(s), budget_(budget) {}
    void* alloc(size_t n) {
        n = (n + 7) & ~static_cast<size_t>(7);
        if (n > left_) {
            if (n >= kBig) {
                budget_.charge(n + Budget::kBlockOverhead);
                return dom_alloc(s_, n);
            }
            size_t size = next_;
            if (next_ < kMaxChunk)
                next_ *= 2;
            budget_.charge(size + 7 + Budget::kBlockOverhead);
            cur_ = static_cast<char*>(dom_alloc(s_, size + 7));
            cur_ += (-reinterpret_cast<uintptr_t>(cur_)) & 7;
            left_ = size;
        }
        void* p = cur_;
        cur_ += n;
        left_ -= n;
        return p;
    }

private:
    static constexpr size_t kBig = 2048;
    static constexpr size_t kMaxChunk = 256 * 1024;
    struct soap* s_;
    Budget& budget_;
    char* cur_ = nullptr;
    size_t left_ = 0;
    size_t next_ = 4096;
};

// True when s holds an encoded UTF-16 surrogate (ED A0..BF ..), which only a
// lone \uDC00-\uDFFF escape can produce: such text is not valid UTF-8.
bool has_surrogate(const char* s, size_t n) {
    const char* e = s + n;
    while (const void* hit = std::memchr(s, 0xED, static_cast<size_t>(e - s))) {
        const unsigned char* p = static_cast<const unsigned char*>(hit);
        if (p + 1 < reinterpret_cast<const unsigned char*>(e) && p[1] >= 0xA0)
            return true;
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

    Builder(struct soap* dom, int max_depth, size_t max_memory)
        : dom_(dom), budget_(max_memory), arena_(dom, budget_), max_depth_(max_depth) {}
    ~Builder() {
        if (!dom_) {
            for (Str* n : names_)
                std::free(n);
        }
    }

    Failure failure() const { return failure_; }
    size_t memory_peak() const { return budget_.peak(); }

    // Moves the parsed value into target (whose context the nodes belong to).
    void take(value& target) {
        if (Access::slot(target) && Access::counted(items_.back()))
            Access::assign(target, items_.back());
        else
            Access::steal(target, items_.back());
        items_.clear();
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
        if (has_surrogate(s, n))
            return fail(kUtf);
        try {
            Str* str = new (node(sizeof(Str) + n + 1)) Str;
            str->len = n;
            std::memcpy(str->chars(), s, n);
            str->chars()[n] = '\0';
            Access::Payload u;
            u.s = str;
            return push(K_STRING, u, dom_ == nullptr);
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
    }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (has_surrogate(s, n))
            return fail(kUtf);
        try {
            void* p = list(sizeof(Str) + n + 1);
            Str* str = new (p) Str;
            str->len = n;
            std::memcpy(str->chars(), s, n);
            str->chars()[n] = '\0';
            try {
                grow(names_);
                names_.push_back(str);
            } catch (...) {
                dom_free(dom_, p);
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
        try {
            Frame f = frames_.back();
            frames_.pop_back();
            size_t count = items_.size() - f.items;
            if (count > static_cast<size_t>(INT_MAX / 2))
                return fail(kMemory);
            Member* m = count ? static_cast<Member*>(list(sizeof(Member) * count)) : nullptr;
            _struct* s;
            try {
                s = new (node(sizeof(_struct))) _struct(dom_);
            } catch (...) {
                if (!dom_)
                    std::free(m);
                throw;
            }
            for (size_t i = 0; i < count; ++i) {
                m[i].name = names_[f.names + i];
                place(&m[i].val, items_[f.items + i]);
            }
            Access::members(*s) = m;
            Access::size(*s) = Access::cap(*s) = static_cast<int>(count);
            names_.resize(f.names);
            items_.resize(f.items);
            Access::Payload u;
            u.st = s;
            return push(K_STRUCT, u, dom_ == nullptr);
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
    }

    bool EndArray(rapidjson::SizeType) {
        try {
            Frame f = frames_.back();
            frames_.pop_back();
            size_t count = items_.size() - f.items;
            if (count > static_cast<size_t>(INT_MAX / 2))
                return fail(kMemory);
            value* e = count ? static_cast<value*>(list(sizeof(value) * count)) : nullptr;
            _array* a;
            try {
                a = new (node(sizeof(_array))) _array(dom_);
            } catch (...) {
                if (!dom_)
                    std::free(e);
                throw;
            }
            for (size_t i = 0; i < count; ++i)
                place(&e[i], items_[f.items + i]);
            Access::elems(*a) = e;
            Access::size(*a) = Access::cap(*a) = static_cast<int>(count);
            items_.resize(f.items);
            Access::Payload u;
            u.ar = a;
            return push(K_ARRAY, u, dom_ == nullptr);
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
    }

private:
    struct Frame {
        size_t items;
        size_t names;
    };

    bool fail(Failure f) {
        failure_ = f;
        return false;
    }

    // Memory for a node: the arena of the context, or a counted heap block.
    void* node(size_t n) {
        if (dom_)
            return arena_.alloc(n);
        budget_.charge(sizeof(HeapHeader) + n + Budget::kBlockOverhead);
        return heap_new(n);
    }
    // Memory for a member or element list or a name, owned by its node.
    void* list(size_t n) {
        if (dom_)
            return arena_.alloc(n);
        budget_.charge(n + Budget::kBlockOverhead);
        return dom_alloc(nullptr, n);
    }

    // Makes room for one more entry on a working stack, charging the larger
    // block while the old one still exists.
    template <class T>
    void grow(std::vector<T>& v) {
        if (v.size() < v.capacity())
            return;
        size_t old_cap = v.capacity();
        size_t new_cap = old_cap ? 2 * old_cap : 64;
        budget_.charge(new_cap * sizeof(T));
        v.reserve(new_cap);
        budget_.refund(old_cap * sizeof(T));
    }

    // Moves a collected item into its place in a list.
    void place(value* where, value& item) {
        Access::init_in(where, dom_);
        Access::steal(*where, item);
    }

    bool push(unsigned char kind, Access::Payload u, bool counted) {
        value v(dom_);
        Access::set(v, kind, u, counted);
        try {
            grow(items_);
            items_.push_back(std::move(v));
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
        return true;
    }

    bool atom(unsigned char kind, Access::Payload u) { return push(kind, u, false); }

    bool open() {
        if (frames_.size() >= static_cast<size_t>(max_depth_))
            return fail(kDepth);
        try {
            grow(frames_);
            frames_.push_back({items_.size(), names_.size()});
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
        return true;
    }

    struct soap* dom_;
    Budget budget_;
    Arena arena_;
    int max_depth_;
    Failure failure_ = kNone;
    std::vector<value> items_;
    std::vector<Str*> names_;
    std::vector<Frame> frames_;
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
    if (minus)
        is.Take();
    // The value is 0.D1D2...Dn x 10^(point + exponent), D1 != 0 (n == 0: zero).
    char digits[kMaxDigits + 1];
    int n = 0;
    bool rest = false;  // a non-zero digit past kMaxDigits
    int64_t point = 0;
    auto keep = [&](char c) {
        if (n < kMaxDigits)
            digits[n++] = c;
        else if (c != '0')
            rest = true;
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
        if (!is_digit(is.Peek()))
            return {rapidjson::kParseErrorNumberMissFraction, is.Tell()};
        while (is_digit(is.Peek())) {
            char c = is.Take();
            if (n == 0 && c == '0')
                --point;
            else
                keep(c);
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
        if (!is_digit(is.Peek()))
            return {rapidjson::kParseErrorNumberMissExponent, is.Tell()};
        while (is_digit(is.Peek())) {
            int d = is.Take() - '0';
            if (exponent < kExponentCap)
                exponent = exponent * 10 + d;
        }
        if (negative)
            exponent = -exponent;
    }

    bool ok;
    if (integer && n <= 19) {
        uint64_t u = 0;
        for (int i = 0; i < n; ++i)
            u = u * 10 + static_cast<unsigned>(digits[i] - '0');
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
        if (rest)
            *p++ = '1';
        *p++ = 'e';
        p = std::to_chars(p, text + sizeof text, scale - 1).ptr;
        std::from_chars_result r = std::from_chars(text, p, d);
        if (r.ec == std::errc::result_out_of_range) {
            if (scale > 0)
                return {rapidjson::kParseErrorNumberTooBig, start};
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
    if (e.code != kParseErrorNone)
        SetParseError(e.code, e.offset);
}
template <>
template <>
void Reader::ParseNumber<StreamInput::kFlags, StreamInput, Builder>(StreamInput& is,
                                                                    Builder& handler) {
    NumberError e = read_number(is, handler);
    if (e.code != kParseErrorNone)
        SetParseError(e.code, e.offset);
}
}  // namespace rapidjson

namespace {

// Parses one JSON text from in into target. With a SoapInput the input must
// hold nothing else (white space aside); a StreamInput stops after the value.
// transport: the context whose error a failed receive left, if any.
template <class Input>
int parse(Input& in, value& target, const Limits& lim, struct soap* transport) {
    Builder b(target.soap, lim.max_depth, lim.max_memory);
    rapidjson::Reader reader;
    rapidjson::ParseResult r;
    bool broken = false;
    try {
        r = reader.Parse<Input::kFlags>(in, b);
    } catch (const qir_detail::JsonInvariantBroken&) {
        broken = true;
    }
    note_usage(transport ? transport : target.soap, b.memory_peak());
    if (broken)
        return SOAP_SYNTAX_ERROR;
    if (in.too_large())
        return SOAP_EOM;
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
                if (in.eof() && r.Offset() >= in.Tell())
                    return transport && transport->error ? transport->error : SOAP_EOF;
                return SOAP_SYNTAX_ERROR;
        }
    }
    if (Input::kWhole && !in.eof())
        return SOAP_SYNTAX_ERROR;  // stopped at a NUL byte, not at the end
    b.take(target);
    return SOAP_OK;
}

// A UTF-8 byte order mark in front of the text is ignored, as gSOAP itself
// ignores one on plain (non-HTTP) input. False for a broken mark.
bool skip_bom(SoapInput& in) {
    static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    if (static_cast<unsigned char>(in.Peek()) != bom[0])
        return true;
    for (unsigned char b : bom) {
        if (static_cast<unsigned char>(in.Peek()) != b)
            return false;
        in.Take();
    }
    return true;
}

}  // namespace
// ---------------------------------------------------------------- API

int json_recv(struct soap* soap, value& v) {
    if (!soap)
        return SOAP_EOF;
    Limits lim = limits_of(soap);
    bool bounded = soap->length > 0 && (soap->imode & SOAP_IO) != SOAP_IO_CHUNK;
    if (bounded && soap->length > lim.max_bytes)
        return soap->error = SOAP_EOM;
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
        if (err == SOAP_OK && (in.cut_short() || watch.input_ended()))
            err = soap->error ? soap->error : SOAP_EOF;
        in.finish();
    }
    return soap->error = err;
}

int json_recv(struct soap* soap, value* v) {
    if (!v)
        return soap ? soap->error = SOAP_EOF : SOAP_EOF;
    return json_recv(soap, *v);
}

int json_read(struct soap* soap, value& v) {
    if (!soap)
        return SOAP_EOF;
    if (soap_begin_recv(soap) || json_recv(soap, v) || soap_end_recv(soap))
        return soap->error;
    return SOAP_OK;
}

int json_read(struct soap* soap, value* v) {
    if (!v)
        return soap ? soap->error = SOAP_EOF : SOAP_EOF;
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
        if (in.eof())
            is.setstate(std::ios::eofbit);
    }
    if (err)
        is.setstate(std::ios::failbit);
    if (v.soap)
        v.soap->error = err;
    return is;
}
