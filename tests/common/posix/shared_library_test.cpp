/*
 * Tests loading a shared library into a table of function pointers with a macro list, and the
 * error chains when a library or symbol cannot be found, using the system C library.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/shared_library.h"

namespace tarvio {
namespace {

// The X-macro lists the functions once. It fills Libc's members through TARVIO_LIBRARY_FUNCTION
// and is passed again to TARVIO_OPEN_LIBRARY.
#define TEST_LIBC_FUNCTIONS(X) X(strlen) X(getpid)
struct Libc {
    TEST_LIBC_FUNCTIONS(TARVIO_LIBRARY_FUNCTION)
};

TEST(SharedLibrary, ResolvesTheFunctionsOfATable) {
    Expected<Libc> libc = TARVIO_OPEN_LIBRARY(Libc, "libc.so.6", TEST_LIBC_FUNCTIONS);
    ASSERT_TRUE(libc) << libc.error().display();
    // "receipt" has seven characters; a correct result shows the pointer really is strlen.
    EXPECT_EQ(libc->strlen("receipt"), 7u);
    EXPECT_EQ(libc->getpid(), ::getpid());
}

TEST(SharedLibrary, FailuresNameTheLibraryOrTheFunction) {
    auto missing = open_library("libtarvio-nowhere.so.1");
    ASSERT_FALSE(missing);
    // The outermost context names the library, and the full display also carries the loader's own
    // message.
    EXPECT_EQ(missing.error().outermost(), "loading libtarvio-nowhere.so.1");
    EXPECT_NE(missing.error().display().find("cannot open shared object file"), std::string::npos)
        << missing.error().display();

    auto libc = open_library("libc.so.6");
    ASSERT_TRUE(libc);
    auto symbol = library_symbol(*libc, "tarvio_no_such_function");
    ASSERT_FALSE(symbol);
    // A library that loads but lacks the symbol fails with the symbol's name as the outermost
    // context.
    EXPECT_EQ(symbol.error().outermost(), "resolving tarvio_no_such_function");
}

}  // namespace
}  // namespace tarvio
