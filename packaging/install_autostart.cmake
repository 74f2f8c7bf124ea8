# Run by `cmake --install`: writes the autostart entry with the host's path
# under the prefix being installed to. A bare program name would be looked
# up on PATH, where a prefix's bin folder often is not.
#   in: autostart_dir (relative: under the prefix), template, work_dir
if(IS_ABSOLUTE "${autostart_dir}")
  set(destination "${autostart_dir}")
else()
  set(destination "${CMAKE_INSTALL_PREFIX}/${autostart_dir}")
endif()
set(host "${CMAKE_INSTALL_PREFIX}/bin/tavolynb")

# A path with blanks or shell characters is quoted, its ", `, $ and \
# escaped; the entry's own escape rule then doubles each \ again, and a
# field code's % is written %%.
if(host MATCHES "[] \t\"'`$\\\\<>~|&;*?#()[]")
  string(REPLACE "\\" "\\\\" quoted "${host}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(TAVOLY_HOST_EXEC "\"${quoted}\"")
else()
  set(TAVOLY_HOST_EXEC "${host}")
endif()
string(REPLACE "%" "%%" TAVOLY_HOST_EXEC "${TAVOLY_HOST_EXEC}")

configure_file("${template}" "${work_dir}/tavolynb.desktop" @ONLY)
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${work_dir}/tavolynb.desktop")
