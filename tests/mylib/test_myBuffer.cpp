// Reading whole files into shared buffers, and the buffers' windows on them.
#include "mylib/myBuffer.h"

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

#include <string>

namespace {

using qir_test::TempDir;
using qir_test::writeFile;

TEST(ReadBinaryTest, ReadsAllBytesOrThrows) {
    TempDir dir;
    // The explicit length keeps the NUL and the two bytes after it; built from the bare literal,
    // the string would stop after three.
    const std::string bytes("a\r\n\0b\xff", 6);
    writeFile(dir.file("f.bin"), bytes);
    const mylib::myboost::myBufferPro buffer = mylib::read<mylib::binary>(dir.file("f.bin"));
    EXPECT_EQ(buffer.str(), bytes);
    const mylib::myboost::myBufferPro part = buffer.substr(1, 3);
    EXPECT_EQ(part.str(), std::string("\r\n\0", 3));
    EXPECT_EQ(part.data(), buffer.data() + 1);  // the part shares the bytes
    // The part holds three bytes, so from offset 2 one is left and the count of 100 is cut down to
    // it.
    EXPECT_EQ(part.substr(2, 100).str(), std::string("\0", 1));
    // An offset past the six bytes yields an empty window, not an exception.
    EXPECT_TRUE(buffer.substr(10).empty());

    try {
        mylib::read<mylib::binary>(dir.file("missing"));
        ADD_FAILURE() << "no exception";
    } catch (const mylib::Exception& e) {
        EXPECT_EQ(e.subject, dir.file("missing"));
        EXPECT_EQ(e.message, "CAN NOT OPEN FILE");
    }
}

}  // namespace
