# Run by CPack after the packages are made (CPACK_POST_BUILD_SCRIPTS in
# cmake/KesPackaging.cmake). CPack's debug-symbols packages (.ddeb) come out
# with two faults that dpkg and lintian refuse: their md5sums list the
# files by CPack's own absolute staging path instead of the path in the
# package, and they have no documentation folder. Each is unpacked, given
# an md5sums of its own files and, as debhelper's dbgsym packages have,
# usr/share/doc/<package>-dbgsym as a symbolic link to the folder of the
# package whose symbols it holds (which carries the copyright), and packed
# again.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${file}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${file} failed")
  endif()
  execute_process(COMMAND dpkg-deb -f "${file}" Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "-dbgsym$" "" base "${package}")
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT members)
  set(sums "")
  foreach(m IN LISTS members)
    file(MD5 "${tree}/${m}" sum)
    string(APPEND sums "${sum}  ${m}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(REMOVE_RECURSE "${tree}/usr/share/doc/${package}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${base}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${file}"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${file} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
