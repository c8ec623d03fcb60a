# The host Qt's version stands for the kit's.
include("${VELMORA_HOST_QT6_DIR}/Qt6ConfigVersion.cmake")
