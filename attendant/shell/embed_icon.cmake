# Writes the PNG file IN as a C++ byte array to OUT (the window's icon).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" chars)
math(EXPR size "${chars} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\nextern const unsigned char kTellboxIconPng[] = {${bytes}};\nextern const unsigned int kTellboxIconPngSize = ${size};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
