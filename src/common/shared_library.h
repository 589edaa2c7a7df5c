// Shared libraries the program opens itself, when it first needs them, instead of
// having the loader map them at start. Each stays loaded for the rest of the
// process (RTLD_NODELETE): its code may run in some thread until the very end.
//
//   #define FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct Foo { FOO_FUNCTIONS(TARVIO_LIBRARY_FUNCTION) };
//   Expected<Foo> foo = TARVIO_OPEN_LIBRARY(Foo, "libfoo.so.1", FOO_FUNCTIONS);
//   if (foo) foo->foo_open(...);
#pragma once

#include "common/error.h"

namespace tarvio {

// Fails with the system's text: dlerror()'s, e.g. "libfoo.so.1: cannot open shared
// object file: …", or the Windows error of LoadLibraryExW.
Expected<void*> open_library(const char* soname);

// The address of a function of an opened library.
Expected<void*> library_symbol(void* library, const char* name);

// The table of a library opened once (a function-local static), or why it could
// not be opened.
template <class Table>
Expected<const Table*> opened_table(const Expected<Table>& library) {
    if (!library) {
        return library.error();
    }
    return &*library;
}

}  // namespace tarvio

// A member for the function `name`, of the type its header declares.
#define TARVIO_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;

// Opens `soname` and fills each member of a `Table` named in `FUNCTIONS`: an
// Expected<Table>, the first failure if any.
#define TARVIO_OPEN_LIBRARY(Table, soname, FUNCTIONS)                \
    []() -> ::tarvio::Expected<Table> {                              \
        void* tarvio_library_ = TRY(::tarvio::open_library(soname)); \
        Table tarvio_table_;                                         \
        FUNCTIONS(TARVIO_RESOLVE_MEMBER_)                            \
        return tarvio_table_;                                        \
    }()

#define TARVIO_RESOLVE_MEMBER_(name)                          \
    tarvio_table_.name = reinterpret_cast<decltype(&::name)>( \
        TRY(::tarvio::library_symbol(tarvio_library_, #name)));
