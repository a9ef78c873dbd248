# What the kit's installed programs (tools/ and apps/) share.
include(GNUInstallDirs)

# Installs the tool beside the kit's libraries (which it finds relative to
# itself) with its manual page, made from its own --help and --version.
# A tool built on tools/common answers --help-all with every command's
# synopsis, options and examples (ORVEX_FULL_HELP); others give --help.
function(orvex_install_tool name summary)
  set(help --help)
  get_target_property(full ${name} ORVEX_FULL_HELP)
  if(full)
    set(help --help-all)
  endif()
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "\$ORIGIN/${bin_to_lib}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  find_program(ORVEX_HELP2MAN help2man REQUIRED)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${ORVEX_HELP2MAN} --no-info --section=1 --name "${summary}" --help-option=${help} --output=${page}
            $<TARGET_FILE:${name}>
    DEPENDS ${name}
    COMMENT "Manual page of ${name}")
  add_custom_target(${name}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
