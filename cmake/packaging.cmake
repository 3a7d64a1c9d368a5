# Debian packages through CPack, one per install component (README, "Debian packages"):
#   libfuselib0     Runtime      the three shared libraries, named after their SONAME major
#   libfuselib-dev  Development  headers, .so links, .pc files and the CMake package
#
# Included before the libraries' folders: the export headers they install name no
# component, and belong with the other headers.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Development)

# A parent project that installs fuselib makes its own packages.
if(NOT FUSELIB_TOP_LEVEL)
  return()
endif()

# Debian puts packaged files under /usr. Configure the build with
# CMAKE_INSTALL_PREFIX=/usr too, so that GNUInstallDirs picks the multiarch
# library folder (lib/x86_64-linux-gnu); ./dev package does.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fuselib)
set(CPACK_PACKAGE_VENDOR fuselib)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION} (fuselib)")
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "fuselib maintainers <maintainers@fuselib.invalid>")
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian ships libraries without their symbol tables; the dynamic symbols stay.
set(CPACK_STRIP_FILES ON)

# The runtime package's Depends come from the libraries' NEEDED entries
# (libfuse3, Boost.Thread, the C++ runtime); its shlibs file lets programs
# built against it depend on it the same way.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libfuselib${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

# The development package pins the runtime one of its own version. The CMake
# package finds Boost.Thread and Boost.System, fusemount.pc requires fuse3.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libfuselib-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libfuse3-dev, libboost-thread-dev, libboost-system-dev")

include(CPack)

cpack_add_component(Runtime DISPLAY_NAME "Runtime libraries"
  DESCRIPTION "A C++ program registers file objects under slash-separated paths and mounts \
the tree through FUSE from inside the program. This package holds the shared libraries: \
libfuselib (the tree), libfuselib-mount (the mount through libfuse 3) and libfuselib-base \
(the base layer both build on).")
cpack_add_component(Development DISPLAY_NAME "Development files" DEPENDS Runtime
  DESCRIPTION "A C++ program registers file objects under slash-separated paths and mounts \
the tree through FUSE from inside the program. This package holds what building against \
fuselib needs: the headers, the shared library links, the pkg-config files fuselib, \
fusemount and fuselib-base, and the CMake package for find_package(fuselib).")
