// wm-delete WINDOW: sends WINDOW (decimal or 0x hex) the WM_DELETE_WINDOW message
// that a window manager sends when the user presses the close button, on $DISPLAY.
// (xdotool's windowclose destroys the X window instead, which is not how users close.)
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "x11.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wm-delete WINDOW\n");
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    try {
        tarvio::test::XClient x(display ? display : "");
        x.send_delete_window(std::strtoul(argv[1], nullptr, 0));
        x.sync();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wm-delete: %s\n", e.what());
        return 1;
    }
    return 0;
}
