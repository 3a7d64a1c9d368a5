include(CMakePackageConfigHelpers)

set(FUSELIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fuselib)

install(TARGETS baselib fuselib fusemount
        EXPORT fuselibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT fuselibTargets NAMESPACE fuselib:: DESTINATION ${FUSELIB_CMAKE_DIR})

configure_package_config_file(cmake/fuselibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/fuselibConfig.cmake
                              INSTALL_DESTINATION ${FUSELIB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fuselibConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fuselibConfig.cmake
              ${PROJECT_BINARY_DIR}/fuselibConfigVersion.cmake
        DESTINATION ${FUSELIB_CMAKE_DIR})

configure_file(cmake/fuselib.pc.in ${PROJECT_BINARY_DIR}/fuselib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fuselib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
