include(CMakePackageConfigHelpers)

set(FUSELIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fuselib)

# The libraries find each other next to themselves wherever the prefix lies;
# a program finds the first one by its own means (README, "Linking").
set_target_properties(fuselib fusemount PROPERTIES INSTALL_RPATH "$ORIGIN")

# Two components, one Debian package each (cmake/packaging.cmake): what a
# program needs to run, and what building against the libraries needs.
install(TARGETS baselib fuselib fusemount
        EXPORT fuselibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        FILE_SET HEADERS DESTINATION ${FUSELIB_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT fuselibTargets NAMESPACE fuselib:: DESTINATION ${FUSELIB_CMAKE_DIR}
        COMPONENT Development)

configure_package_config_file(cmake/fuselibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/fuselibConfig.cmake
                              INSTALL_DESTINATION ${FUSELIB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fuselibConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fuselibConfig.cmake
              ${PROJECT_BINARY_DIR}/fuselibConfigVersion.cmake
        DESTINATION ${FUSELIB_CMAKE_DIR} COMPONENT Development)

# pkg-config files that name the prefix relative to their own folder, so that
# an installed tree may be moved or installed with --prefix anywhere.
foreach(dir CMAKE_INSTALL_LIBDIR FUSELIB_INSTALL_INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} is [${${dir}}]; the pkg-config files of fuselib name their "
                        "folders relative to the prefix, so give it relative to the prefix.")
  endif()
endforeach()
file(RELATIVE_PATH FUSELIB_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" FUSELIB_PC_TO_PREFIX "${FUSELIB_PC_TO_PREFIX}")
foreach(pc fuselib-base fuselib fusemount)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endforeach()
