/*
 * Feeds HTTP requests to a RequestScanner, whole or byte by byte, and checks when it stops asking
 * for more. The caller owns the growing buffer and passes all of it to scan() each time, while the
 * scanner keeps its state between calls, so one scanner serves one request. scan() may change the
 * buffer in place, which happens here only for an "Expect: 100-continue" header; takeContinue()
 * then tells the caller about it.
 */
#include "RequestScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input with its expected outcome; name appears in the failure message, as the raw bytes would
// be hard to read there.
struct Case {
    const char* name;
    std::string bytes;
    RequestScanner::Outcome outcome;
};

// Small enough for short cases to exceed it by one: a Content-Length of 101, a body of 101 bytes,
// or a chunk size of 65, which is hexadecimal for 101.
const unsigned long long kMaxBody = 100;

}  // namespace

// Whole byte strings: when the request is complete the way gSOAP reads it.
TEST(RequestScanner, OutcomeForEachFraming) {
    // Complete means that waiting for more input is pointless, not that the request is valid: a
    // length over the limit or an unreadable chunk size gives it as well. Chunk sizes are
    // hexadecimal, so "a" announces 10 bytes and the 4 that follow leave the scanner at NeedMore.
    const Case cases[] = {
        {"nothing yet", "", RequestScanner::NeedMore},
        {"request line only", "POST / HTTP/1.1\r\n", RequestScanner::NeedMore},
        {"header without its end", "POST / HTTP/1.1\r\nHost: x\r\n", RequestScanner::NeedMore},
        {"GET ends with its header", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestScanner::Complete},
        {"PUT body is never read", "PUT / HTTP/1.1\r\nContent-Length: 50\r\n\r\n",
         RequestScanner::Complete},
        {"lines ended by LF only", "GET / HTTP/1.1\nHost: x\n\n", RequestScanner::Complete},
        {"body short of its length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}",
         RequestScanner::NeedMore},
        {"body of its length", "POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\n{\"a\"}",
         RequestScanner::Complete},
        {"announced length over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
         RequestScanner::Complete},
        {"no length: up to the end of input", "POST / HTTP/1.1\r\nHost: x\r\n\r\n{}",
         RequestScanner::NeedMore},
        {"no length, over the limit", "POST / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(101, 'x'),
         RequestScanner::Complete},
        {"chunked, last chunk missing",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
         RequestScanner::NeedMore},
        {"chunked, inside a chunk",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n{\"a\"",
         RequestScanner::NeedMore},
        {"chunked, trailer block open",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX: y\r\n",
         RequestScanner::NeedMore},
        {"chunked, complete with trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n2;ext=1\r\n{}\r\n0\r\nX: y\r\n\r\n",
         RequestScanner::Complete},
        {"chunked wins over a length",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{}",
         RequestScanner::NeedMore},
        {"chunked over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n",
         RequestScanner::Complete},
        {"chunk size that is no number",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", RequestScanner::Complete},
        {"header block too large",
         "POST / HTTP/1.1\r\nX: " + std::string(RequestScanner::kMaxHeaderBytes, 'a'),
         RequestScanner::HeaderTooLarge},
    };
    for (const Case& c : cases) {
        // scan() takes a buffer it may modify, so it gets a copy, and the comparison below shows
        // that these requests are left as they were.
        std::string bytes = c.bytes;
        RequestScanner scanner(kMaxBody);
        EXPECT_EQ(scanner.scan(bytes), c.outcome) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
        EXPECT_FALSE(scanner.takeContinue()) << c.name;
    }
}

// Fed one byte at a time, the scanner reaches the same outcome exactly when
// the last byte of the request arrives.
TEST(RequestScanner, CompleteExactlyAtTheLastByte) {
    // Covers the three ways a request ends: by its length (7 bytes of body), by the last chunk
    // (chunks of 3 and 4 bytes, then 0 and an empty line), and by the header alone for a method
    // without a body.
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
        "DELETE /x HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        RequestScanner scanner(kMaxBody);
        std::string bytes;
        for (size_t i = 0; i < request.size(); ++i) {
            bytes += request[i];
            // Anything but NeedMore before the final byte would cut the request short, and
            // NeedMore at the final byte would leave the caller waiting.
            const RequestScanner::Outcome want =
                i + 1 == request.size() ? RequestScanner::Complete : RequestScanner::NeedMore;
            ASSERT_EQ(scanner.scan(bytes), want) << request << " at byte " << i;
        }
    }
}

// "Expect: 100-continue" is reported once and renamed, so that gSOAP does not
// answer it again; other Expect values stay.
TEST(RequestScanner, ExpectContinueIsTakenOver) {
    std::string bytes = "POST / HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
    RequestScanner scanner(kMaxBody);
    EXPECT_EQ(scanner.scan(bytes), RequestScanner::NeedMore);
    EXPECT_TRUE(scanner.takeContinue());
    // The first call cleared the flag, so the caller cannot send the interim answer twice.
    EXPECT_FALSE(scanner.takeContinue());
    // Only the first letter of the header name is replaced, so the buffer keeps its length and
    // every later position in it.
    EXPECT_EQ(bytes, "POST / HTTP/1.1\r\nXxpect: 100-Continue\r\nContent-Length: 2\r\n\r\n");
    bytes += "{}";
    EXPECT_EQ(scanner.scan(bytes), RequestScanner::Complete);
    EXPECT_FALSE(scanner.takeContinue());

    // A length of 0 makes the request complete at the end of its header, without a body to wait
    // for.
    std::string other = "POST / HTTP/1.1\r\nExpect: something\r\nContent-Length: 0\r\n\r\n";
    const std::string unchanged = other;
    RequestScanner second(kMaxBody);
    EXPECT_EQ(second.scan(other), RequestScanner::Complete);
    EXPECT_FALSE(second.takeContinue());
    EXPECT_EQ(other, unchanged);
}
