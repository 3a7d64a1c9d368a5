# Warnings for the project's own targets: fuselib_warnings(target).
function(fuselib_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                         -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast)
  if(FUSELIB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
