// JSON reading: RapidJSON's SAX reader (iterative, validating UTF-8) fed
// straight from a gSOAP context's receive buffer, building values in place.
#include "value_impl.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <climits>
#include <cstdint>
#include <istream>
#include <vector>

using namespace qir_detail;

// ---------------------------------------------------------------- limits

namespace {

struct Limits {
    size_t max_bytes;
    int max_depth;
};

const char kLimitsPluginId[] = "QIR-JSON-LIMITS";

std::atomic<size_t> g_default_max_bytes{QIR_JSON_DEFAULT_MAX_BYTES};
std::atomic<int> g_default_max_depth{QIR_JSON_DEFAULT_MAX_DEPTH};

void limits_delete(struct soap*, struct soap_plugin* p) {
    delete static_cast<Limits*>(p->data);
}

int limits_copy(struct soap*, struct soap_plugin* dst, struct soap_plugin* src) {
    dst->data = new (std::nothrow) Limits(*static_cast<Limits*>(src->data));
    return dst->data ? SOAP_OK : SOAP_EOM;
}

int limits_create(struct soap*, struct soap_plugin* p, void* arg) {
    p->id = kLimitsPluginId;
    p->data = new (std::nothrow) Limits(*static_cast<Limits*>(arg));
    p->fcopy = limits_copy;
    p->fdelete = limits_delete;
    return p->data ? SOAP_OK : SOAP_EOM;
}

// The bounds in force for a context, with "no bound" made explicit.
Limits limits_of(struct soap* ctx) {
    Limits l{g_default_max_bytes.load(std::memory_order_relaxed),
             g_default_max_depth.load(std::memory_order_relaxed)};
    if (ctx) {
        if (void* d = soap_lookup_plugin(ctx, kLimitsPluginId))
            l = *static_cast<Limits*>(d);
    }
    if (l.max_bytes == 0)
        l.max_bytes = SIZE_MAX;
    if (l.max_depth <= 0)
        l.max_depth = INT_MAX;
    return l;
}

}  // namespace

int qir_json_set_limits(struct soap* ctx, size_t max_bytes, int max_depth) {
    if (!ctx)
        return SOAP_ERR;
    Limits l{max_bytes, max_depth};
    if (void* d = soap_lookup_plugin(ctx, kLimitsPluginId)) {
        *static_cast<Limits*>(d) = l;
        return SOAP_OK;
    }
    return soap_register_plugin_arg(ctx, limits_create, &l);
}

void qir_json_get_limits(struct soap* ctx, size_t* max_bytes, int* max_depth) {
    Limits l{g_default_max_bytes.load(), g_default_max_depth.load()};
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
    char ahead_ = 0;
};

// Reads from a standard stream buffer (sgetc/sbumpc are inline until the
// buffer needs refilling).
class StreamInput {
public:
    typedef char Ch;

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

// Bump allocation in large soap_malloc blocks: one parse makes many small
// nodes that all live exactly as long as the context's memory.
class Arena {
public:
    explicit Arena(struct soap* s) : s_(s) {}
    void* alloc(size_t n) {
        n = (n + 7) & ~static_cast<size_t>(7);
        if (n > left_) {
            if (n >= kBig)
                return dom_alloc(s_, n);
            size_t size = next_;
            if (next_ < kMaxChunk)
                next_ *= 2;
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
// object moves its items into a list of exactly the right size.
class Builder {
public:
    enum Failure { kNone, kDepth, kUtf, kMemory };

    Builder(struct soap* dom, int max_depth) : dom_(dom), arena_(dom), max_depth_(max_depth) {}
    ~Builder() {
        if (!dom_) {
            for (Str* n : names_)
                std::free(n);
        }
    }

    Failure failure() const { return failure_; }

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
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Int64(static_cast<int64_t>(u)); }
    bool Int64(int64_t i) {
        Access::Payload u;
        u.i = static_cast<_int>(i);
        return atom(K_INT, u);
    }
    bool Uint64(uint64_t n) {
        if (n <= static_cast<uint64_t>(INT64_MAX))
            return Int64(static_cast<int64_t>(n));
        return Double(static_cast<double>(n));
    }
    bool Double(double d) {
        Access::Payload u;
        u.d = d;
        return atom(K_DOUBLE, u);
    }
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
            void* p =
                dom_ ? arena_.alloc(sizeof(Str) + n + 1) : dom_alloc(nullptr, sizeof(Str) + n + 1);
            Str* str = new (p) Str;
            str->len = n;
            std::memcpy(str->chars(), s, n);
            str->chars()[n] = '\0';
            try {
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
    void* node(size_t n) { return dom_ ? arena_.alloc(n) : heap_new(n); }
    // Memory for a member or element list, owned by its node.
    void* list(size_t n) { return dom_ ? arena_.alloc(n) : dom_alloc(nullptr, n); }

    // Moves a collected item into its place in a list.
    void place(value* where, value& item) {
        Access::init_in(where, dom_);
        Access::steal(*where, item);
    }

    bool push(unsigned char kind, Access::Payload u, bool counted) {
        value v(dom_);
        Access::set(v, kind, u, counted);
        try {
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
            frames_.push_back({items_.size(), names_.size()});
        } catch (const std::bad_alloc&) {
            return fail(kMemory);
        }
        return true;
    }

    struct soap* dom_;
    Arena arena_;
    int max_depth_;
    Failure failure_ = kNone;
    std::vector<value> items_;
    std::vector<Str*> names_;
    std::vector<Frame> frames_;
};

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseFullPrecisionFlag;

// Parses one JSON text from in into target. With whole, the input must hold
// nothing else (white space aside); otherwise reading stops after the value.
// transport: the context whose error a failed receive left, if any.
template <class Input>
int parse(Input& in, value& target, int max_depth, bool whole, struct soap* transport) {
    Builder b(target.soap, max_depth);
    rapidjson::Reader reader;
    rapidjson::ParseResult r =
        whole ? reader.Parse<kParseFlags>(in, b)
              : reader.Parse<kParseFlags | rapidjson::kParseStopWhenDoneFlag>(in, b);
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
    if (whole && !in.eof())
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
    int err;
    {
        soap->error = SOAP_OK;
        SoapInput in(soap, lim.max_bytes);
        try {
            err = skip_bom(in) ? parse(in, v, lim.max_depth, true, soap) : SOAP_SYNTAX_ERROR;
        } catch (const std::bad_alloc&) {
            err = SOAP_EOM;
        }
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
            err = parse(in, v, lim.max_depth, false, nullptr);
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
