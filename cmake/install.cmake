# cmake --install: the tool in bin/, the host libbrenvik.so and the host
# platform libraries it runs on in a private lib/brenvik/ (they are named as
# on a device, liblog.so and libjnigraphics.so, so they must stay out of the
# system's library path), found through a RUNPATH relative to the tool, so
# that any prefix works; the HEIF module the tool loads, libbrenvik_heif.so,
# beside them. The man page and the licence go with them.
include(GNUInstallDirs)

set(BRENVIK_INSTALL_PRIVATE_LIBDIR "lib/brenvik" CACHE STRING
    "Where the tool's private libraries are installed, relative to the prefix")
file(RELATIVE_PATH _brenvik_bin_to_libs "/${CMAKE_INSTALL_BINDIR}" "/${BRENVIK_INSTALL_PRIVATE_LIBDIR}")

set_target_properties(brenvik_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${_brenvik_bin_to_libs}")
install(TARGETS brenvik_tool RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
set_target_properties(brenvik_heif PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS brenvik host_jnigraphics host_log brenvik_heif
  LIBRARY DESTINATION "${BRENVIK_INSTALL_PRIVATE_LIBDIR}")
install(FILES docs/brenvik.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES LICENSE NOTICE README.md CHANGES.md docs/tool.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")

if(BRENVIK_BUILD_TESTS)
  # An install into a temporary prefix, moved elsewhere, runs on a picture
  # with every library it loads from inside the prefix.
  add_test(NAME install.relocated
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-install.sh" "${CMAKE_BINARY_DIR}"
            "${PROJECT_SOURCE_DIR}/docs/images/sample.png" "${PROJECT_VERSION}")
endif()

# For scripts/package.sh, which names the package after it.
set(BRENVIK_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE INTERNAL "The project's version")
