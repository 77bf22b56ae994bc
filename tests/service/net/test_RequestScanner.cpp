/*
 * Hands request bytes to a RequestScanner and checks what it decides: wait, take the request as
 * framed, or refuse it. Every scan gets the whole buffer received so far, not just the new piece,
 * and the same scanner has to stay with that buffer from one call to the next. The first tests
 * look at the outcome alone. Later ones share the table from framedCases and the helper feed,
 * which turns a run of scans into a Decision, so that different splits of the same bytes can be
 * compared. The last test gives the scanner a CallerCheck and follows when it is called.
 */
#include "service/net/RequestScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Holds only the outcome, so Complete here covers both a request ready to be read and one decided
// early because it will be refused, such as an announced length of 101. The refusal codes that
// tell these apart are checked through Framed.
struct Case {
    const char* name;
    std::string bytes;
    RequestScanner::Outcome outcome;
};

// The tables below are built around this limit: a Content-Length of 101 and a chunk size of 65
// (hexadecimal, so 101) are both one byte over it, while the 30 bytes of kBody fit. Changing it
// means changing those rows too.
const unsigned long long kMaxBody = 100;

}  // namespace

// Whole byte strings: when the request is complete the way gSOAP reads it.
TEST(RequestScanner, OutcomeForEachFraming) {
    // In the row where chunked wins, the bytes after the header are 3, CR, LF and two braces, five
    // in all. Content-Length: 3 would already be satisfied by them, but the chunk of size 3 has
    // only two of its bytes, so NeedMore proves that the length was ignored. The row inside a
    // chunk works alike: size a is 10, and four bytes are there.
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
        {"no length: a whole value ends the body", "POST / HTTP/1.1\r\nHost: x\r\n\r\n{}",
         RequestScanner::Complete},
        {"no length: an open value waits", "POST / HTTP/1.1\r\nHost: x\r\n\r\n{\"a\":[1,",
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
        // scan may rewrite the buffer in place, so it gets a copy and the row keeps the original
        // to compare with.
        std::string bytes = c.bytes;
        RequestScanner scanner(kMaxBody);
        EXPECT_EQ(scanner.scan(bytes), c.outcome) << c.name;
        // None of these rows has an Expect header, the one thing these tests see rewritten, so the
        // buffer has to come back as it was and no 100 Continue may be due.
        EXPECT_EQ(bytes, c.bytes) << c.name;
        EXPECT_FALSE(scanner.takeContinue()) << c.name;
    }
}

// Fed one byte at a time, the scanner reaches the same outcome exactly when
// the last byte of the request arrives.
TEST(RequestScanner, CompleteExactlyAtTheLastByte) {
    // The three ways a request can end: by a length of 7, by the empty line after the zero chunk,
    // and by the header block alone. The chunk border (3 bytes, then 4) falls inside a JSON
    // string, so the end cannot be found by looking at one chunk's content.
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
        "DELETE /x HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        // One scanner and one growing buffer serve the whole request; a fresh scanner for each
        // byte would not test that progress is carried over between scans.
        RequestScanner scanner(kMaxBody);
        std::string bytes;
        for (size_t i = 0; i < request.size(); ++i) {
            bytes += request[i];
            // Complete is wanted only with the last index, so a scanner that decides a byte early
            // fails just like one that decides late. For the 22 bytes of the DELETE request, that
            // is index 21.
            const RequestScanner::Outcome want =
                i + 1 == request.size() ? RequestScanner::Complete : RequestScanner::NeedMore;
            ASSERT_EQ(scanner.scan(bytes), want) << request << " at byte " << i;
        }
    }
}

// "Expect: 100-continue" is reported once and renamed, so that gSOAP does not
// answer it again; other Expect values stay.
TEST(RequestScanner, ExpectContinueIsTakenOver) {
    // The mixed case in the name and the value shows that both are matched without regard to case.
    std::string bytes = "POST / HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
    RequestScanner scanner(kMaxBody);
    // The header block is complete but its two body bytes are missing, which is the state in which
    // a client waits to be invited.
    EXPECT_EQ(scanner.scan(bytes), RequestScanner::NeedMore);
    EXPECT_TRUE(scanner.takeContinue());
    // Taking the invitation clears it, so a loop that asks after every scan sends it once.
    EXPECT_FALSE(scanner.takeContinue());
    // Only the first letter is replaced. The buffer keeps its length, so offsets the scanner has
    // already worked out still hold.
    EXPECT_EQ(bytes, "POST / HTTP/1.1\r\nXxpect: 100-Continue\r\nContent-Length: 2\r\n\r\n");
    // The body is added to the rewritten buffer, as a receiving loop would do; the renamed header
    // must not disturb the rest of the scan or raise a second invitation.
    bytes += "{}";
    EXPECT_EQ(scanner.scan(bytes), RequestScanner::Complete);
    EXPECT_FALSE(scanner.takeContinue());

    std::string other = "POST / HTTP/1.1\r\nExpect: something\r\nContent-Length: 0\r\n\r\n";
    const std::string unchanged = other;
    RequestScanner second(kMaxBody);
    EXPECT_EQ(second.scan(other), RequestScanner::Complete);
    EXPECT_FALSE(second.takeContinue());
    EXPECT_EQ(other, unchanged);
}

namespace {

// Its length is written out by hand elsewhere, as 30 in Content-Length headers and as 1e in chunk
// sizes. A change to this text has to be carried over to both.
const std::string kBody = R"({"funcname":"echo","taskid":1})";  // 30 bytes

struct Framed {
    const char* name;
    std::string bytes;
    RequestScanner::Outcome outcome;
    int refusal;   // 0: gSOAP reads the request
    // Also compared with NeedMore, where skipped line ends already count: for two bare LFs it is
    // 2. Refused rows carry 0 in both offsets, and these are not compared.
    size_t begin;  // with Complete and no refusal: the request's bytes
    size_t end;
};

// Everything the scanner decides, as the gathering loop acts on it.
struct Decision {
    RequestScanner::Outcome outcome;
    int refusal;
    size_t begin;
    size_t end;
    // The whole input as it stands after the last scan, including any header renamed in place, so
    // that comparing two decisions also compares the rewriting.
    std::string bytes;

    bool operator==(const Decision& o) const {
        return outcome == o.outcome && refusal == o.refusal && begin == o.begin && end == o.end &&
               bytes == o.bytes;
    }
};

// Lets gtest print a readable decision when a comparison fails. The bytes are compared but left
// out here, so two decisions that print alike differ in their bytes.
std::ostream& operator<<(std::ostream& os, const Decision& d) {
    return os << "outcome " << d.outcome << " refusal " << d.refusal << " [" << d.begin << ", "
              << d.end << ")";
}

// Feeds the bytes in pieces of the given sizes (the last one repeated); the
// first decision, which must not change as the remaining bytes follow.
Decision feed(const std::string& input, const std::vector<size_t>& pieces) {
    RequestScanner scanner(kMaxBody);
    std::string bytes;
    size_t at = 0;
    size_t i = 0;
    bool decided = false;
    Decision first{RequestScanner::NeedMore, 0, 0, 0, ""};
    while (at < input.size()) {
        // The index stops at the last entry, which then repeats: {71680, 1000} gives one large
        // piece and then thousands until the input runs out, the final piece being cut to what is
        // left. The list must not be empty, as its size minus one would wrap around, and its last
        // entry must not be 0, or the loop would never advance.
        const size_t n = std::min(pieces[std::min(i++, pieces.size() - 1)], input.size() - at);
        bytes.append(input, at, n);
        at += n;
        const RequestScanner::Outcome outcome = scanner.scan(bytes);
        // Scanning goes on after the decision on purpose: bytes of a following request arriving in
        // the same buffer must change neither the outcome nor the end.
        if (decided) {
            EXPECT_EQ(outcome, first.outcome) << "a verdict changed at byte " << at;
            EXPECT_EQ(scanner.end(), first.end) << "the end moved at byte " << at;
        } else if (outcome != RequestScanner::NeedMore) {
            decided = true;
            // The bytes stay empty for now. How much has arrived at this moment depends on the
            // split, so they are filled in after the loop, when every split has delivered the same
            // input.
            first = {outcome, scanner.refusalCode(), scanner.begin(), scanner.end(), ""};
        }
    }
    // An undecided request has no end to report, so the end stays 0, but the start is already
    // known once leading line ends are skipped.
    if (!decided) {
        first.begin = scanner.begin();
    }
    first.bytes = bytes;
    return first;
}

// Each header passed in must bring its own CRLF; the empty line closing the block is added here.
// With no headers given, the body has no announced length and its end must be found from its JSON
// value.
std::string post(const std::string& headers, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// The chunks are taken as raw text, sizes and line ends included, so that a row can pass malformed
// ones.
std::string chunked(const std::string& headers, const std::string& chunks) {
    return post("Transfer-Encoding: chunked\r\n" + headers, chunks);
}

// 1e is hexadecimal for the 30 bytes of kBody. It is built from kBody during static
// initialisation, which runs in order of definition within a file, so it has to stay below it.
const std::string kChunks = "1e\r\n" + kBody + "\r\n0\r\n\r\n";

// The reproducers of requests that gSOAP and the scanner framed differently,
// and requests either reader frames alike. Each is decided as soon as its
// bytes allow, and a decided request is never more than its own bytes.
std::vector<Framed> framedCases() {
    // Refused rows are also Complete, since nothing more needs to be read to answer them; the code
    // in the fourth field is what sets them apart.
    const int bad = RequestScanner::kBadRequest;
    const std::string plain = post("Content-Length: 30\r\n", kBody);
    // Offsets count from the start of the buffer, so three bytes of leading line ends move both
    // begin and end by 3. A number without a length needs a byte after it: "12" could still grow,
    // while "12 " ends after the 2. In the row with a NUL, the s suffix keeps the literal from
    // ending there; in the one with a control byte, the literal is split so that the 0 is not read
    // as part of the hexadecimal escape. The request line of kMaxRequestLine - 4 letters after the
    // 5 bytes "GET /" is one over the limit.
    return {
        // Well-formed requests: the bytes gSOAP reads.
        {"length", plain, RequestScanner::Complete, 0, 0, plain.size()},
        {"length, then a second request", plain + plain, RequestScanner::Complete, 0, 0,
         plain.size()},
        {"chunks", chunked("", kChunks), RequestScanner::Complete, 0, 0,
         chunked("", kChunks).size()},
        {"blank lines before the request line", "\r\n\n" + plain, RequestScanner::Complete, 0, 3,
         3 + plain.size()},
        {"GET with a body: gSOAP answers at its header",
         "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", RequestScanner::Complete, 0, 0, 38},
        {"OPTIONS * with chunks", "OPTIONS * HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         RequestScanner::Complete, 0, 0, 50},
        {"absolute target", "POST http://h/ HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}",
         RequestScanner::Complete, 0, 0, 48},
        {"no length: a whole value and one byte more", post("", kBody + "\n{}"),
         RequestScanner::Complete, 0, 0, post("", kBody).size()},
        {"no length: a number ends at the byte after it", post("", "12 "), RequestScanner::Complete,
         0, 0, post("", "12").size()},
        {"no length: malformed at its first wrong byte", post("", "{\"funcname\" x\"y\"}"),
         RequestScanner::Complete, 0, 0, post("", "{\"funcname\" x").size()},
        {"no length: a value with nothing after it ends there", post("", kBody),
         RequestScanner::Complete, 0, 0, post("", kBody).size()},
        {"no length: a number with nothing after it waits", post("", "12"),
         RequestScanner::NeedMore, 0, 0, 0},
        // Refused at once: gSOAP would frame these otherwise, or not at all.
        {"only line ends", "\n\n", RequestScanner::NeedMore, 0, 2, 0},
        {"bare JSON, no request line", kBody + "\r\n", RequestScanner::Complete, bad, 0, 0},
        {"number as target (POST 100)", "POST 100 / HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + plain,
         RequestScanner::Complete, bad, 0, 0},
        {"number as target (GET 200)", "GET 200 / HTTP/1.1\r\n\r\n", RequestScanner::Complete, bad,
         0, 0},
        {"status in the request line", "POST 404 / HTTP/1.1\r\nContent-Length: 1000000000\r\n",
         RequestScanner::Complete, bad, 0, 0},
        {"quoted length", post("Content-Length: \"30\"\r\n", kBody), RequestScanner::Complete, bad,
         0, 0},
        {"negative length", post("Content-Length: -1\r\n", kBody), RequestScanner::Complete, bad, 0,
         0},
        {"two lengths that differ", post("Content-Length: 30\r\nContent-Length: 31\r\n", kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"control byte in a value",
         post("Content-Length: 3\x01"
              "0\r\n",
              kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"NUL in a header line", post("Content-Length: 30\r\n\0X: y\r\n"s, kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"folded length", post("Content-Length:\r\n 30\r\n", kBody), RequestScanner::Complete, bad,
         0, 0},
        {"folded chunks", post("Transfer-Encoding:\r\n chunked\r\n", kChunks),
         RequestScanner::Complete, bad, 0, 0},
        {"space before the colon", post("Content-Length : 30\r\n", kBody), RequestScanner::Complete,
         bad, 0, 0},
        {"underscore for a dash (length)", post("Content_Length: 30\r\n", kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"underscore for a dash (chunks)", post("Transfer_Encoding: chunked\r\n", kChunks),
         RequestScanner::Complete, bad, 0, 0},
        {"quoted chunked", post("Transfer-Encoding: \"chunked\"\r\n", kChunks),
         RequestScanner::Complete, bad, 0, 0},
        {"another transfer coding", post("Transfer-Encoding: gzip, chunked\r\n", kChunks),
         RequestScanner::Complete, RequestScanner::kUnsupportedMediaType, 0, 0},
        {"a transfer coding alone", post("Transfer-Encoding: gzip\r\n", kBody),
         RequestScanner::Complete, RequestScanner::kUnsupportedMediaType, 0, 0},
        {"empty transfer coding", post("Transfer-Encoding: chunked,\r\n", kChunks),
         RequestScanner::Complete, bad, 0, 0},
        // Chunk extensions: a name, a token or quoted value, blanks around ';'
        // and '='; nothing else, so that gSOAP's reader sees the same chunks.
        {"chunk extensions",
         chunked("", "1e;a;b=c ; d = \"q \\\" ;\"\r\n" + kBody + "\r\n0;e\r\n\r\n"),
         RequestScanner::Complete, 0, 0,
         chunked("", "1e;a;b=c ; d = \"q \\\" ;\"\r\n" + kBody + "\r\n0;e\r\n\r\n").size()},
        {"chunk extension byte 0xFF", chunked("", "1e;\xff\r\n" + kBody), RequestScanner::Complete,
         bad, 0, 0},
        {"chunk extension byte 0xFE", chunked("", "1e;\xfe\r\n" + kBody), RequestScanner::Complete,
         bad, 0, 0},
        {"chunk extension byte 0x80 quoted", chunked("", "1e;a=\"\x80\"\r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk extension without a name", chunked("", "1e;=1\r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk extension without a value", chunked("", "1e;a=\r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk extension with a blank in its value", chunked("", "1e;a=b c\r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk extension with blanks after it", chunked("", "1e;a \r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk extension with an open quote", chunked("", "1e;a=\"b\r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk extension of separators", chunked("", "1e;a=(b)\r\n" + kBody),
         RequestScanner::Complete, bad, 0, 0},
        // Which of two would count is anybody's guess.
        {"two Origin headers", post("Origin: http://a.example\r\norigin: http://b.example\r\n", ""),
         RequestScanner::Complete, bad, 0, 0},
        {"two Authorization headers",
         post("Authorization: Bearer a\r\nAuthorization: Bearer b\r\n", ""),
         RequestScanner::Complete, bad, 0, 0},
        {"line end where a chunk size is due", chunked("", "\r\n" + kChunks),
         RequestScanner::Complete, bad, 0, 0},
        {"negative chunk size", chunked("", "-1e\r\n" + kBody), RequestScanner::Complete, bad, 0,
         0},
        {"chunk size line over its limit", chunked("", "1e;" + std::string(4100, 'e')),
         RequestScanner::Complete, bad, 0, 0},
        {"chunk over the body limit", chunked("", "65\r\n"), RequestScanner::Complete,
         RequestScanner::kBodyTooLarge, 0, 0},
        {"DIME content type",
         post("Content-Type: application/dime\r\nContent-Length: 30\r\n", kBody),
         RequestScanner::Complete, bad, 0, 0},
        {"HTTP/2.0", "POST / HTTP/2.0\r\n\r\n", RequestScanner::Complete, bad, 0, 0},
        {"request line too long", "GET /" + std::string(RequestScanner::kMaxRequestLine, 'a'),
         RequestScanner::Complete, RequestScanner::kUriTooLong, 0, 0},
        // A line one byte over the limit, ended by a bare LF: whole, the line
        // end is seen at once; byte by byte, the scan had gone further.
        {"request line one byte too long",
         "GET /" + std::string(RequestScanner::kMaxRequestLine - 4, 'a') + "\n\n",
         RequestScanner::Complete, RequestScanner::kUriTooLong, 0, 0},
    };
}

}  // namespace

// Every reproducer gets its verdict, and a request gSOAP reads is exactly its
// own bytes (what follows is never read).
TEST(RequestScanner, FramesOrRefusesEachReproducer) {
    for (const Framed& c : framedCases()) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes;
        RequestScanner scanner(kMaxBody);
        // Ends the test at the first wrong outcome, because the checks below choose what to
        // compare by the expected one.
        ASSERT_EQ(scanner.scan(bytes), c.outcome);
        EXPECT_EQ(scanner.refusalCode(), c.refusal) << scanner.refusalReason();
        // A reason must be given exactly when there is a refusal, so neither can be set without
        // the other.
        EXPECT_EQ(scanner.refusalReason().empty(), c.refusal == 0);
        // The offsets mark the bytes to hand on, and a refused request hands on none, so they are
        // compared only for an accepted one.
        if (c.outcome == RequestScanner::Complete && c.refusal == 0) {
            EXPECT_EQ(scanner.begin(), c.begin);
            EXPECT_EQ(scanner.end(), c.end);
        }
        if (c.outcome == RequestScanner::NeedMore) {
            EXPECT_EQ(scanner.begin(), c.begin);
        }
    }
}

// The verdict, the offsets and the bytes handed on do not depend on how the
// bytes were split, and a verdict stays while more bytes follow.
TEST(RequestScanner, DecisionDoesNotDependOnTheSplit) {
    std::vector<std::string> inputs;
    for (const Framed& c : framedCases()) {
        inputs.push_back(c.bytes);
    }
    // No row of the table has an Expect header, so this input brings in the renaming: the buffer
    // must end up the same even when the header's name arrives in several pieces.
    inputs.push_back(post("Expect: 100-continue\r\nContent-Length: 30\r\n", kBody));
    // A length of 5 next to 41 bytes of chunks, a conflict the table does not have. Nothing is
    // said here about the verdict, only that every split reaches the same one.
    inputs.push_back(chunked("Content-Length: 5\r\n", kChunks));
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 60));
        // One piece holding everything is the reference for the other splits.
        const Decision whole = feed(input, {input.size()});
        EXPECT_EQ(feed(input, {1}), whole) << "byte by byte";
        // Fixed and set anew for each input, so every run tries the same 20 lists of pieces and a
        // failing round can be repeated.
        unsigned seed = 7;
        for (int round = 0; round < 20; ++round) {
            std::vector<size_t> pieces;
            for (int i = 0; i < 64; ++i) {
                // Unsigned arithmetic wraps by definition, so the sequence is well defined. The
                // upper bits give sizes from 1 to 50, never the 0 that would stall feed. With a
                // 32-bit unsigned, the seed 7 becomes 3429651764, whose upper half 52332 leaves 32
                // modulo 50, so the first piece has 33 bytes.
                seed = seed * 1103515245u + 12345u;
                pieces.push_back(1 + (seed >> 16) % 50);
            }
            EXPECT_EQ(feed(input, pieces), whole) << "pieces, round " << round;
        }
    }
}

// The header block's limit holds whatever the split: 100 headers of 1 KB pass
// in one write and in 1,000-byte pieces; a block over the limit is refused
// either way, a byte under it is not.
TEST(RequestScanner, HeaderLimitIndependentOfTheSplit) {
    std::string headers;
    for (int i = 0; i < 100; ++i) {
        // Many moderate lines rather than a single huge one, so that it is the size of the block,
        // about 101,000 bytes, that is tested.
        headers += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    }
    const std::string big = post(headers + "Content-Length: 30\r\n", kBody);
    const Decision whole = feed(big, {big.size()});
    EXPECT_EQ(whole.outcome, RequestScanner::Complete);
    EXPECT_EQ(whole.refusal, 0);
    EXPECT_EQ(whole.end, big.size());
    EXPECT_EQ(feed(big, {1000}), whole);
    // The first piece of 71,680 bytes ends inside the header block, so a large unfinished block is
    // scanned at once and then continued in small steps.
    EXPECT_EQ(feed(big, {70 * 1024, 1000}), whole);

    std::string over = "POST / HTTP/1.1\r\n";
    // Adds lines of 7,009 bytes until the limit is reached. The empty line after the loop adds two
    // more bytes, so the block is over the limit even if a line should end exactly on it.
    while (over.size() < RequestScanner::kMaxHeaderBytes) {
        over += "X-Pad: " + std::string(7000, 'p') + "\r\n";
    }
    over += "\r\n";
    const Decision refused = feed(over, {over.size()});
    EXPECT_EQ(refused.outcome, RequestScanner::HeaderTooLarge);
    EXPECT_EQ(refused.refusal, RequestScanner::kHeaderTooLarge);
    // In small pieces the limit is passed before the empty line has arrived, in one write the
    // complete block is there at once; both must give the same refusal.
    EXPECT_EQ(feed(over, {1000}), refused);
    EXPECT_EQ(feed(over, {65536}), refused);
}

namespace {

// Refuses every caller but one with the token "Bearer ok", and counts its calls.
class TokenCheck : public CallerCheck {
public:
    // Mutable because check is const, yet has to record its calls for the test. Only the latest
    // caller is kept.
    mutable int calls = 0;
    mutable CallerHeaders seen;
    Verdict check(const CallerHeaders& caller) const override {
        ++calls;
        seen = caller;
        Verdict v;
        // A missing header is refused like a wrong token. For the accepted caller the verdict is
        // returned as constructed, which the test expects to read as 0.
        if (caller.authorization != "Bearer ok") {
            v.code = -7011;
            v.why = "without the access token";
        }
        return v;
    }
};

}  // namespace

// The sender is judged once, as soon as the header block is complete and
// before any of the body: a refused caller's request is decided then, and
// only a caller who passed, announcing a body within the limit, is invited
// to send it with 100 Continue.
TEST(RequestScanner, JudgesTheCallerAtTheEndOfTheHeaderBlock) {
    const struct {
        const char* name;
        std::string headers;
        // Expected both as the caller's verdict and as the scanner's refusal code: the check's own
        // number must come through unchanged.
        int refusal;
        bool invited;
    } cases[] = {
        {"refused, body announced", "Content-Length: 50000000\r\nExpect: 100-continue\r\n", -7011,
         false},
        {"refused, chunks", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", -7011, false},
        {"passed", "Authorization: Bearer ok\r\nContent-Length: 30\r\nExpect: 100-continue\r\n", 0,
         true},
        {"passed, body over the limit",
         "Authorization: Bearer ok\r\nContent-Length: 101\r\nExpect: 100-continue\r\n", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the scanner, which gets only its address and calls it from within scan,
        // so that it outlives the scanner.
        TokenCheck check;
        RequestScanner scanner(kMaxBody, &check);
        std::string bytes =
            "POST / HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n" + c.headers;
        // Every header line is complete here and only the empty line is missing, the last moment
        // at which the caller must not yet be judged.
        EXPECT_EQ(scanner.scan(bytes), RequestScanner::NeedMore);
        EXPECT_EQ(check.calls, 0) << "judged before the header block was complete";
        EXPECT_FALSE(scanner.takeContinue()) << "invited before the caller was judged";
        bytes += "\r\n";
        const RequestScanner::Outcome outcome = scanner.scan(bytes);
        EXPECT_EQ(check.calls, 1);
        EXPECT_EQ(check.seen.origin, "http://a.example");
        EXPECT_TRUE(scanner.caller().judged);
        EXPECT_EQ(scanner.caller().verdict, c.refusal);
        EXPECT_EQ(scanner.refusalCode(), c.refusal);
        // Only the invited request still waits, for its 30 body bytes. The refused ones are
        // decided by their verdict, and the one announcing 101 bytes by its length: its refusal is
        // 0, but it is not invited, so the right side is true as well.
        EXPECT_EQ(outcome != RequestScanner::NeedMore, c.refusal != 0 || !c.invited);
        EXPECT_EQ(scanner.takeContinue(), c.invited);
        bytes += kBody;
        // The outcome does not matter here; the scan is made only to see whether body bytes cause
        // another call of the check.
        scanner.scan(bytes);
        EXPECT_EQ(check.calls, 1) << "judged twice";
    }
    // A preflight is recognised as such for the check; a request refused by
    // its framing before its header block ended is never judged.
    TokenCheck check;
    // This scanner and the next share one check, whose count therefore runs on across both.
    RequestScanner preflight(kMaxBody, &check);
    std::string bytes =
        "OPTIONS / HTTP/1.1\r\nOrigin: http://a.example\r\nAccess-Control-Request-Method: "
        "POST\r\n\r\n";
    preflight.scan(bytes);
    EXPECT_TRUE(check.seen.preflight);
    RequestScanner twice(kMaxBody, &check);
    bytes = "POST / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n";
    EXPECT_EQ(twice.scan(bytes), RequestScanner::Complete);
    // The check would have refused this caller too, with -7011, as there is no token; the framing
    // code shows that the repeated Origin was decided first.
    EXPECT_EQ(twice.refusalCode(), RequestScanner::kBadRequest);
    EXPECT_FALSE(twice.caller().judged);
    // The one call is the preflight's; the second scanner added none.
    EXPECT_EQ(check.calls, 1);
}
