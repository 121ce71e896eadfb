# The build's taking of files from a pinned npm tarball: a tarball or a file
# whose digest differs from the pinned one is refused and nothing is written;
# a matching tarball in the local cache is used without any download (the
# address given is a closed loopback port).
#   cmake -DSCRIPT=<fetch_npm_package.cmake> -DTARBALL=<addon-fit-0.10.0.tgz> -DWORK=<dir> -P npm_package_test.cmake
set(tarball_sha512 5056240e6e0751a85fda59c4c87be2a39d5334688b2baea6a8fd89a004f2ee14597976863110ebd34262485ee6eb7bd1e562804c5eb4e721208092acc3426931)
set(file_sha384 885fa3a9bbad8b85e507ae1c95680559812c71bf949d246fdd58158a419866efa8b4d167487afbcbb35c29f0671a2ce7)
set(other_sha384 000fa3a9bbad8b85e507ae1c95680559812c71bf949d246fdd58158a419866efa8b4d167487afbcbb35c29f0671a2ce7)

function(run_fetch case tarball_digest file_digest cache result_var output_var)
  set(dir "${WORK}/${case}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DNAME=@xterm/addon-fit@0.10.0 -DURL=http://127.0.0.1:9/addon-fit-0.10.0.tgz
            -DSHA512=${tarball_digest} -DTARBALL=${dir}/packages/addon-fit-0.10.0.tgz -DCACHE=${cache}
            -DDEST=${dir}/out -DFILES=package/lib/addon-fit.js=${file_digest} -P ${SCRIPT}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} "${result}" PARENT_SCOPE)
  # CMake wraps its error text: the words are compared on one line.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}${err}")
  set(${output_var} "${flat}" PARENT_SCOPE)
endfunction()

set(cache "${WORK}/cache")
file(REMOVE_RECURSE "${cache}")
file(MAKE_DIRECTORY "${cache}")
file(COPY_FILE "${TARBALL}" "${cache}/addon-fit-0.10.0.tgz")

run_fetch(good ${tarball_sha512} ${file_sha384} "${cache}" result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a matching cached tarball was not used: ${out}")
endif()
file(SHA384 "${WORK}/good/out/addon-fit.js" digest)
if(NOT digest STREQUAL file_sha384)
  message(FATAL_ERROR "the file taken is not the pinned one")
endif()

# `npm pack @xterm/addon-fit@0.10.0` names the same tarball after its scope too.
set(packed "${WORK}/packed")
file(REMOVE_RECURSE "${packed}")
file(MAKE_DIRECTORY "${packed}")
file(COPY_FILE "${TARBALL}" "${packed}/xterm-addon-fit-0.10.0.tgz")
run_fetch(good_packed ${tarball_sha512} ${file_sha384} "${packed}" result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a matching tarball under the name npm pack gives it was not used: ${out}")
endif()
if(NOT EXISTS "${WORK}/good_packed/out/addon-fit.js")
  message(FATAL_ERROR "the tarball under the name npm pack gives it gave no file")
endif()

run_fetch(damaged_file ${tarball_sha512} ${other_sha384} "${cache}" result out)
if(result EQUAL 0)
  message(FATAL_ERROR "a file that fails its digest was accepted")
endif()
if(EXISTS "${WORK}/damaged_file/out/addon-fit.js")
  message(FATAL_ERROR "a file that fails its digest was written")
endif()
string(FIND "${out}" "package/lib/addon-fit.js has sha384 ${file_sha384}, not the pinned ${other_sha384}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no clear message for a file that fails its digest: ${out}")
endif()

# A cached tarball that is not the published one is passed over; the download
# then fails and says so.
string(REPLACE "5056" "0000" wrong_sha512 "${tarball_sha512}")
run_fetch(other_tarball ${wrong_sha512} ${file_sha384} "${cache}" result out)
if(result EQUAL 0)
  message(FATAL_ERROR "a tarball that fails its digest was accepted")
endif()
if(EXISTS "${WORK}/other_tarball/out/addon-fit.js")
  message(FATAL_ERROR "a tarball that fails its digest gave a file")
endif()
string(FIND "${out}" "the download failed" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no clear message for a failed download: ${out}")
endif()
string(FIND "${out}" "make run KIVO_NPM_CACHE=<folder>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "a failed download does not say how to give the folder of tarballs: ${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
