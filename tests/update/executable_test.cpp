/*
 * Checks check_native_executable against three kinds of input: a real program of this machine, the
 * start of this test's own binary, and copies of /bin/true with one ELF header field overwritten.
 * Each case expects either acceptance or one exact error message.
 */
#include "update/executable.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "signing.h"

namespace tarvio::update {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// A real program of this machine with `size` bytes at `offset` set to `value`.
std::vector<std::uint8_t> patched(std::size_t offset, std::uint64_t value, std::size_t size) {
    auto program = bytes(test::read_file("/bin/true"));
    // size is the field's width: 1 for an e_ident byte, 2 for e_type, e_machine or e_phnum, and 8
    // for e_entry. The value's low bytes come first, so a 2-byte ET_EXEC writes only its low half.
    std::memcpy(program.data() + offset, &value, size);  // this machine is little-endian
    return program;
}

// Enough of this test's own executable for the check, without reading a large
// file whole.
std::vector<std::uint8_t> start_of_this_program() {
    std::vector<std::uint8_t> start(64 * 1024);
    std::ifstream in("/proc/self/exe", std::ios::binary);
    in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
    // gcount trims the buffer to the bytes actually read when the binary is shorter than 64 KiB.
    start.resize(static_cast<std::size_t>(in.gcount()));
    return start;
}

// In the cut-short cases, 40 bytes is less than the 64-byte Elf64_Ehdr. 100 bytes holds the whole
// header but not the program header table it points to. A fixed-address ET_EXEC program is
// accepted just as a position-independent one is.
TEST(NativeExecutable, OnlyAProgramForThisMachinePasses) {
    const auto program = bytes(test::read_file("/bin/true"));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"a position-independent program", program, nullptr},
        {"this very test (its header and program headers)", start_of_this_program(), nullptr},
        {"a fixed-address program", patched(offsetof(Elf64_Ehdr, e_type), ET_EXEC, 2), nullptr},
        {"empty", {}, "it is not an ELF file"},
        {"a shell script", bytes("#!/bin/sh\nexec true\n"), "it is not an ELF file"},
        {"32-bit", patched(EI_CLASS, ELFCLASS32, 1), "it is not a 64-bit program"},
        {"big-endian", patched(EI_DATA, ELFDATA2MSB, 1), "its byte order is not this machine's"},
        {"another system", patched(EI_OSABI, ELFOSABI_FREEBSD, 1),
         "it is not an ELF file for Linux"},
        {"another processor", patched(offsetof(Elf64_Ehdr, e_machine), EM_AARCH64, 2),
         "it is built for another processor"},
        {"an object file", patched(offsetof(Elf64_Ehdr, e_type), ET_REL, 2),
         "it is not an executable"},
        {"a core dump", patched(offsetof(Elf64_Ehdr, e_type), ET_CORE, 2),
         "it is not an executable"},
        {"no entry point", patched(offsetof(Elf64_Ehdr, e_entry), 0, 8), "it is not an executable"},
        {"the header cut short",
         {program.begin(), program.begin() + 40},
         "its ELF header is cut short"},
        {"the program headers cut short",
         {program.begin(), program.begin() + 100},
         "its program headers are missing or cut short"},
        {"no program headers", patched(offsetof(Elf64_Ehdr, e_phnum), 0, 2),
         "its program headers are missing or cut short"},
    };
    for (const auto& c : cases) {
        auto r = check_native_executable(c.file);
        // The error text is streamed only when the expectation fails, so error() is read only from
        // a failed result.
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().display();
            continue;
        }
        // ASSERT ends the test here, so the next line never calls error() on a result that
        // succeeded.
        ASSERT_FALSE(r) << c.name;
        // The whole display text is compared, the common prefix included.
        EXPECT_EQ(r.error().display(),
                  std::string("the package is not a program for this machine: ") + c.error)
            << c.name;
    }
}

}  // namespace
}  // namespace tarvio::update
