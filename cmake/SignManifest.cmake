# Run by CPack once it has staged the installed files (CPACK_PRE_BUILD_SCRIPTS),
# so the manifest lists the programs as they are packaged (stripped). The
# private key's path comes from the environment (KORVEL_MANIFEST_KEY), which
# scripts/package.sh sets; it is never part of the build's configuration.
if(NOT DEFINED ENV{KORVEL_MANIFEST_KEY} OR "$ENV{KORVEL_MANIFEST_KEY}" STREQUAL "")
  message(FATAL_ERROR "No KORVEL_MANIFEST_KEY to sign the manifest with: build the package with scripts/package.sh")
endif()
set(_folder "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/korvel")
execute_process(COMMAND "${CPACK_KORVEL_SIGN_MANIFEST}" "${_folder}" "$ENV{KORVEL_MANIFEST_KEY}"
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "Could not sign the manifest of ${_folder}")
endif()
