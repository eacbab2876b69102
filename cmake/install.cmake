# What `cmake --install` puts where (GNUInstallDirs): the public headers under
# include/tvr/, libtavrel.so with its version links, tvr and its drov link,
# the CMake package (find_package(Tavrel) gives Tavrel::tavrel) and tavrel.pc.

install(TARGETS tavrel EXPORT TavrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink tvr
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/drov\")")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tvr DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(TVR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrel)
install(EXPORT TavrelTargets NAMESPACE Tavrel:: DESTINATION ${TVR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TavrelConfig.cmake INSTALL_DESTINATION ${TVR_CMAKE_DIR})
# Stored formats and the API may still change before 1.0: only the same
# minor version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrelConfig.cmake ${PROJECT_BINARY_DIR}/TavrelConfigVersion.cmake
  DESTINATION ${TVR_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the package
# may be installed anywhere (cmake --install --prefix, DESTDIR). The
# compression libraries are private: needed only to link statically.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TVR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TVR_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TVR_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TVR_PC_PREFIX "\${pcfiledir}/${up}")
  set(TVR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TVR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrel.pc.in ${PROJECT_BINARY_DIR}/tavrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
