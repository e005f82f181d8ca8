# Where the programs and their files go when installed, and the Debian
# packages made of them:
#   cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANTORA_PACKAGE=ON
#   cmake --build build-package --target package
#     ->  cantora-cli_<version>_amd64.deb   cantora-batch, cantora-engine: Qt Core only,
#                                          for machines without a display
#         cantora_<version>_amd64.deb       the window and the desktop's files, the
#                                          user's manual; depends on cantora-cli
#
# The programs find each other beside themselves (/proc/self/exe), and the
# banner, the icon and the manual travel inside the window as Qt resources,
# so all three programs go into one folder and need nothing else at run
# time. The files here are for the desktop (entry, icons, AppStream data)
# and for people (manuals, README, copyright, changelog).
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(CANTORA_SANITIZE)
  # A sanitized program needs the sanitizer's runtime and fails on any leak
  # at exit: never something to install.
  install(CODE [[message(FATAL_ERROR "This build has sanitizers (CANTORA_SANITIZE=ON); install or package a build without them, such as: cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCANTORA_PACKAGE=ON")]]
    ALL_COMPONENTS)
endif()

set(CANTORA_MAINTAINER "Quorvel Cantora maintainers <cantora@quorvel.com>"
  CACHE STRING "The package's Maintainer field: name <address>")

set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
set(staged_dir ${CMAKE_BINARY_DIR}/packaging)

# Manuals carry the version in their title; Debian wants them, and the
# changelog, compressed without a name or time stamp so that the same
# sources give the same bytes.
function(cantora_gzip_file source target_var)
  get_filename_component(name ${source} NAME)
  set(gz ${staged_dir}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${staged_dir}/${name}
    COMMAND gzip -9nf ${staged_dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${target_var} ${gz} PARENT_SCOPE)
endfunction()

# Two packages: "cli" is cantora-cli (the batch and the engine), "window" is
# cantora (the desktop program, which runs the engine of cantora-cli).
set(package_components cli)
set(manuals_cli cantora-batch cantora-engine)
set(manuals_window)
if(TARGET cantora)
  list(APPEND package_components window)
  set(manuals_window cantora)
endif()
set(compressed)
foreach(component ${package_components})
  foreach(manual ${manuals_${component}})
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${manual}.1 ${staged_dir}/man/${manual}.1 @ONLY)
    cantora_gzip_file(${staged_dir}/man/${manual}.1 gz)
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    list(APPEND compressed ${gz})
  endforeach()
endforeach()
cantora_gzip_file(${packaging_dir}/changelog changelog_gz)
list(APPEND compressed ${changelog_gz})

# Each package has its own copyright and changelog (both packages come from
# the one source, so they share the changelog).
install(TARGETS cantora-engine cantora-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${packaging_dir}/copyright ${changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/cantora-cli COMPONENT cli)

if(TARGET cantora)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/cantora)
  # The user's manual as web pages, rendered by the same Qt Markdown reader
  # that shows it inside the window.
  add_executable(cantora-manual-html tools/manual_html/main.cpp)
  target_link_libraries(cantora-manual-html PRIVATE Qt6::Gui)
  set(manual_pages)
  foreach(language zh_CN en)
    set(page ${staged_dir}/manual.${language}.html)
    add_custom_command(OUTPUT ${page}
      # A sanitized build's tool must not fail the build on Qt's leaks at exit.
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
        $<TARGET_FILE:cantora-manual-html> ${language} ${CMAKE_SOURCE_DIR}/docs/manual.${language}.md ${page}
      DEPENDS cantora-manual-html ${CMAKE_SOURCE_DIR}/docs/manual.${language}.md
      COMMENT "Making the user's manual manual.${language}.html"
      VERBATIM)
    list(APPEND manual_pages ${page})
  endforeach()
  list(APPEND compressed ${manual_pages})
  # The README's part for users: its part for developers names files of the
  # source tree, which the package does not carry.
  set(user_readme ${staged_dir}/README.md)
  add_custom_command(OUTPUT ${user_readme}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/README.md -DTARGET=${user_readme}
      -P ${packaging_dir}/UserReadme.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${packaging_dir}/UserReadme.cmake
    COMMENT "Taking the README's part for users"
    VERBATIM)
  list(APPEND compressed ${user_readme})

  # doc-base lists the manual in the system's documentation browsers.
  install(FILES ${packaging_dir}/doc-base.en DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
    RENAME cantora-manual-en COMPONENT window)
  install(FILES ${packaging_dir}/doc-base.zh_CN DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
    RENAME cantora-manual-zh-cn COMPONENT window)
  install(TARGETS cantora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  install(FILES ${user_readme} ${manual_pages} ${packaging_dir}/copyright ${changelog_gz}
    DESTINATION ${doc_dir} COMPONENT window)
  install(FILES ${packaging_dir}/com.quorvel.Cantora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    COMPONENT window)
  install(FILES ${packaging_dir}/com.quorvel.Cantora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
    COMPONENT window)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/src/ui/resources/cantora-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME cantora.png
      COMPONENT window)
  endforeach()
endif()
add_custom_target(cantora_package_files ALL DEPENDS ${compressed})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cantora)
set(CPACK_PACKAGE_VENDOR "Quorvel Software")
set(CPACK_PACKAGE_CONTACT "${CANTORA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each description file: the summary on its first line, then the text.
set(CPACK_DEBIAN_CLI_PACKAGE_NAME cantora-cli)
file(READ ${packaging_dir}/description-cli.txt CPACK_DEBIAN_CLI_DESCRIPTION)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME cantora)
file(READ ${packaging_dir}/description.txt CPACK_DEBIAN_WINDOW_DESCRIPTION)
# The libraries' packages come from what the programs link
# (dpkg-shlibdeps): Qt Core alone for cantora-cli. What no link shows:
#  - the window's own engine, in cantora-cli of the same version;
#  - a CJK font, or the window's Chinese captions show as boxes;
#  - Qt's own texts in Chinese (its buttons, the file dialog);
#  - the Qt platform plugin for the session: X11's (xcb) ships with
#    libqt6gui6, which the link brings; Wayland's is its own package and
#    Qt falls back to X11 without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_WINDOW_DEPENDS cli)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei, qt6-translations-l10n")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "qt6-wayland")
# The engine loads the device library (capture and playback devices) when a
# run may use one; a song never does, so a conversion node can go without.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "libavdevice59")
include(CPack)
