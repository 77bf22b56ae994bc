// The QIR plug-in SDK: the one header a plug-in includes.
//
// A plug-in is a shared library named lib<name>.dylib (on Linux also
// lib<name>.so) below the service's plugins/ directory that exports, with C
// linkage (undecorated name),
//
//     extern "C" int metaCall(value request, value* result);
//
// The service opens every plug-in with immediate binding (RTLD_NOW): a library
// with an unresolved symbol is not loaded. `qir-plugin check` tests a library
// against the points of this contract a program can test (exports, binding,
// the service's messages, odd requests, concurrent calls); `qir-plugin call`
// runs it without the service.
//
// Return codes. QIR_HANDLED (0): handled, the dispatch ends (a request's result
// is sent with status 200). QIR_FAILED (-7008): handled with failure, the
// dispatch ends and the client gets fault -7008. Anything else
// (QIR_NOT_HANDLED): not ours, the next plug-in in load order is asked; after
// the last one the client gets fault -7004. This holds for the service's own
// messages as well: a plug-in that answers 0 to "init" keeps every plug-in
// after it from seeing "init".
//
// Messages. `request` is always a JSON object with a member "funcname".
//   - Client requests: the object the client sent, unchanged (any members; by
//     convention "funcname", "taskid" and "params"). "funcname" may be of any
//     JSON type; reading it as char* or std::string gives its text form.
//     `result` points to an empty value the plug-in fills; it is written as
//     the answer's body when the plug-in returns QIR_HANDLED. ("stopQIR" and
//     "exitQIR" are the service's own and never reach a plug-in.)
//   - {"funcname":"init","params":{"stdoutmutex":<int64>,"stdout":<int64>}}:
//     once, after every plug-in is loaded and before the first request; the
//     address of the service's standard-output lock and of the C stream
//     `stdout`. `result` is null.
//   - {"funcname":"command","params":{"command":"<line>"}}: each operator
//     console line (after the service executed its own commands). `result`
//     is null.
//   - {"funcname":"deinit"}: once, before the libraries are closed. `result`
//     is null.
// Answer the three messages of the service with QIR_NOT_HANDLED unless the
// plug-ins after yours must not see them.
//
// Threads. Requests arrive on the service's worker threads, several at once,
// so metaCall runs concurrently with itself; console lines arrive on the
// console thread, at the same time as requests. "init" and "deinit" are sent
// alone: no request or console line is dispatched while they run. A plug-in
// protects its own state.
//
// The request. `request` is a shallow copy of the host's value: its contents
// are shared with the host and with every plug-in after yours, and valid only
// during the call. Read it through a const reference
// (const value& req = request;): the non-const operator[] adds a missing
// member (req["params"] on a request without "params" adds "params": null),
// and the plug-ins after yours see what was added.
//
// Standard output. Adopt the lock of "init" (params.stdoutmutex) with
// mylib::resetstdoutmutex and bracket console output with mylib::lockstdout /
// mylib::unlockstdout (declared in <qir/stdout_lock.h>, included here).
//
// Logging. qir_log(level, text) writes one line into the service's log (under
// qir-plugin: to standard error); safe from any thread, at any time.
//
// `value` is the JSON value type with the names and semantics of gSOAP's C++
// XML-RPC/JSON API. Memory:
//   - value(ctx) allocates whatever it comes to hold in the gSOAP context ctx;
//     soap_destroy/soap_end of ctx free it. Its destructor frees nothing.
//   - value() (no context) holds reference-counted heap nodes: strings,
//     objects, arrays, base64 and raw-data records are freed when the last
//     value referring to them is destroyed.
//   - Copies are shallow: objects, arrays and strings are shared, atomic values
//     (bool, numbers, date-times) are copied. Assigning to a value keeps that
//     value's own context; a member or element of a context's object/array that
//     is given reference-counted contents gets a copy of them in that context,
//     so context memory never keeps heap nodes alive.
//   - The bytes a _base64 or _rawdata points to are never copied or freed.
//   - Values are not thread-safe, except that copying and destroying values
//     that share reference-counted contents is safe from several threads.
//   - ULONG64 (unsigned 64-bit) stands for a date-time, as in gSOAP: assigning a
//     size_t (== ULONG64 on LP64 systems) makes a date-time; cast to LONG64 or
//     int first to store a number.
//   - A value that refers into a context (the request, for instance) must not
//     outlive that context's memory; soap_dup_value makes a copy that does not.
//
// The host's side of one request:
//   value request(connection);                  // in the connection's memory
//   soap_begin_recv(connection) || json_recv(connection, request) || soap_end_recv(connection)
//   value result;                                // or value result(connection)
//   metaCall(request, &result) ... json_send(connection, result)
// `result` may be made with or without the connection: with it, what the
// plug-in adds lives in the connection and goes with soap_destroy/soap_end;
// without it, the reference-counted contents go when `result` (and every copy
// a plug-in kept) is destroyed. Either way nothing outlives the answer.
// Set the reading bounds once on the listening context with
// qir_json_set_limits; soap_copy hands them to every connection.
#pragma once

#include <qir/stdout_lock.h>
#include <qir/version.h>
#include <stdsoap2.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <string>
#include <type_traits>

// ---------------------------------------------------------------------------
// Plug-in interface

// Return codes of metaCall.
constexpr int QIR_HANDLED = 0;      // handled: the dispatch ends
constexpr int QIR_FAILED = -7008;   // handled with failure: the dispatch ends
constexpr int QIR_NOT_HANDLED = 1;  // not mine: the next plug-in is asked

struct value;

// The entry every plug-in exports under the undecorated name "metaCall".
typedef int (*QIRMetaCall)(value request, value* result);

#if defined(__GNUC__)
#define QIR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define QIR_PLUGIN_EXPORT extern "C"
#endif

QIR_PLUGIN_EXPORT int metaCall(value request, value* result);

// The SDK version a plug-in was built with. Every library that includes this
// header exports, without a line of its author's, the array
// qir_plugin_sdk_version: {major, minor, patch} of the SDK it was compiled
// against. The service reads it when it loads the library, before any call:
// a plug-in of another major version is refused, one without the array
// (built before the SDK recorded it) is loaded with a warning. What a version
// promises is in the SDK's README. The definition is weak, one per
// translation unit, and the linker keeps one of them.
//
// QIR_SDK_NO_VERSION_RECORD leaves the array out (for the SDK's own library,
// which is no plug-in); QIR_SDK_RECORDED_MAJOR records another major number
// (for the tests of the check). Neither is for plug-ins.
#if defined(__GNUC__) && !defined(QIR_SDK_NO_VERSION_RECORD)
#ifndef QIR_SDK_RECORDED_MAJOR
#define QIR_SDK_RECORDED_MAJOR QIR_SDK_VERSION_MAJOR
#endif
extern "C" __attribute__((weak, visibility("default")))
const unsigned int qir_plugin_sdk_version[3] = {QIR_SDK_RECORDED_MAJOR, QIR_SDK_VERSION_MINOR,
                                                QIR_SDK_VERSION_PATCH};
#endif

// ---------------------------------------------------------------------------
// Logging

// Levels of qir_log; the service logs them at LLDebug, LLInfo, LLWarnings,
// LLError and LLCritical. A level below QIR_LOG_DEBUG counts as QIR_LOG_DEBUG,
// one above QIR_LOG_CRITICAL as QIR_LOG_CRITICAL.
constexpr int QIR_LOG_DEBUG = 0;
constexpr int QIR_LOG_INFO = 1;
constexpr int QIR_LOG_WARNING = 2;
constexpr int QIR_LOG_ERROR = 3;
constexpr int QIR_LOG_CRITICAL = 4;

// Writes text (UTF-8, copied before return; line breaks become spaces) as one
// log line of the host. Safe from any thread; a null text is ignored.
void qir_log(int level, const char* text);

// For hosts: where qir_log lines go. The sink is called on the thread that
// logs, with a clamped level and a text without line breaks; it must be safe
// from any thread. Without a sink (null), lines go to qir_log_to_stderr.
// Returns the sink installed before.
typedef void (*QIRLogSink)(int level, const char* text);
QIRLogSink qir_set_log_sink(QIRLogSink sink);
// Writes "[<level>] <text>" and a line end to standard error in one write.
void qir_log_to_stderr(int level, const char* text);

// ---------------------------------------------------------------------------
// Scalar type names of the gSOAP XML-RPC/JSON API

typedef char _boolean;
typedef double _double;
typedef int _i4;
typedef LONG64 _int;
typedef char* _string;
typedef char* _dateTime_DOTiso8601;

struct _struct;
struct _array;
struct _base64;
struct _rawdata;
struct _struct_iterator;
struct _struct_const_iterator;
struct _array_iterator;
struct _array_const_iterator;
struct value_iterator;
struct value_const_iterator;

namespace qir_detail {
struct Access;
struct Str;
struct Member;
// Integer types that have no overload of their own (they convert to _int).
template <class T>
using if_other_int =
    std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                         !std::is_same<T, int>::value && !std::is_same<T, LONG64>::value &&
                         !std::is_same<T, ULONG64>::value,
                     int>;
}  // namespace qir_detail

// ---------------------------------------------------------------------------
// value

struct value {
    typedef value_iterator iterator;
    typedef value_const_iterator const_iterator;

    value() noexcept;
    value(const value&) noexcept;
    value(value&&) noexcept;
    value(struct soap*) noexcept;
    value(struct soap*, bool);
    value(struct soap*, _i4);
    value(struct soap*, _int);
    value(struct soap*, _double);
    value(struct soap*, const char*);
    value(struct soap*, const std::string&);
    value(struct soap*, const wchar_t*);
    value(struct soap*, const std::wstring&);
    value(struct soap*, ULONG64);  // a date-time (time_t)
    value(struct soap*, const _array&);
    value(struct soap*, const _struct&);
    value(struct soap*, const _base64&);
    value(struct soap*, const _rawdata&);
    template <class T, qir_detail::if_other_int<T> = 0>
    value(struct soap* s, T n) : value(s, static_cast<_int>(n)) {}
    ~value();

    // Conversions. Numbers convert among each other (doubles are truncated and
    // clamped), booleans give 0/1, numeric strings their number, anything else
    // 0. bool is is_true(). The text forms: strings themselves, numbers in
    // decimal (doubles as gSOAP prints them, "%.17lG"), "true"/"false", base64
    // text, ISO 8601 date-times, raw bytes, "" for objects and arrays, "null"
    // for null. operator char* of a non-string lives in the value's context,
    // or, without one, in a per-thread buffer reused after 8 more conversions.
    operator bool() const;
    operator _i4() const;
    operator _int() const;
    operator _double() const;
    operator ULONG64() const;  // the time of a date-time or ISO 8601 string, else the number
    operator char*() const;
    operator std::string() const;
    operator wchar_t*() const;
    operator std::wstring() const;
    // Compound views. The non-const forms first turn the value into that type
    // (an empty object/array; base64/raw data of its text form) when needed;
    // the const forms give an empty one for any other type.
    operator _array&();
    operator const _array&() const;
    operator _struct&();
    operator const _struct&() const;
    operator _base64&();
    operator const _base64&() const;
    operator _rawdata&();
    operator const _rawdata&() const;

    // Member and element access. The non-const forms add what is missing: a
    // member name not present is appended (a non-object first becomes an empty
    // object); an index past the end of an array extends it with nulls (a
    // non-array, non-object first becomes an empty array). Negative indexes
    // count from the end. An index out of an object's range gives a detached
    // null. The const forms never change anything and give null when missing.
    value& operator[](int);
    value& operator[](const char*);
    value& operator[](const std::string&);
    value& operator[](const wchar_t*);
    value& operator[](const std::wstring&);
    const value& operator[](int) const;
    const value& operator[](const char*) const;
    const value& operator[](const std::string&) const;
    const value& operator[](const wchar_t*) const;
    const value& operator[](const std::wstring&) const;

    value& operator=(const value&);
    value& operator=(value&&);
    bool operator=(bool);
    _i4 operator=(_i4);
    _int operator=(_int);
    _double operator=(_double);
    ULONG64 operator=(ULONG64);  // a date-time (time_t)
    const char* operator=(const char*);
    char* operator=(char*);
    char* operator=(const std::string&);
    const char* operator=(const wchar_t*);
    char* operator=(wchar_t*);
    char* operator=(const std::wstring&);
    _array& operator=(const _array&);
    _struct& operator=(const _struct&);
    _base64& operator=(const _base64&);
    _rawdata& operator=(const _rawdata&);
    template <class T, qir_detail::if_other_int<T> = 0>
    _int operator=(T n) {
        return *this = static_cast<_int>(n);
    }

    // Arrays and objects. size(n) makes the value an array of n elements
    // (negative n removes -n elements from the end).
    void size(int);
    int size() const;            // elements of an array, members of an object, else 0
    bool empty() const;          // size() == 0
    int nth(int) const;          // the index (negative: from the end) when in bounds, else -1
    int nth(const char*) const;  // the index of the member, else -1
    int nth(const std::string&) const;
    int nth(const wchar_t*) const;
    bool has(int) const;
    bool has(const char*) const;
    bool has(const std::string&) const;
    bool has(const wchar_t*) const;

    bool is_null() const;
    bool is_bool() const;
    bool is_true() const;
    bool is_false() const;
    bool is_int() const;
    bool is_double() const;
    bool is_number() const;
    bool is_string() const;
    bool is_dateTime() const;
    bool is_array() const;
    bool is_struct() const;
    bool is_base64() const;
    bool is_rawdata() const;

    // Iteration over the members of an object or the elements of an array.
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    // The context whose memory this value allocates in; null: reference-counted heap.
    struct soap* soap;

private:
    friend struct qir_detail::Access;
    unsigned char m_kind;
    unsigned char m_flags;
    union Payload {
        bool b;
        _int i;
        _double d;
        ULONG64 t;
        qir_detail::Str* s;
        _struct* st;
        _array* ar;
        _base64* b64;
        _rawdata* raw;
        void* p;
    } m_u;
};

namespace qir_detail {
// A string with its length (JSON strings may hold NUL); the bytes follow it
// and end with a NUL.
struct Str {
    size_t len;
    char* chars() { return reinterpret_cast<char*>(this + 1); }
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};
// One member of an object.
struct Member {
    Str* name;
    ::value val;
};
}  // namespace qir_detail

// ---------------------------------------------------------------------------
// Iterators

struct _struct_iterator {
    typedef std::forward_iterator_tag iterator_category;
    typedef ::value value_type;
    typedef std::ptrdiff_t difference_type;
    typedef ::value* pointer;
    typedef ::value& reference;

    _struct_iterator() : m_base(nullptr), m_p(nullptr) {}
    _struct_iterator(qir_detail::Member* base, qir_detail::Member* p) : m_base(base), m_p(p) {}
    bool operator==(const _struct_iterator& o) const { return m_p == o.m_p; }
    bool operator!=(const _struct_iterator& o) const { return m_p != o.m_p; }
    int index() const { return static_cast<int>(m_p - m_base); }
    const char* name() const { return m_p->name->chars(); }
    ::value& operator*() const { return m_p->val; }
    ::value* operator->() const { return &m_p->val; }
    _struct_iterator& operator++() {
        ++m_p;
        return *this;
    }
    _struct_iterator operator++(int) {
        _struct_iterator old = *this;
        ++m_p;
        return old;
    }

private:
    friend struct _struct_const_iterator;
    qir_detail::Member* m_base;
    qir_detail::Member* m_p;
};

struct _struct_const_iterator {
    typedef std::forward_iterator_tag iterator_category;
    typedef ::value value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const ::value* pointer;
    typedef const ::value& reference;

    _struct_const_iterator() : m_base(nullptr), m_p(nullptr) {}
    _struct_const_iterator(const qir_detail::Member* base, const qir_detail::Member* p)
        : m_base(base), m_p(p) {}
    _struct_const_iterator(const _struct_iterator& i) : m_base(i.m_base), m_p(i.m_p) {}
    bool operator==(const _struct_const_iterator& o) const { return m_p == o.m_p; }
    bool operator!=(const _struct_const_iterator& o) const { return m_p != o.m_p; }
    int index() const { return static_cast<int>(m_p - m_base); }
    const char* name() const { return m_p->name->chars(); }
    const ::value& operator*() const { return m_p->val; }
    const ::value* operator->() const { return &m_p->val; }
    _struct_const_iterator& operator++() {
        ++m_p;
        return *this;
    }
    _struct_const_iterator operator++(int) {
        _struct_const_iterator old = *this;
        ++m_p;
        return old;
    }

private:
    const qir_detail::Member* m_base;
    const qir_detail::Member* m_p;
};

struct _array_iterator {
    typedef std::forward_iterator_tag iterator_category;
    typedef ::value value_type;
    typedef std::ptrdiff_t difference_type;
    typedef ::value* pointer;
    typedef ::value& reference;

    _array_iterator() : m_base(nullptr), m_p(nullptr) {}
    _array_iterator(::value* base, ::value* p) : m_base(base), m_p(p) {}
    bool operator==(const _array_iterator& o) const { return m_p == o.m_p; }
    bool operator!=(const _array_iterator& o) const { return m_p != o.m_p; }
    int index() const { return static_cast<int>(m_p - m_base); }
    ::value& operator*() const { return *m_p; }
    ::value* operator->() const { return m_p; }
    _array_iterator& operator++() {
        ++m_p;
        return *this;
    }
    _array_iterator operator++(int) {
        _array_iterator old = *this;
        ++m_p;
        return old;
    }

private:
    friend struct _array_const_iterator;
    ::value* m_base;
    ::value* m_p;
};

struct _array_const_iterator {
    typedef std::forward_iterator_tag iterator_category;
    typedef ::value value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const ::value* pointer;
    typedef const ::value& reference;

    _array_const_iterator() : m_base(nullptr), m_p(nullptr) {}
    _array_const_iterator(const ::value* base, const ::value* p) : m_base(base), m_p(p) {}
    _array_const_iterator(const _array_iterator& i) : m_base(i.m_base), m_p(i.m_p) {}
    bool operator==(const _array_const_iterator& o) const { return m_p == o.m_p; }
    bool operator!=(const _array_const_iterator& o) const { return m_p != o.m_p; }
    int index() const { return static_cast<int>(m_p - m_base); }
    const ::value& operator*() const { return *m_p; }
    const ::value* operator->() const { return m_p; }
    _array_const_iterator& operator++() {
        ++m_p;
        return *this;
    }
    _array_const_iterator operator++(int) {
        _array_const_iterator old = *this;
        ++m_p;
        return old;
    }

private:
    const ::value* m_base;
    const ::value* m_p;
};

// Iterates an object's members or an array's elements; name() is "" for arrays.
struct value_iterator {
    typedef std::forward_iterator_tag iterator_category;
    typedef ::value value_type;
    typedef std::ptrdiff_t difference_type;
    typedef ::value* pointer;
    typedef ::value& reference;

    value_iterator() : m_structIt(), m_arrayIt(), m_isStruct(false) {}
    explicit value_iterator(const _struct_iterator& i)
        : m_structIt(i), m_arrayIt(), m_isStruct(true) {}
    explicit value_iterator(const _array_iterator& i)
        : m_structIt(), m_arrayIt(i), m_isStruct(false) {}
    bool operator==(const value_iterator& o) const {
        return m_isStruct ? m_structIt == o.m_structIt : m_arrayIt == o.m_arrayIt;
    }
    bool operator!=(const value_iterator& o) const { return !(*this == o); }
    int index() const { return m_isStruct ? m_structIt.index() : m_arrayIt.index(); }
    const char* name() const { return m_isStruct ? m_structIt.name() : ""; }
    ::value& operator*() const { return m_isStruct ? *m_structIt : *m_arrayIt; }
    ::value* operator->() const { return &**this; }
    value_iterator& operator++() {
        if (m_isStruct) {
            ++m_structIt;
        } else {
            ++m_arrayIt;
        }
        return *this;
    }
    value_iterator operator++(int) {
        value_iterator old = *this;
        ++*this;
        return old;
    }

private:
    friend struct value_const_iterator;
    _struct_iterator m_structIt;
    _array_iterator m_arrayIt;
    bool m_isStruct;
};

struct value_const_iterator {
    typedef std::forward_iterator_tag iterator_category;
    typedef ::value value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const ::value* pointer;
    typedef const ::value& reference;

    value_const_iterator() : m_structIt(), m_arrayIt(), m_isStruct(false) {}
    explicit value_const_iterator(const _struct_const_iterator& i)
        : m_structIt(i), m_arrayIt(), m_isStruct(true) {}
    explicit value_const_iterator(const _array_const_iterator& i)
        : m_structIt(), m_arrayIt(i), m_isStruct(false) {}
    value_const_iterator(const value_iterator& i)
        : m_structIt(i.m_structIt), m_arrayIt(i.m_arrayIt), m_isStruct(i.m_isStruct) {}
    bool operator==(const value_const_iterator& o) const {
        return m_isStruct ? m_structIt == o.m_structIt : m_arrayIt == o.m_arrayIt;
    }
    bool operator!=(const value_const_iterator& o) const { return !(*this == o); }
    int index() const { return m_isStruct ? m_structIt.index() : m_arrayIt.index(); }
    const char* name() const { return m_isStruct ? m_structIt.name() : ""; }
    const ::value& operator*() const { return m_isStruct ? *m_structIt : *m_arrayIt; }
    const ::value* operator->() const { return &**this; }
    value_const_iterator& operator++() {
        if (m_isStruct) {
            ++m_structIt;
        } else {
            ++m_arrayIt;
        }
        return *this;
    }
    value_const_iterator operator++(int) {
        value_const_iterator old = *this;
        ++*this;
        return old;
    }

private:
    _struct_const_iterator m_structIt;
    _array_const_iterator m_arrayIt;
    bool m_isStruct;
};

// ---------------------------------------------------------------------------
// _struct: a JSON object (members in insertion order; duplicate names are kept,
// look-ups find the first).

struct _struct {
    typedef _struct_iterator iterator;
    typedef _struct_const_iterator const_iterator;

    _struct();
    _struct(const _struct&);  // copies the member list; the members' contents are shared
    _struct(struct soap*);
    _struct(struct soap*, int);  // reserves room for that many members
    ~_struct();
    _struct& operator=(const _struct&);

    bool empty() const { return m_size == 0; }
    int size() const { return m_size; }
    value& operator[](int) const;    // the n-th member's value (negative: from the end)
    value& operator[](const char*);  // adds the member when missing
    value& operator[](const std::string&);
    value& operator[](const wchar_t*);
    const value& operator[](const char*) const;  // null when missing
    const value& operator[](const std::string&) const;
    const value& operator[](const wchar_t*) const;
    iterator begin() const { return iterator(m_members, m_members); }
    iterator end() const { return iterator(m_members, m_members + m_size); }

    // The context that holds the member list; null: heap.
    struct soap* soap;

private:
    friend struct qir_detail::Access;
    qir_detail::Member* m_members;
    int m_size;
    int m_cap;
};

// ---------------------------------------------------------------------------
// _array: a JSON array.

struct _array {
    typedef _array_iterator iterator;
    typedef _array_const_iterator const_iterator;

    _array();
    _array(const _array&);  // copies the element list; the elements' contents are shared
    _array(struct soap*);
    _array(struct soap*, int);  // that many null elements
    ~_array();
    _array& operator=(const _array&);

    bool empty() const { return m_size == 0; }
    int size() const { return m_size; }
    void size(int);          // (re)sets the number of elements; negative: removes from the end
    value& operator[](int);  // extends the array when the index is past the end
    const value& operator[](int) const;  // null when out of bounds
    iterator begin() const { return iterator(m_elems, m_elems); }
    iterator end() const { return iterator(m_elems, m_elems + m_size); }

    // The context that holds the element list; null: heap.
    struct soap* soap;

private:
    friend struct qir_detail::Access;
    value* m_elems;
    int m_size;
    int m_cap;
};

// ---------------------------------------------------------------------------
// Binary data, written as its base64 text in a JSON string. The bytes are not
// owned: they must stay valid as long as a value refers to them.

struct _base64 {
    _base64() : __ptr(nullptr), __size(0) {}
    _base64(struct soap*) : __ptr(nullptr), __size(0) {}
    _base64(struct soap*, int n, const unsigned char* p)
        : __ptr(const_cast<unsigned char*>(p)), __size(n) {}
    int size() const { return __size; }
    unsigned char* ptr() { return __ptr; }
    const unsigned char* ptr() const { return __ptr; }
    void size(int n) { __size = n; }
    void ptr(unsigned char* p) { __ptr = p; }

    unsigned char* __ptr;
    int __size;
};

// Raw JSON text, written unchanged. The bytes are not owned.
struct _rawdata {
    _rawdata() : __ptr(nullptr), __size(0) {}
    _rawdata(struct soap*) : __ptr(nullptr), __size(0) {}
    _rawdata(struct soap*, int n, const char* p)
        : __ptr(reinterpret_cast<unsigned char*>(const_cast<char*>(p))), __size(n) {}
    _rawdata(struct soap*, const char* p);
    int size() const { return __size; }
    char* ptr() { return reinterpret_cast<char*>(__ptr); }
    const char* ptr() const { return reinterpret_cast<const char*>(__ptr); }
    void size(int n) { __size = n; }
    void ptr(char* p) { __ptr = reinterpret_cast<unsigned char*>(p); }

    unsigned char* __ptr;
    int __size;
};

// ---------------------------------------------------------------------------
// JSON reading and writing over a gSOAP context.
//
// json_recv parses one JSON text from the context's input (after
// soap_begin_recv; it stops where the HTTP body ends, by Content-Length or
// chunked framing, else at the end of input) into v, allocating in v's
// context (reference-counted heap when v has none). The whole body must be one
// JSON value with nothing but white space after it. Strings must be valid
// UTF-8. Returns SOAP_OK or an error number, also set in soap->error:
//   SOAP_EOF (-1)          the input ended before the JSON text was complete,
//                          or before the end its HTTP framing gives (all of
//                          Content-Length, or the last chunk), even when a whole
//                          JSON text came (or the transport's own error when it
//                          reported one)
//   SOAP_SYNTAX_ERROR (5)  not JSON: bad token, trailing content, bad escape,
//                          raw control character in a string, number out of range
//   SOAP_EOM (20)          the body is larger than the maximum byte count, or
//                          its value would take more than the maximum memory
//   SOAP_UTF_ERROR (48)    a string is not valid UTF-8 (also lone surrogates)
//   SOAP_LEVEL (50)        arrays/objects nested deeper than the maximum depth
// A number is an integer (_int) when it is written without fraction and
// exponent and fits in 64 bits (signed); any other number is the nearest
// double (correctly rounded; below the smallest subnormal it is zero).
// json_read = soap_begin_recv + json_recv + soap_end_recv.
//
// json_send writes v as compact JSON through soap_send_raw (so gSOAP counts
// it for Content-Length): no blanks; strings escape " \ \b \t \n \f \r, other
// bytes 0x00-0x1F as \u00xx, everything else unchanged, except that bytes
// which are not well-formed UTF-8 are replaced by U+FFFD (one per maximal
// ill-formed subsequence), so the text is always valid UTF-8; integers in decimal;
// doubles as "%.17lG" (or the context's double_format when changed), NaN and
// infinities as null; date-times as ISO 8601 strings; base64 data as its text
// in quotes; raw data unchanged (null when empty). json_write = soap_begin_send
// + json_send + soap_end_send.

int json_recv(struct soap*, value&);
int json_recv(struct soap*, value*);
int json_read(struct soap*, value&);
int json_read(struct soap*, value*);
int json_send(struct soap*, const value&);
int json_send(struct soap*, const value*);
int json_write(struct soap*, const value&);
int json_write(struct soap*, const value*);

// Writes v as compact JSON.
std::ostream& operator<<(std::ostream&, const value&);
// Reads one JSON value (the rest of the stream is left); sets failbit and, when
// v has a context, its error on failure.
std::istream& operator>>(std::istream&, value&);

// A new null value in ctx's memory (freed with it); without a context, a heap
// value the caller deletes.
value* new_value(struct soap* ctx);
// Deep copy of src into ctx (null: reference-counted heap), into *dst or, when
// dst is null, into a value made by new_value(ctx). Returns the copy. The bytes
// of base64 and raw data are still shared.
value* soap_dup_value(struct soap* ctx, value* dst, const value* src);

// Bounds for json_recv/json_read on a context. soap_copy passes them on to the
// copy (set them on the listening context once). max_bytes 0 or max_depth <= 0
// mean no bound. Contexts without their own bounds use the defaults below.
constexpr size_t QIR_JSON_DEFAULT_MAX_BYTES = 64u * 1024u * 1024u;
constexpr int QIR_JSON_DEFAULT_MAX_DEPTH = 1000;
int qir_json_set_limits(struct soap* ctx, size_t max_bytes, int max_depth);
void qir_json_get_limits(struct soap* ctx, size_t* max_bytes, int* max_depth);
void qir_json_set_default_limits(size_t max_bytes, int max_depth);

// The memory one json_recv/json_read may take for the value it builds (and its
// working stacks); past it the reading fails with SOAP_EOM. 0 means no bound.
// Follows soap_copy like the bounds above.
constexpr size_t QIR_JSON_DEFAULT_MAX_MEMORY = 256u * 1024u * 1024u;
int qir_json_set_max_memory(struct soap* ctx, size_t max_memory);
// Call after soap_destroy/soap_end of a context: when its last json_recv took
// much memory (16 MiB or more), gives the freed memory back to the system
// (malloc_trim), so that a large request does not leave the process large.
void qir_json_trim(struct soap* ctx);
