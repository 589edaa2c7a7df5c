/*
 * Loads a shared library by soname with dlopen and finds its symbols with dlsym; each failure
 * becomes an Error carrying dlerror's text, or the soname or symbol name when dlerror has none.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace tarvio {
namespace {

std::string last_dl_error(const char* what) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string(what);
}

}  // namespace

Expected<void*> open_library(const char* soname) {
    // RTLD_NOW resolves every symbol at load, so a library with missing symbols fails here and not
    // at a later call.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        return Error(last_dl_error(soname)).context(std::string("loading ") + soname);
    }
    return library;
}

Expected<void*> library_symbol(void* library, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        return Error(last_dl_error(name)).context(std::string("resolving ") + name);
    }
    return symbol;
}

}  // namespace tarvio
