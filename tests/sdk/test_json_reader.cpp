// The JSON reader: what it builds, what it refuses and with which error,
// its bounds, and where it stops in an HTTP body.
#include "tests/sdk/sdk_test_util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

using sdktest::Ctx;

namespace {

// Input read and written again gives the same text.
TEST(JsonReader, RoundTripsCanonicalTexts) {
    // These texts are already in the writer's own form, which is why they can be compared byte for
    // byte: 1.5e-7 has to be given as 1.4999999999999999E-07, with 17 digits. Both members named
    // dup must survive in their order, and the two longest integers are the ends of the LONG64
    // range.
    const std::vector<std::string> texts = {
        "{\"a\":1,\"b\":[true,false,null],\"c\":\"x\\ty\"}",
        "[]",
        "{}",
        "[[],{},[[]],{\"\":{}}]",
        "\"text\"",
        "-5",
        "0.5",
        "9223372036854775807",
        "-9223372036854775808",
        "{\"dup\":1,\"dup\":2}",
        "\"nul\\u0000inside\"",
        "{\"k\\u0000ey\":\"v\"}",
        "\"\xe2\x82\xac / \\\"\\\\\"",
        "[1E+21,1.4999999999999999E-07,-0.5]",
    };
    for (const std::string& t : texts) {
        Ctx ctx;
        value v(ctx);
        ASSERT_EQ(sdktest::read_plain(ctx, v, t), SOAP_OK) << t;
        EXPECT_EQ(sdktest::write_json_text(v), t);
        // The second pass reads into a value without a context, so the same text is also built and
        // written from heap storage.
        value heap;
        ASSERT_EQ(sdktest::read_plain(ctx, heap, t), SOAP_OK) << t;
        EXPECT_EQ(sdktest::write_json_text(heap), t);
    }
}

TEST(JsonReader, TypesAndDecodedStrings) {
    Ctx ctx;
    value v(ctx);
    ASSERT_EQ(sdktest::read_plain(ctx, v,
                                  " {\"i\":1,\"d\":1.0,\"big\":9223372036854775808,\"neg\":-3,"
                                  "\"e\":\"\\u00e9\\ud83d\\ude00\\/\",\"t\":true}\r\n"),
              SOAP_OK);
    // A number without fraction or exponent is an integer if it fits LONG64. 1.0 is a double for
    // its fraction, and 9223372036854775808 for being one more than the largest LONG64.
    EXPECT_TRUE(v["i"].is_int());
    EXPECT_TRUE(v["d"].is_double());
    EXPECT_TRUE(v["big"].is_double());
    EXPECT_EQ(static_cast<LONG64>(v["neg"]), -3);
    // The escape 00e9 becomes the two bytes C3 A9. The pair d83d, de00 is joined to 0x10000 +
    // 0xF400 + 0x200 = U+1F600, which takes four bytes, and the escaped slash is a plain one.
    EXPECT_EQ(static_cast<std::string>(v["e"]), "\xc3\xa9\xf0\x9f\x98\x80/");
    EXPECT_TRUE(v["t"].is_true());
    EXPECT_EQ(v.soap, ctx.get());
}

// One refused input and the gSOAP error number that both the return value and the context must
// show.
struct ErrorCase {
    std::string text;
    int error;
};

TEST(JsonReader, RefusesWithGsoapErrorNumbers) {
    // Input that only lacks its end, such as nul for null, gives SOAP_EOF, and input that no
    // further byte could mend gives SOAP_SYNTAX_ERROR. Bytes that are not UTF-8 give
    // SOAP_UTF_ERROR. Of the lone surrogate escapes, the high one counts as syntax and the low one
    // as UTF. Texts holding a zero byte are built with an explicit length, since a plain literal
    // would end at that byte.
    const std::vector<ErrorCase> cases = {
        {"", SOAP_EOF},
        {"   ", SOAP_EOF},
        {"[1,", SOAP_EOF},
        {"{\"a\"", SOAP_EOF},
        {"\"open", SOAP_EOF},
        {"nul", SOAP_EOF},
        {"[1]x", SOAP_SYNTAX_ERROR},
        {"[1]]", SOAP_SYNTAX_ERROR},
        {"{} {}", SOAP_SYNTAX_ERROR},
        {"{\"a\":01}", SOAP_SYNTAX_ERROR},
        {"{\"a\":1,}", SOAP_SYNTAX_ERROR},
        {"[1,]", SOAP_SYNTAX_ERROR},
        {"'a'", SOAP_SYNTAX_ERROR},
        {"NaN", SOAP_SYNTAX_ERROR},
        {"[Infinity]", SOAP_SYNTAX_ERROR},
        {"[-Infinity]", SOAP_SYNTAX_ERROR},
        {"0x10", SOAP_SYNTAX_ERROR},
        {"1e400", SOAP_SYNTAX_ERROR},
        {"\"tab\there\"", SOAP_SYNTAX_ERROR},
        {"\"bad \\x escape\"", SOAP_SYNTAX_ERROR},
        {"\"\\ud800\"", SOAP_SYNTAX_ERROR},
        {std::string("[1]\0", 4), SOAP_SYNTAX_ERROR},
        {std::string("[\0]", 3), SOAP_SYNTAX_ERROR},
        {std::string("\"a\0b\"", 5), SOAP_SYNTAX_ERROR},
        {"\"\xff\"", SOAP_UTF_ERROR},
        {"\"\xc0\xaf\"", SOAP_UTF_ERROR},
        {"\"\xed\xa0\x80\"", SOAP_UTF_ERROR},
        {"\"\xf4\x90\x80\x80\"", SOAP_UTF_ERROR},
        {"\"\\udc00\"", SOAP_UTF_ERROR},
        {"{\"\xe9\":1}", SOAP_UTF_ERROR},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        Ctx ctx;
        value v(ctx);
        EXPECT_EQ(sdktest::read_plain(ctx, v, c.text), c.error);
        EXPECT_EQ(ctx.get()->error, c.error);
        // The heap value is read through the context that has just failed, and it must end with
        // the same number.
        value heap;
        EXPECT_EQ(sdktest::read_plain(ctx, heap, c.text), c.error);
    }
}

// Builds depth containers around the number 1: nested(2, false) is [[1]], and nested(2, true) is
// the same shape with a member k at each level. The number itself is no level, so nested(5, ...)
// still passes a depth bound of 5.
std::string nested(int depth, bool objects) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += objects ? "{\"k\":" : "[";
        close += objects ? "}" : "]";
    }
    return open + "1" + close;
}

TEST(JsonReader, DepthBound) {
    for (bool objects : {false, true}) {
        Ctx ctx;
        // The first limit counts bytes and the second levels. With 0 for the bytes, only the depth
        // can stop these reads.
        ASSERT_EQ(qir_json_set_limits(ctx, 0, 5), SOAP_OK);
        value v(ctx);
        EXPECT_EQ(sdktest::read_plain(ctx, v, nested(5, objects)), SOAP_OK);
        EXPECT_EQ(sdktest::read_plain(ctx, v, nested(6, objects)), SOAP_LEVEL);
    }
    Ctx ctx;  // the default bound is 1000
    value v(ctx);
    // Exactly 1000 levels pass and 1001 fail, so the bound is the last depth allowed, not the
    // first one refused.
    EXPECT_EQ(sdktest::read_plain(ctx, v, nested(1000, false), 4096), SOAP_OK);
    EXPECT_EQ(sdktest::read_plain(ctx, v, nested(1001, false), 4096), SOAP_LEVEL);
}

// A context with bounds of its own keeps the reader's working memory from one
// read to the next: whatever a read left there (a deep text, one that failed
// half-way in a key, an object or a string, a large one), the next read builds
// exactly its own text, in the context and on the heap alike.
TEST(JsonReader, ReadsOnOneContextShareNothingButMemory) {
    const std::string large = "[\"" + std::string(100000, 'x') + "\"," + nested(50, true) + "]";
    const std::vector<ErrorCase> reads = {
        {nested(60, true), SOAP_OK},
        {"{\"a\":[1,2,{\"b\":\"c\"}],\"d\":", SOAP_EOF},
        {"{\"k\":1}", SOAP_OK},
        {"[\"abc\",{\"ke\xff\":1}]", SOAP_UTF_ERROR},
        {"[\"s\"]", SOAP_OK},
        {"{\"a\":{\"b\":[1,2,3],\"c\":{\"d\":x}}}", SOAP_SYNTAX_ERROR},
        {nested(61, false), SOAP_LEVEL},
        {"[true,{}]", SOAP_OK},
        {large, SOAP_OK},
        {"{\"after\":\"large\"}", SOAP_OK},
    };
    Ctx ctx;
    ASSERT_EQ(qir_json_set_limits(ctx, 0, 60), SOAP_OK);
    for (bool heap : {false, true}) {
        for (const ErrorCase& r : reads) {
            value v(heap ? nullptr : ctx.get());
            ASSERT_EQ(sdktest::read_plain(ctx, v, r.text, 4096), r.error) << r.text.substr(0, 80);
            if (r.error == SOAP_OK) {
                EXPECT_EQ(sdktest::write_json_text(v), r.text) << r.text.substr(0, 80);
            }
        }
    }
}

// What the receive hook below read, once, while the context's own read ran
// (its fourth call: gSOAP's start of the read takes the first piece).
bool g_innerDone = false;
int g_recvCalls = 0;
std::string g_innerText;

size_t readInsideRecv(struct soap* s, char* buf, size_t len) {
    if (++g_recvCalls == 4) {
        g_innerDone = true;
        std::istringstream in("[1,{\"inner\":[\"x\",\"y\"]}]");
        value v(s);
        in >> v;
        g_innerText = in.fail() ? "failed" : sdktest::write_json_text(v);
    }
    return sdktest::wire_recv(s, buf, len);
}

// The receive hook of a context that is being read reads another text into a
// value of the same context: both come out whole, each with its own memory.
TEST(JsonReader, AReadInsideAReadOnTheSameContext) {
    g_innerDone = false;
    g_recvCalls = 0;
    Ctx ctx;
    ASSERT_EQ(qir_json_set_limits(ctx, 0, 0), SOAP_OK);
    ctx.get()->frecv = readInsideRecv;
    value outer(ctx);
    const std::string text = "{\"outer\":[\"a\",{\"b\":[1,2]},\"c\"],\"d\":{\"e\":null}}";
    ASSERT_EQ(sdktest::read_plain(ctx, outer, text, 5), SOAP_OK);
    EXPECT_TRUE(g_innerDone);
    EXPECT_EQ(g_innerText, "[1,{\"inner\":[\"x\",\"y\"]}]");
    EXPECT_EQ(sdktest::write_json_text(outer), text);
}

// A reader, writer or destructor that called itself once per level would need 300000 stack frames
// here. The value is dropped at the end of each round, so freeing the heap tree is put to the same
// test as building it.
TEST(JsonReader, UnboundedDepthNeverOverflowsTheStack) {
    const int depth = 300000;
    for (bool in_context : {false, true}) {
        Ctx ctx;
        // A depth limit of 0 switches the bound off; the default of 1000 would refuse this text.
        ASSERT_EQ(qir_json_set_limits(ctx, 0, 0), SOAP_OK);
        value v(in_context ? ctx.get() : nullptr);
        std::string text = nested(depth, false);
        ASSERT_EQ(sdktest::read_plain(ctx, v, text, 65536), SOAP_OK);
        EXPECT_EQ(sdktest::write_json_text(v), text);
    }
}

TEST(JsonReader, SizeBoundOnEveryFraming) {
    const std::string ten = "[1,2,3,44]";  // exactly 10 bytes
    ASSERT_EQ(ten.size(), 10u);
    // The piece sizes move the point where the bound is reached: inside a token, between tokens,
    // or with the whole text at hand. The answer must not depend on it.
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
        SCOPED_TRACE(piece);
        Ctx ctx;
        ASSERT_EQ(qir_json_set_limits(ctx, 10, 0), SOAP_OK);
        value v(ctx);
        EXPECT_EQ(sdktest::read_plain(ctx, v, ten, piece), SOAP_OK);
        // This text has 11 bytes, one more than allowed. The next one is the accepted text with a
        // space after it, so white space behind the value counts as well.
        EXPECT_EQ(sdktest::read_plain(ctx, v, "[1,2,3,445]", piece), SOAP_EOM);
        EXPECT_EQ(sdktest::read_plain(ctx, v, ten + " ", piece), SOAP_EOM);
        EXPECT_EQ(sdktest::read_plain(ctx, v, "[1,2,3,4,5,6,7]", piece), SOAP_EOM);

        Ctx http;
        ASSERT_EQ(qir_json_set_limits(http, 10, 0), SOAP_OK);
        value h(http);
        EXPECT_EQ(sdktest::receive_http(http, h, sdktest::http_post(ten), piece), SOAP_OK);
        EXPECT_EQ(sdktest::receive_http(http, h, sdktest::http_post(ten + " "), piece), SOAP_EOM);
        // Only body bytes count, not the chunk framing: ten bytes in chunks of three travel as 3,
        // 3, 3 and 1 with a size line each, and still pass. With two spaces added the body has 12
        // bytes and fails.
        EXPECT_EQ(sdktest::receive_http(http, h, sdktest::http_post_chunked(ten, 3), piece),
                  SOAP_OK);
        EXPECT_EQ(sdktest::receive_http(http, h, sdktest::http_post_chunked(ten + "  ", 3), piece),
                  SOAP_EOM);
    }
}

TEST(JsonReader, TooLargeContentLengthIsRefusedBeforeReadingTheBody) {
    Ctx ctx;
    ASSERT_EQ(qir_json_set_limits(ctx, 100, 0), SOAP_OK);
    // The body on the wire is a single bracket. A reader that began with it would run out of input
    // and report SOAP_EOF, so SOAP_EOM shows that the announced length was compared with the bound
    // of 100 first.
    ctx.wire.in = "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n[";
    // The HTTP header has to be parsed before json_recv, which takes the announced length from the
    // context.
    ASSERT_EQ(soap_begin_recv(ctx), SOAP_OK);
    value v(ctx);
    EXPECT_EQ(json_recv(ctx, v), SOAP_EOM);
    EXPECT_EQ(ctx.get()->error, SOAP_EOM);
}

TEST(JsonReader, StopsAtTheEndOfAContentLengthBody) {
    for (size_t piece : {size_t(1), size_t(7), size_t(65536)}) {
        Ctx ctx;
        value v(ctx);
        const std::string next = "POST /next HTTP/1.1\r\n\r\nmore";
        // The space and the line feed after the object belong to the body: 11 bytes of JSON and 2
        // of white space. They have to be consumed, or they would be left in front of the next
        // request.
        ASSERT_EQ(
            sdktest::receive_http(ctx, v, sdktest::http_post("{\"a\":[1,2]} \n", next), piece),
            SOAP_OK);
        EXPECT_EQ(sdktest::write_json_text(v), "{\"a\":[1,2]}");
        // What follows the body was not consumed: it is still in the buffer or unread.
        std::string rest(ctx.get()->buf + ctx.get()->bufidx, ctx.get()->buflen - ctx.get()->bufidx);
        // Buffered bytes come first and unread wire bytes after them, which restores the order of
        // arrival whatever the piece size was.
        rest += ctx.wire.in.substr(ctx.wire.pos);
        EXPECT_EQ(rest, next);
        EXPECT_EQ(ctx.wire.recv_calls_after_end, 0u);
    }
}

TEST(JsonReader, NeverWaitsForInputPastAnExactBody) {
    // A keep-alive client sends exactly the body and waits: reading any further
    // would block, which the wire records as a read after its end.
    Ctx ctx;
    value v(ctx);
    ASSERT_EQ(sdktest::receive_http(ctx, v, sdktest::http_post("[true]"), 3), SOAP_OK);
    EXPECT_EQ(ctx.wire.recv_calls_after_end, 0u);
    EXPECT_TRUE(v[0].is_true());
}

TEST(JsonReader, ChunkedBodies) {
    const std::string body =
        "{\"funcname\":\"echo\",\"params\":{\"list\":[1,2,3],\"s\":\"\xc3\xa9\"}}";
    // Chunks of one byte split each token and also the two-byte character in the last string. The
    // chunk size of 1000 holds the whole body at once.
    for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(1000)}) {
        Ctx ctx;
        value v(ctx);
        ASSERT_EQ(sdktest::receive_http(ctx, v, sdktest::http_post_chunked(body, chunk, "NEXT")),
                  SOAP_OK)
            << chunk;
        EXPECT_EQ(sdktest::write_json_text(v), body);
        std::string rest(ctx.get()->buf + ctx.get()->bufidx, ctx.get()->buflen - ctx.get()->bufidx);
        rest += ctx.wire.in.substr(ctx.wire.pos);
        // gSOAP leaves the line end of its chunk trailer; nothing else is read.
        EXPECT_TRUE(rest == "NEXT" || rest == "\r\nNEXT") << rest;
    }
    Ctx ctx;
    value v(ctx);
    // The chunks are [1 and ]x, so the value is complete in the middle of the second one. The
    // reader has to look at the rest of the body to find the stray x.
    EXPECT_EQ(sdktest::receive_http(ctx, v, sdktest::http_post_chunked("[1]x", 2)),
              SOAP_SYNTAX_ERROR);
}

TEST(JsonReader, ByteOrderMarkIsIgnored) {
    Ctx ctx;
    value v(ctx);
    // In pieces of one byte, the three bytes of the mark arrive in separate receives and must
    // still be recognised as one mark.
    EXPECT_EQ(sdktest::receive_http(ctx, v, sdktest::http_post("\xEF\xBB\xBF{\"a\":1}"), 1),
              SOAP_OK);
    EXPECT_EQ(static_cast<int>(v["a"]), 1);
    // Two of the three bytes are not a mark and not the start of a value either, hence a syntax
    // error. A complete mark with nothing behind it is empty input and gives SOAP_EOF.
    EXPECT_EQ(sdktest::receive_http(ctx, v, sdktest::http_post("\xEF\xBB{}")), SOAP_SYNTAX_ERROR);
    EXPECT_EQ(sdktest::receive_http(ctx, v, sdktest::http_post("\xEF\xBB\xBF")), SOAP_EOF);
}

// A body that stops before its framing says it ends is input that ended early,
// also when what came is a whole JSON text; with its end it is read.
TEST(JsonReader, TruncatedHttpBodyIsInputThatEndsEarly) {
    const std::string head = "POST / HTTP/1.1\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    // The value {"a":1} has 7 bytes. Where 8 or 50 are announced, or where the last chunk is
    // missing, only the framing tells that something is still to come.
    const std::vector<std::string> cut = {
        head + "Content-Length: 50\r\n\r\n{\"a\":",
        head + "Content-Length: 50\r\n\r\n{\"a\":1}",
        head + "Content-Length: 8\r\n\r\n{\"a\":1}",
        chunked + "7\r\n{\"a\":1}\r\n",  // no last chunk
        chunked + "7\r\n{\"a\":1}",
        chunked + "9\r\n{\"a\":1}",  // inside a chunk
    };
    for (size_t piece : {size_t(1), size_t(4096)}) {
        for (const std::string& request : cut) {
            SCOPED_TRACE(::testing::PrintToString(request) + " piece " + std::to_string(piece));
            for (bool in_context : {true, false}) {
                Ctx ctx;
                value v(in_context ? ctx.get() : nullptr);
                EXPECT_EQ(sdktest::receive_http(ctx, v, request, piece), SOAP_EOF);
            }
        }
        Ctx ctx;
        value v(ctx);
        // The same 7 bytes with matching framing are accepted, by length and by chunks. This shows
        // that the failures above come from the missing end and not from the text.
        EXPECT_EQ(sdktest::receive_http(ctx, v, head + "Content-Length: 7\r\n\r\n{\"a\":1}", piece),
                  SOAP_OK);
        EXPECT_EQ(sdktest::receive_http(ctx, v, chunked + "7\r\n{\"a\":1}\r\n0\r\n\r\n", piece),
                  SOAP_OK);
        EXPECT_EQ(static_cast<int>(v["a"]), 1);
        EXPECT_EQ(ctx.get()->frecv, &sdktest::wire_recv);  // the hook is the context's own again
    }
}

// The same over a real socket whose peer stays open: gSOAP's receive time-out
// ends the input, and the short body is still refused with SOAP_EOF.
TEST(JsonReader, ShortBodyOnAnOpenSocketEndsWithTheTimeout) {
    int fds[2];
    // Both ends live in this process. The peer end stays open until the test is over, so the
    // reader never sees an end of file and has only the time-out to stop it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The body has 19 of the 40 bytes announced, and they form a whole JSON value.
    const std::string request =
        "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"funcname\":\"echo\"}";
    ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    struct soap* s = soap_new1(SOAP_C_UTFSTRING);
    s->socket = fds[0];
    // A positive time-out counts in seconds, so this test takes about one second.
    s->recv_timeout = 1;
    value v(s);
    int rc = soap_begin_recv(s);
    if (rc == SOAP_OK)
        rc = json_recv(s, v);
    EXPECT_EQ(rc, SOAP_EOF);
    // Taking the descriptor out of the context leaves the closing to the two close calls below.
    s->socket = SOAP_INVALID_SOCKET;
    soap_destroy(s);
    soap_end(s);
    soap_free(s);
    close(fds[0]);
    close(fds[1]);
}

// The memory a read may take: past the bound the read fails with SOAP_EOM, in
// a context and on the heap, and the same context reads the next text.
TEST(JsonReader, MemoryBound) {
    // The text is small, 300001 bytes for 100000 empty arrays. It is the values built from it that
    // go past the bound of 1000000 bytes.
    std::string many = "[";
    for (int i = 0; i < 100000; ++i)
        many += i ? ",[]" : "[]";
    many += "]";
    // The opposite case to the many arrays: a single string that is larger than the whole bound.
    const std::string big_string = "[\"" + std::string(3000000, 'x') + "\"]";
    for (bool in_context : {true, false}) {
        SCOPED_TRACE(in_context);
        Ctx ctx;
        ASSERT_EQ(qir_json_set_max_memory(ctx, 1000000), SOAP_OK);
        value v(in_context ? ctx.get() : nullptr);
        EXPECT_EQ(sdktest::read_plain(ctx, v, many, 65536), SOAP_EOM);
        EXPECT_EQ(sdktest::read_plain(ctx, v, big_string, 65536), SOAP_EOM);
        Ctx http;
        ASSERT_EQ(qir_json_set_max_memory(http, 1000000), SOAP_OK);
        value h(in_context ? http.get() : nullptr);
        EXPECT_EQ(sdktest::receive_http(http, h, sdktest::http_post(many), 65536), SOAP_EOM);
        // The bound of 1000000 is still in force on this context, and the two failed reads must
        // not have used it up.
        EXPECT_EQ(sdktest::read_plain(ctx, v, "{\"a\":[1,2,3]}"), SOAP_OK);
        EXPECT_EQ(sdktest::write_json_text(v), "{\"a\":[1,2,3]}");
        // A bound of 0 is none; the default takes 100000 small arrays easily.
        ASSERT_EQ(qir_json_set_max_memory(ctx, 0), SOAP_OK);
        EXPECT_EQ(sdktest::read_plain(ctx, v, many, 65536), SOAP_OK);
        Ctx plain;
        value w(in_context ? plain.get() : nullptr);
        EXPECT_EQ(sdktest::read_plain(plain, w, many, 65536), SOAP_OK);
        EXPECT_EQ(w.size(), 100000);
    }
    // Without a context there is nowhere to keep a bound, and the call says so with SOAP_ERR.
    EXPECT_EQ(qir_json_set_max_memory(nullptr, 1), SOAP_ERR);
}

// After a large read and soap_end, qir_json_trim hands the freed memory back.
TEST(JsonReader, TrimAfterALargeRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
#endif
    // The text of 6000001 bytes is built before the first measurement and lives until the end, so
    // it weighs the same in each of the three figures.
    std::string many = "[";
    for (int i = 0; i < 2000000; ++i)
        many += i ? ",[]" : "[]";
    many += "]";
    // Returns the resident memory of the process in kB, from the VmRSS line of Linux's status
    // file, or -1 if there is no such line. The text before the number is six characters long, and
    // stol skips the blanks and stops at the unit.
    auto rss_kb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1L;
    };
    Ctx ctx;
    qir_json_trim(ctx);  // nothing read yet: nothing to do
    const long before = rss_kb();
    {
        value v(ctx);
        ASSERT_EQ(sdktest::read_plain(ctx, v, many, 65536), SOAP_OK);
        EXPECT_EQ(v.size(), 2000000);
    }
    const long during = rss_kb();
    // The order matters: soap_destroy and soap_end free what the context holds, and only memory
    // already freed can be handed back by the trim after them.
    soap_destroy(ctx);
    soap_end(ctx);
    qir_json_trim(ctx);
    const long after = rss_kb();
    // Both thresholds are in kB. The first makes sure that the read was large enough to be seen at
    // all, as otherwise the second would pass without any trimming.
    EXPECT_GT(during - before, 50000) << "the value should take some memory";
    EXPECT_LT(after - before, 16000) << before << " " << during << " " << after;
}

TEST(JsonReader, LimitsFollowSoapCopyAndDefaults) {
    Ctx listener;
    ASSERT_EQ(qir_json_set_limits(listener, 1234, 7), SOAP_OK);
    ASSERT_EQ(qir_json_set_max_memory(listener, 1000), SOAP_OK);
    // Setting the limits a second time must leave the memory bound of 1000 alone; the failing read
    // through the copy depends on it.
    ASSERT_EQ(qir_json_set_limits(listener, 4321, 8), SOAP_OK);  // updates in place
    struct soap* copy = soap_copy(listener);
    ASSERT_NE(copy, nullptr);
    size_t bytes = 0;
    int depth = 0;
    qir_json_get_limits(copy, &bytes, &depth);
    EXPECT_EQ(bytes, 4321u);
    EXPECT_EQ(depth, 8);
    {
        // The memory bound came along too (1000 bytes: not even the reader's
        // first working stack fits); the copy reads from the listener's wire
        // (soap_copy keeps the hooks).
        listener.wire = sdktest::Wire();
        listener.wire.in = "[[],[],[]]";
        soap_set_imode(copy, SOAP_ENC_PLAIN);
        value v(copy);
        // Ten bytes and two levels are well within 4321 and 8, so this SOAP_EOM can only come from
        // the memory bound.
        EXPECT_EQ(json_read(copy, v), SOAP_EOM);
    }
    // Tightening the copy's limits must not reach back into the listener it was made from.
    ASSERT_EQ(qir_json_set_limits(copy, 1, 1), SOAP_OK);
    qir_json_get_limits(listener, &bytes, &depth);
    EXPECT_EQ(bytes, 4321u);  // the copy has its own
    soap_destroy(copy);
    soap_end(copy);
    soap_free(copy);

    Ctx plain;
    qir_json_get_limits(plain, &bytes, &depth);
    EXPECT_EQ(bytes, QIR_JSON_DEFAULT_MAX_BYTES);
    EXPECT_EQ(depth, QIR_JSON_DEFAULT_MAX_DEPTH);
    // The new defaults apply to a context that already exists, as long as it has no limits of its
    // own. The text below has three levels and 7 bytes, so the depth of 2 stops it and not the 100
    // bytes.
    qir_json_set_default_limits(100, 2);
    value v(plain);
    EXPECT_EQ(sdktest::read_plain(plain, v, "[[[1]]]"), SOAP_LEVEL);
    // The defaults hold beyond this context, so they are put back before anything else reads with
    // them.
    qir_json_set_default_limits(QIR_JSON_DEFAULT_MAX_BYTES, QIR_JSON_DEFAULT_MAX_DEPTH);
    EXPECT_EQ(sdktest::read_plain(plain, v, "[[[1]]]"), SOAP_OK);
    EXPECT_EQ(qir_json_set_limits(nullptr, 1, 1), SOAP_ERR);
}

TEST(JsonReader, StreamOperatorReadsOneValue) {
    // Each extraction takes one value and leaves the rest for the next, with white space allowed
    // in between. The last number is ended by the end of the stream, which must not count as a
    // failure.
    std::istringstream in(" [1, 2] {\"a\" : \"b\"} 3");
    value a, b, c;
    in >> a >> b >> c;
    ASSERT_FALSE(in.fail());
    EXPECT_EQ(sdktest::write_json_text(a), "[1,2]");
    EXPECT_EQ(sdktest::write_json_text(b), "{\"a\":\"b\"}");
    EXPECT_EQ(static_cast<int>(c), 3);

    Ctx ctx;
    // A stream can only say that it failed. With a value that belongs to a context, the reason can
    // be read from the context's error.
    value bad(ctx);
    std::istringstream broken("[1,");
    broken >> bad;
    EXPECT_TRUE(broken.fail());
    EXPECT_EQ(ctx.get()->error, SOAP_EOF);
    std::istringstream utf("\"\xff\"");
    utf >> bad;
    EXPECT_TRUE(utf.fail());
    EXPECT_EQ(ctx.get()->error, SOAP_UTF_ERROR);
}

TEST(JsonReader, ReadsReplaceWhatTheValueHeld) {
    Ctx ctx;
    value v;
    v["old"] = "contents";
    // This copy shares the object with v. The read has to give v new contents and not empty the
    // shared ones, or keep would lose its member too.
    value keep = v;
    ASSERT_EQ(sdktest::read_plain(ctx, v, "[1]"), SOAP_OK);
    EXPECT_TRUE(v.is_array());
    EXPECT_EQ(static_cast<std::string>(keep["old"]), "contents");
    EXPECT_NE(sdktest::read_plain(ctx, v, "[1"), SOAP_OK);
}

}  // namespace
