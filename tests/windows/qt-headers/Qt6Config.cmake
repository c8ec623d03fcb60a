# Stands in for Qt's MinGW kit when the GUI is compiled for Windows here: the host's Qt 6 (same
# API and headers; only its libraries are for Linux), with its shared libraries also named as
# their import libraries, which a Windows target wants. Objects compile against it; nothing
# links with it.
set(_velmora_host_qt "${VELMORA_HOST_QT6_DIR}")
if(NOT EXISTS "${_velmora_host_qt}/Qt6Config.cmake")
  set(Qt6_FOUND FALSE)
  set(Qt6_NOT_FOUND_MESSAGE "VELMORA_HOST_QT6_DIR does not name the host's Qt6 CMake folder")
  return()
endif()
include("${_velmora_host_qt}/Qt6Config.cmake")
foreach(_c Core Gui Widgets Test)
  if(TARGET Qt6::${_c})
    get_target_property(_configs Qt6::${_c} IMPORTED_CONFIGURATIONS)
    foreach(_config ${_configs})
      get_target_property(_location Qt6::${_c} IMPORTED_LOCATION_${_config})
      set_target_properties(Qt6::${_c} PROPERTIES IMPORTED_IMPLIB_${_config} "${_location}")
    endforeach()
  endif()
endforeach()
