// The process entry on Linux: the standard descriptors, WebKit's environment, and
// the context thread on pthreads.
#include "shell/entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/task.h"
#include "update/restart.h"

namespace tarvio::shell {
namespace {

struct ContextJob {
    Expected<context::AppContext> (*build)();
    std::optional<Expected<context::AppContext>> result;
};

// A launcher may start us with standard input, output or error closed
// (`tarvio-printer >&-`). The next file opened would then take that number: the
// log file as descriptor 1 would get every line twice. /dev/null fills each gap.
void fill_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open gives the lowest free number: this one, the lower ones being open by now.
        (void)::open("/dev/null", O_RDWR);
    }
}

void* run_context_job(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    set_thread_name(kContextThreadName);
    job->result.emplace(job->build());
    return nullptr;
}

}  // namespace

Expected<context::AppContext> build_context_on_thread(Expected<context::AppContext> (*build)()) {
    ContextJob job{build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, run_context_job, &job);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return Error(std::strerror(rc), rc).context(kContextThreadFailure);
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

int program_entry(int argc, char** argv) {
    fill_closed_standard_descriptors();
    // Then, before anything else: an update that started us waits for this word
    // before it lets go of the previous executable.
    update::report_update_started();
    set_thread_name(kMainThreadName);
    // WebKit opens an inspector server whenever one of these is set, and GTK its
    // inspector window for GTK_DEBUG=interactive (in our window and in WebKit's web
    // process, which inherits our environment), whatever the view's settings say:
    // drop them before GTK and WebKit start.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    ::unsetenv("GTK_DEBUG");
    // WebKit reads these once, as it starts. The DMA-BUF renderer sets up Mesa's
    // software rasteriser in our process before the web process launches: later to
    // the page and more memory, for nothing with hardware acceleration off.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // The monitor thread wakes every few seconds to read /proc/meminfo a byte per read().
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 1);
    // The page runs a few milliseconds of script; JavaScriptCore's JIT would keep
    // its compilers' code and a gigabyte of writable, executable memory in the web
    // process for it. The interpreter alone costs 2 MB less there.
    ::setenv("JSC_useJIT", "false", 1);
    const std::vector<std::string> args(argv, argv + argc);
    const int code = app_main(args);
    // Workers and the update check end with the process; nothing waits for them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tarvio::shell

// GnuTLS comes with libcurl (its LDAP and RTMP parts) and with libcups, and
// nothing here uses it: curl speaks TLS through OpenSSL, CUPS to the local server.
// Its constructor would still set up all of its crypto, some 750 KB of its code
// and tables touched for nothing. Each of those libraries calls
// gnutls_global_init() itself before it uses GnuTLS. The constructor asks this
// function, which the program exports (see CMakeLists.txt), whether to skip
// that set-up: whichever thread opens libcurl, no environment variable needed.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() {
    return 1;
}
