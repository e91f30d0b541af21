# SPDX-License-Identifier: MIT
# What `cmake --install` adds besides the two programs (installed by their own
# folders): the desktop menu entry and its icon for the window, and the
# bundled example decay and IRF under share/velorin/examples.
if(VELORIN_GUI)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velorin.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velorin.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velorin/examples)
