# Run by `cmake --install`: writes the applications-menu entry with the program's path under the
# prefix given at install time (`--prefix` overrides the configured one), then installs it into
# <prefix>/share/applications. Set by the install step before this script: CORVANTA_DESKTOP_TEMPLATE
# (the entry's template) and CORVANTA_DESKTOP_STAGING (where the written entry is kept).
get_filename_component(corvanta_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# TryExec is a plain file name that GLib looks up as it stands: never quoted, or GLib looks for a
# file whose name begins with a quote and drops the entry.
set(CORVANTA_DESKTOP_PROGRAM "${corvanta_prefix}/bin/corvanta")
# The class the program's windows carry (its program name), by which docks tie them to the entry.
set(CORVANTA_DESKTOP_WM_CLASS "corvanta")
# Exec is a command line: a path with a blank or another reserved character is quoted, and a
# percent sign doubled, as the desktop-entry rules ask; the four characters that would need
# escaping inside the quotes are refused, as are line breaks, which no entry value can hold.
if(CORVANTA_DESKTOP_PROGRAM MATCHES "[\"`$\\\n\r]")
  message(FATAL_ERROR "The install prefix ${corvanta_prefix} holds a character the desktop entry cannot name")
endif()
string(REPLACE "%" "%%" CORVANTA_DESKTOP_EXEC "${CORVANTA_DESKTOP_PROGRAM}")
if(CORVANTA_DESKTOP_EXEC MATCHES "[ \t'<>~|&;*?#()]")
  set(CORVANTA_DESKTOP_EXEC "\"${CORVANTA_DESKTOP_EXEC}\"")
endif()
configure_file("${CORVANTA_DESKTOP_TEMPLATE}" "${CORVANTA_DESKTOP_STAGING}/ch.quillfern.corvanta.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${CORVANTA_DESKTOP_STAGING}/ch.quillfern.corvanta.desktop")
