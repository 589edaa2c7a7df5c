/*
 * Checks that a package is an ELF program this very build could run: the same word size, byte
 * order and processor, and a Linux-compatible OS ABI, all fixed at compile time from the target
 * macros. check_native_executable reads the identification bytes first and copies the full header
 * only once the file is known to hold it. Last, it checks that a program header table lies within
 * the file.
 */
#include "update/executable.h"

#include <elf.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace tarvio::update {
namespace {

// This build's own ELF form: a package must match it to run here.
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kMachine = EM_RISCV;
#else
#error "the ELF machine type of this processor is not known here"
#endif

// The pointer size chooses the 32- or 64-bit header structs and the class byte to expect.
constexpr bool k64Bit = sizeof(void*) == 8;
using Header = std::conditional_t<k64Bit, Elf64_Ehdr, Elf32_Ehdr>;
using ProgramHeader = std::conditional_t<k64Bit, Elf64_Phdr, Elf32_Phdr>;
constexpr unsigned char kClass = k64Bit ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

}  // namespace

Expected<void> check_native_executable(std::span<const std::uint8_t> file) {
    const auto fail = [](const char* why) {
        return Error(why).context("the package is not a program for this machine");
    };
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        return fail("it is not an ELF file");
    }
    if (file[EI_CLASS] != kClass) {
        return fail(k64Bit ? "it is not a 64-bit program" : "it is not a 32-bit program");
    }
    if (file[EI_DATA] != kByteOrder) {
        return fail("its byte order is not this machine's");
    }
    if (file[EI_VERSION] != EV_CURRENT ||
        (file[EI_OSABI] != ELFOSABI_SYSV && file[EI_OSABI] != ELFOSABI_GNU)) {
        return fail("it is not an ELF file for Linux");
    }
    if (file.size() < sizeof(Header)) {
        return fail("its ELF header is cut short");
    }
    Header header;
    // Copied with memcpy, so the struct is read whatever the alignment of the span's data.
    std::memcpy(&header, file.data(), sizeof header);
    if (header.e_machine != kMachine) {
        return fail("it is built for another processor");
    }
    // A relocatable object, a core dump or a library without an entry point is not
    // something to start.
    if ((header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_entry == 0) {
        return fail("it is not an executable");
    }
    // The kernel loads the program from its program headers: they must be there.
    const auto table_end = static_cast<unsigned long long>(header.e_phoff) +
                           static_cast<unsigned long long>(header.e_phnum) * header.e_phentsize;
    // table_end is summed in unsigned long long, so a large count and entry size cannot wrap.
    // Example: 13 entries of 56 bytes at offset 64 end at 792, which must not exceed the file
    // size. The table may not start inside the ELF header.
    if (header.e_version != EV_CURRENT || header.e_phentsize != sizeof(ProgramHeader) ||
        header.e_phnum == 0 || header.e_phoff < sizeof(Header) || table_end > file.size()) {
        return fail("its program headers are missing or cut short");
    }
    return {};
}

}  // namespace tarvio::update
