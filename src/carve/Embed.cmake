# Turns the readable signature table into a header holding its text.
file(READ ${IN} text)
file(WRITE ${OUT}.tmp "// Generated from signatures.table by the build; edit the table instead.\n#pragma once\n"
     "namespace velmora::carve {\ninline constexpr const char* kDefaultTableText = R\"table(${text})table\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
