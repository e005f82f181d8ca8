# Where the programs and their files go when installed, and the Debian
# package made of them:
#   cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANTORA_PACKAGE=ON
#   cmake --build build-package --target package   ->  cantora_<version>_amd64.deb
#
# The programs find each other beside themselves (/proc/self/exe), and the
# banner, the icon and the README travel inside the window as Qt resources,
# so all three programs go into one folder and need nothing else at run
# time. The files here are for the desktop (entry, icons, AppStream data)
# and for people (manuals, README, copyright, changelog).
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(CANTORA_SANITIZE)
  # A sanitized program needs the sanitizer's runtime and fails on any leak
  # at exit: never something to install.
  install(CODE [[message(FATAL_ERROR "This build has sanitizers (CANTORA_SANITIZE=ON); install or package a build without them, such as: cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCANTORA_PACKAGE=ON")]])
endif()

set(CANTORA_MAINTAINER "Quorvel Cantora maintainers <cantora@quorvel.com>"
  CACHE STRING "The package's Maintainer field: name <address>")

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/cantora)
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

set(manuals cantora-batch cantora-engine)
if(TARGET cantora)
  list(PREPEND manuals cantora)
endif()
set(compressed)
foreach(manual ${manuals})
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${manual}.1 ${staged_dir}/man/${manual}.1 @ONLY)
  cantora_gzip_file(${staged_dir}/man/${manual}.1 gz)
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND compressed ${gz})
endforeach()
cantora_gzip_file(${packaging_dir}/changelog changelog_gz)
list(APPEND compressed ${changelog_gz})
add_custom_target(cantora_compressed_files ALL DEPENDS ${compressed})

install(TARGETS cantora-engine cantora-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${packaging_dir}/copyright ${changelog_gz} DESTINATION ${doc_dir})

if(TARGET cantora)
  install(TARGETS cantora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${packaging_dir}/com.quorvel.Cantora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${packaging_dir}/com.quorvel.Cantora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/src/ui/resources/cantora-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME cantora.png)
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cantora)
set(CPACK_PACKAGE_VENDOR "Quorvel Software")
set(CPACK_PACKAGE_CONTACT "${CANTORA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "karaoke song converter for VCD and DVD")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${packaging_dir}/description.txt)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries' packages come from what the programs link
# (dpkg-shlibdeps). What no link shows:
#  - a CJK font, or the window's Chinese captions show as boxes;
#  - the Qt platform plugin for the session: X11's (xcb) ships with
#    libqt6gui6, which the link brings; Wayland's is its own package and
#    Qt falls back to X11 without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
