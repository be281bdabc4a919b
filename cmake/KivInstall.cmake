# Installation for native modules: the dynamic list, the module helper, the
# module folders, and the link flags kiv.pc gives for the form of libkiv.
set(KIV_DYNLIST_DIR ${CMAKE_INSTALL_DATADIR}/kiv)
install(FILES ${KIV_DYNAMIC_LIST} DESTINATION ${KIV_DYNLIST_DIR})

install(TARGETS kiv_flags kiv_headers EXPORT KivTargets)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/KivModule.cmake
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

# The built-in package.path and package.cpath name folders under
# /usr/local; an install there creates them. Other prefixes have no use for
# them, and a build with its own paths makes its own folders.
if(KIV_PATH_DEFAULT STREQUAL "" AND KIV_CPATH_DEFAULT STREQUAL "")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/local/share/kiv/5.2\" \"\$ENV{DESTDIR}/usr/local/lib/kiv/5.2\")
    endif()")
endif()
