# Run by `cmake --install`: writes the applications-menu entry with the program's path under the
# prefix given at install time (`--prefix` overrides the configured one), then installs it into
# <prefix>/share/applications. Set by the install step before this script: CORVANTA_DESKTOP_TEMPLATE
# (the entry's template) and CORVANTA_DESKTOP_STAGING (where the written entry is kept).
get_filename_component(corvanta_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(CORVANTA_DESKTOP_EXEC "${corvanta_prefix}/bin/corvanta")
# A path with a blank or another reserved character is quoted, as the desktop-entry rules ask; the
# four characters that would need escaping inside the quotes are refused.
if(CORVANTA_DESKTOP_EXEC MATCHES "[\"`$\\]")
  message(FATAL_ERROR "The install prefix ${corvanta_prefix} holds a character the desktop entry cannot name")
elseif(CORVANTA_DESKTOP_EXEC MATCHES "[ \t'<>~|&;*?#()]")
  set(CORVANTA_DESKTOP_EXEC "\"${CORVANTA_DESKTOP_EXEC}\"")
endif()
configure_file("${CORVANTA_DESKTOP_TEMPLATE}" "${CORVANTA_DESKTOP_STAGING}/ch.quillfern.corvanta.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${CORVANTA_DESKTOP_STAGING}/ch.quillfern.corvanta.desktop")
