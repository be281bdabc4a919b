# Installation of everything but the targets themselves: the CMake package,
# the pkg-config file, the dynamic list and the module folders.
set(KIV_DYNLIST_DIR ${CMAKE_INSTALL_DATADIR}/kiv)
install(FILES ${KIV_DYNAMIC_LIST} DESTINATION ${KIV_DYNLIST_DIR})

install(EXPORT KivTargets NAMESPACE Kiv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiv)
configure_package_config_file(cmake/KivConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KivConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiv
  PATH_VARS KIV_DYNLIST_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KivConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KivConfig.cmake ${PROJECT_BINARY_DIR}/KivConfigVersion.cmake
        ${PROJECT_SOURCE_DIR}/cmake/KivModule.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiv)

# pkg-config: the shared library carries its own dependencies; a program
# linking the static one needs them, and the dynamic list for modules.
set(_kiv_dl "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND _kiv_dl " -l${lib}")
endforeach()
if(KIV_SHARED)
  set(KIV_PC_LIBS "")
  set(KIV_PC_LIBS_PRIVATE "-lm${_kiv_dl}")
else()
  set(KIV_PC_LIBS "-lm${_kiv_dl}")
  if(KIV_DLOPEN)
    string(APPEND KIV_PC_LIBS " -Wl,--dynamic-list=\${datadir}/kiv/kiv.dynlist")
  endif()
  set(KIV_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/kiv.pc.in ${PROJECT_BINARY_DIR}/kiv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The built-in package.path and package.cpath name folders under
# /usr/local; an install there creates them. Other prefixes have no use for
# them, and a build with its own paths makes its own folders.
if(KIV_PATH_DEFAULT STREQUAL "" AND KIV_CPATH_DEFAULT STREQUAL "")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/local/share/kiv/5.2\" \"\$ENV{DESTDIR}/usr/local/lib/kiv/5.2\")
    endif()")
endif()
