// Tarvio Printer: the desktop print agent.
#include "shell/entry.h"

int main(int argc, char** argv) {
    return tarvio::shell::program_entry(argc, argv);
}
