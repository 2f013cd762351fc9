# Holds every project include under src/ against the layers:
#
#   protocol, cli      the wire format; the programs' command-line conventions
#   plugin, sim        the driver (with its profile); the simulated controller
#   host               hosting one driver
#   dome               the dome as a service, for every front end
#   http               the HTTP server
#   alpaca, pages      the Alpaca protocol; the pages in the browser
#   domectl            the program
#
# A folder includes only itself and the folders it may build on; every
# project include is written with its folder ("host/dialog_object.h"); the
# simulator's library includes only protocol/ (its program's main also uses
# the command-line conventions). Run as: cmake -DSOURCE_DIR=src -P layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layers.cmake: SOURCE_DIR is not set")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(allowed_protocol "")
set(allowed_cli "")
set(allowed_plugin protocol)
set(allowed_sim protocol)
set(allowed_host protocol plugin)
set(allowed_dome protocol plugin host)
set(allowed_http protocol plugin host dome)
set(allowed_alpaca protocol plugin host dome http)
set(allowed_pages protocol plugin host dome http)
set(allowed_domectl protocol cli plugin sim host dome http alpaca pages)
set(layers protocol cli plugin sim host dome http alpaca pages domectl)

set(faults "")
foreach(layer IN LISTS layers)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${layer})
    list(APPEND faults "src/${layer} is missing")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  if(NOT sources)
    list(APPEND faults "src/${layer} holds no source")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      if(NOT included MATCHES "/")
        list(APPEND faults "${source}: \"${included}\" is written without its folder")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" folder "${included}")
      if(NOT folder IN_LIST layers)
        list(APPEND faults "${source}: \"${included}\" is in no folder of src")
        continue()
      endif()
      set(may ${allowed_${layer}} ${layer})
      if(source STREQUAL "sim/main.cpp")
        list(APPEND may cli)
      endif()
      if(NOT folder IN_LIST may)
        list(APPEND faults "${source}: includes \"${included}\", but ${layer} may build only on: ${allowed_${layer}}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that break the layers:\n  ${text}")
endif()
message(STATUS "includes keep the layers")
