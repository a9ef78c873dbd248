# Package files for the installed libraries: one pkg-config file per
# library (orvex-<lib>.pc) and a CMake package whose components are the
# libraries (find_package(orvex COMPONENTS segvault boxfile)). Both find
# the tree relative to where they are installed, so any --prefix works.
include(CMakePackageConfigHelpers)

get_property(orvex_installed GLOBAL PROPERTY ORVEX_INSTALLED_LIBRARIES)
set(orvex_pkg_dir ${CMAKE_BINARY_DIR}/package)
set(orvex_cmake_dest ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)

# "../" once per directory between a path under the prefix and the prefix.
function(orvex_ups out path)
  string(REGEX REPLACE "[^/]+" ".." ups "${path}")
  set(${out} ${ups} PARENT_SCOPE)
endfunction()
orvex_ups(orvex_pc_ups ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
orvex_ups(orvex_cmake_ups ${orvex_cmake_dest})

foreach(lib IN LISTS orvex_installed)
  get_property(deps GLOBAL PROPERTY ORVEX_DEPS_${lib})
  set(requires "")
  set(dep_targets "")
  foreach(dep IN LISTS deps)
    string(APPEND requires " orvex-${dep}")
    list(APPEND dep_targets orvex::${dep})
  endforeach()
  # A library's dependencies are listed so that linking finds what its
  # own undefined symbols need; the run path lets a program built against
  # a prefix outside the loader's paths start without LD_LIBRARY_PATH.
  file(WRITE ${orvex_pkg_dir}/orvex-${lib}.pc
"prefix=\${pcfiledir}/${orvex_pc_ups}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/orvex

Name: orvex-${lib}
Description: orvex ${lib} library
Version: ${PROJECT_VERSION}
Requires:${requires}
Cflags: -I\${includedir}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -l${lib}
")
  install(FILES ${orvex_pkg_dir}/orvex-${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  file(WRITE ${orvex_pkg_dir}/orvex-${lib}-target.cmake
"# orvex::${lib}, the installed shared library.
set(orvex_${lib}_deps ${deps})
foreach(_orvex_dep IN LISTS orvex_${lib}_deps)
  include(\${CMAKE_CURRENT_LIST_DIR}/orvex-\${_orvex_dep}-target.cmake)
endforeach()
if(NOT TARGET orvex::${lib})
  add_library(orvex::${lib} SHARED IMPORTED)
  set_target_properties(orvex::${lib} PROPERTIES
    IMPORTED_LOCATION \"\${_orvex_prefix}/${CMAKE_INSTALL_LIBDIR}/lib${lib}.so.${PROJECT_VERSION}\"
    IMPORTED_SONAME \"lib${lib}.so.${PROJECT_VERSION_MAJOR}\"
    INTERFACE_INCLUDE_DIRECTORIES \"\${_orvex_prefix}/${CMAKE_INSTALL_INCLUDEDIR}/orvex\"
    INTERFACE_LINK_LIBRARIES \"${dep_targets}\")
endif()
")
  install(FILES ${orvex_pkg_dir}/orvex-${lib}-target.cmake DESTINATION ${orvex_cmake_dest})
endforeach()

file(WRITE ${orvex_pkg_dir}/orvexConfig.cmake
"# find_package(orvex [COMPONENTS lib...]): imported targets orvex::<lib>.
# Without components every installed library is imported.
get_filename_component(_orvex_prefix \"\${CMAKE_CURRENT_LIST_DIR}/${orvex_cmake_ups}\" ABSOLUTE)
set(orvex_LIBRARIES_AVAILABLE ${orvex_installed})
set(_orvex_want \${orvex_FIND_COMPONENTS})
if(NOT _orvex_want)
  set(_orvex_want \${orvex_LIBRARIES_AVAILABLE})
endif()
set(orvex_LIBRARIES \"\")
foreach(_orvex_c IN LISTS _orvex_want)
  if(EXISTS \${CMAKE_CURRENT_LIST_DIR}/orvex-\${_orvex_c}-target.cmake)
    include(\${CMAKE_CURRENT_LIST_DIR}/orvex-\${_orvex_c}-target.cmake)
    set(orvex_\${_orvex_c}_FOUND TRUE)
    list(APPEND orvex_LIBRARIES orvex::\${_orvex_c})
  else()
    set(orvex_\${_orvex_c}_FOUND FALSE)
    if(orvex_FIND_REQUIRED_\${_orvex_c})
      set(orvex_FOUND FALSE)
      set(orvex_NOT_FOUND_MESSAGE \"orvex has no library '\${_orvex_c}' (installed: \${orvex_LIBRARIES_AVAILABLE})\")
    endif()
  endif()
endforeach()
unset(_orvex_want)
unset(_orvex_c)
")
write_basic_package_version_file(${orvex_pkg_dir}/orvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${orvex_pkg_dir}/orvexConfig.cmake ${orvex_pkg_dir}/orvexConfigVersion.cmake
  DESTINATION ${orvex_cmake_dest})

if(ORVEX_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/install/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${CMAKE_BINARY_DIR}/tests/install)
endif()
