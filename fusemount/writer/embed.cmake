# Writes the file INPUT as a C++ array named NAME to OUTPUT.
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(([^,]+,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
     "// Made by the build from ${INPUT}.\n#include <cstddef>\n\n"
     "extern const unsigned char ${NAME}[] = {\n${bytes}};\n"
     "extern const std::size_t ${NAME}_size = sizeof ${NAME};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
