# FUSELIB_SANITIZE applies to everything the project builds, so a sanitizer
# sees both sides of every call.
if(FUSELIB_SANITIZE)
  add_compile_options(-fsanitize=${FUSELIB_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${FUSELIB_SANITIZE})
endif()
