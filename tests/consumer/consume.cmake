# Installs the package, moves the installed tree to another folder and builds
# programs against it there, with find_package and with pkg-config, as a user
# would. Runs the programs that need no mount; ctest runs the mounting ones.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staged)
file(RENAME ${WORK_DIR}/staged ${prefix})

# Nothing generic in a shared prefix: every file carries the project's name.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
  if(NOT file MATCHES "^(include/fuselib/|${LIBDIR}/libfuselib[-.]|${LIBDIR}/cmake/fuselib/|\
${LIBDIR}/pkgconfig/(fuselib|fuselib-base|fusemount)\\.pc$)")
    message(FATAL_ERROR "installed without the project's name: ${file}")
  endif()
endforeach()

# The libraries find each other in the moved prefix by themselves.
foreach(library libfuselib.so libfuselib-mount.so)
  execute_process(COMMAND ldd ${prefix}/${LIBDIR}/${library} OUTPUT_VARIABLE needed
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR needed MATCHES "not found")
    message(FATAL_ERROR "${library} does not find what it needs:\n${needed}")
  endif()
endforeach()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

run(${CMAKE_COMMAND} -S ${APP_DIR} -B ${WORK_DIR}/find_package -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${flags} -Wall -Wextra -Werror")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
run(${WORK_DIR}/find_package/consumer-tree)

# Through pkg-config the program names the library folder itself (here as an
# RPATH); the libraries find each other through their own $ORIGIN RUNPATH.
file(MAKE_DIRECTORY ${WORK_DIR}/pkg_config)
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig ${PKG_CONFIG})
set(programs tree mount)
set(modules fuselib fusemount)
foreach(program module IN ZIP_LISTS programs modules)
  execute_process(COMMAND ${pkg_config} --cflags --libs ${module}
                  OUTPUT_VARIABLE module_flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  execute_process(COMMAND ${pkg_config} --variable=libdir ${module}
                  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${module} in ${prefix}")
  endif()
  message(STATUS "pkg-config ${module}: ${module_flags}")
  separate_arguments(module_flags UNIX_COMMAND "${module_flags}")
  run(${CXX} -std=c++17 ${flags} -Wall -Wextra -Werror
      -o ${WORK_DIR}/pkg_config/consumer-${program} ${APP_DIR}/${program}.cpp ${module_flags}
      -Wl,-rpath,${libdir})
endforeach()
run(${WORK_DIR}/pkg_config/consumer-tree)
