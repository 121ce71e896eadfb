# kivo_npm_package(OUT_VAR NAME <package@version> URL <tarball> SHA512 <hex>
#                  FILES <path in tarball>=<sha384 hex>...)
# Files of a pinned npm package for the build, fetched and checked at build
# time (fetch_npm_package.cmake); OUT_VAR names them in the build dir.
set(KIVO_NPM_CACHE "" CACHE PATH
    "A folder of npm package tarballs the build uses before downloading them")

function(kivo_npm_package out_var)
  cmake_parse_arguments(P "" "NAME;URL;SHA512" "FILES" ${ARGN})
  get_filename_component(tarball_name "${P_URL}" NAME)
  set(dest ${PROJECT_BINARY_DIR}/npm-files)
  set(outputs "")
  foreach(entry IN LISTS P_FILES)
    string(REGEX REPLACE "=.*$" "" inner "${entry}")
    get_filename_component(base "${inner}" NAME)
    list(APPEND outputs ${dest}/${base})
  endforeach()
  list(JOIN P_FILES "|" files_arg)
  set(script ${PROJECT_SOURCE_DIR}/cmake/fetch_npm_package.cmake)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DNAME=${P_NAME} -DURL=${P_URL} -DSHA512=${P_SHA512}
            -DTARBALL=${PROJECT_BINARY_DIR}/npm-packages/${tarball_name} -DCACHE=${KIVO_NPM_CACHE}
            -DDEST=${dest} -DFILES=${files_arg} -P ${script}
    DEPENDS ${script}
    COMMENT "Taking ${P_NAME} from its pinned npm tarball"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
