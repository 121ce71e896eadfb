# Writes OUT, a C++ file defining NAME (in namespace NS) as the text of IN.
file(READ ${IN} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${text}")
file(WRITE ${OUT} "// Generated from ${IN}.\n#include <string_view>\nnamespace ${NS} {\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}\nextern const std::string_view ${NAME}(kBytes, sizeof(kBytes) - 1);\n}\n")
