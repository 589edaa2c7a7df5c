# The per-user install (README: cmake --install build/release --prefix ~/.local):
# the program in bin/, its desktop entry, its icons in the hicolor theme, and
# nothing else.
include(GNUInstallDirs)

set(tarvio_program_name "tarvio-printer")

# tarvio_install_program(TARGET [COMPONENT NAME]): installs TARGET under the
# program's name with the entry and icons. A named component is left out of a
# plain install (tests install the end-to-end program that way).
function(tarvio_install_program target)
    cmake_parse_arguments(I "" "COMPONENT" "" ${ARGN})
    if(I_COMPONENT)
        set(component COMPONENT ${I_COMPONENT} EXCLUDE_FROM_ALL)
        set(staging ${CMAKE_CURRENT_BINARY_DIR}/install-${I_COMPONENT})
    else()
        set(component)
        set(staging ${CMAKE_CURRENT_BINARY_DIR}/install-default)
    endif()

    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR}
            RENAME ${tarvio_program_name} ${component})

    # Everything of the entry but Exec is known now; Exec names the prefix of the
    # install, known only when it runs.
    set(program_name ${tarvio_program_name})
    set(exec "@exec@")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/desktop-entry.in ${staging}/desktop-entry.in
                   @ONLY)
    install(CODE "set(tarvio_entry_template [[${staging}/desktop-entry.in]])
                  set(tarvio_entry_name [[${TARVIO_IDENTIFIER}.desktop]])
                  set(tarvio_program [[${CMAKE_INSTALL_BINDIR}/${tarvio_program_name}]])"
            ${component})
    install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake ${component})

    # The 256-pixel picture is the 128-pixel size at scale 2 (hicolor's 128x128@2).
    foreach(icon IN ITEMS 32x32 128x128 128x128@2x)
        string(REPLACE "@2x" "@2" size ${icon})
        install(FILES ${PROJECT_SOURCE_DIR}/icons/${icon}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
                RENAME ${TARVIO_IDENTIFIER}.png ${component})
    endforeach()
endfunction()
