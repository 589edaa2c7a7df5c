# Runs at install time (cmake --install): writes the desktop entry whose Exec names
# the installed program under the prefix given to this install, so that menus
# start that copy whether or not its bin folder is on PATH.
#
# Set by install(CODE) before this script: tarvio_entry_template (the entry with
# "@exec@" still open), tarvio_entry_name, tarvio_program (relative to the prefix).
set(program "${CMAKE_INSTALL_PREFIX}/${tarvio_program}")
# One Exec argument as the desktop-entry rules ask: in double quotes with ", `, $
# and \ escaped and % doubled; then \ escaped once more as a string value.
set(quoted "${program}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "\"${quoted}\"")
if(quoted MATCHES "[\n\r\t]")
    message(FATAL_ERROR "the install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()

file(READ "${tarvio_entry_template}" entry)
string(REPLACE "@exec@" "${quoted}" entry "${entry}")
get_filename_component(staging "${tarvio_entry_template}" DIRECTORY)
file(WRITE "${staging}/install/${tarvio_entry_name}" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${staging}/install/${tarvio_entry_name}")
