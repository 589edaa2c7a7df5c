// Shared libraries the program opens itself, when it first needs them, instead of
// having the loader map them at start. Each stays loaded for the rest of the
// process (RTLD_NODELETE): its code may run in some thread until the very end.
//
//   #define FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct Foo { FOO_FUNCTIONS(TARVIO_LIBRARY_FUNCTION) };
//   Expected<Foo> load() {
//       void* library = TRY(open_library("libfoo.so.1"));
//       Foo foo;
//   #define RESOLVE(name) TARVIO_RESOLVE_INTO(foo, library, name)
//       FOO_FUNCTIONS(RESOLVE)
//   #undef RESOLVE
//       return foo;
//   }
//   ... foo.foo_open(...)
#pragma once

#include "common/error.h"

namespace tarvio {

// Fails with dlerror()'s text, e.g. "libfoo.so.1: cannot open shared object file: …".
Expected<void*> open_library(const char* soname);

// The address of a function of an opened library.
Expected<void*> library_symbol(void* library, const char* name);

}  // namespace tarvio

// A member for the function `name`, of the type its header declares.
#define TARVIO_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;

// Fills the member `name` of `table` from `library`, or returns the failure from
// the enclosing function (which returns an Expected).
#define TARVIO_RESOLVE_INTO(table, library, name) \
    (table).name =                                \
        reinterpret_cast<decltype(&::name)>(TRY(::tarvio::library_symbol(library, #name)));
