# Warnings for the project's own targets: fuselib_warnings(target).
#
# With clang, the thread-safety analysis checks the locking annotations
# (baselib/ThreadAnnotations.h) and its findings are always errors. Boost
# annotates boost::mutex, the tree's lock, only when asked to.
option(FUSELIB_THREAD_SAFETY_ANALYSIS "Check the locking annotations (clang only)" ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND FUSELIB_THREAD_SAFETY_ANALYSIS)
  set(FUSELIB_CHECK_THREAD_SAFETY ON)
  add_compile_definitions(BOOST_THREAD_ENABLE_THREAD_SAFETY_ANALYSIS)
else()
  set(FUSELIB_CHECK_THREAD_SAFETY OFF)
endif()

function(fuselib_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                         -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast)
  if(FUSELIB_CHECK_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(FUSELIB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
