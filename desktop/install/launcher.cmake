# Writes the app-menu launcher at install time, when the prefix is known (a `cmake --install
# --prefix` or a package's), and installs it. In: TAVRIN_LAUNCHER_TEMPLATE, TAVRIN_LAUNCHER_MADE
# (where the filled launcher is written first), TAVRIN_LAUNCHER_PROGRAM (the program's path below
# the prefix).
set(exec "${CMAKE_INSTALL_PREFIX}/${TAVRIN_LAUNCHER_PROGRAM}")
# An Exec argument with other characters goes in double quotes, where ", `, $ and \ take a
# backslash; the value as a whole then doubles every backslash, and a % is written %%.
if(exec MATCHES "[^A-Za-z0-9_./+-]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
endif()
set(TAVRIN_LAUNCHER_EXEC "${exec}")
file(READ "${TAVRIN_LAUNCHER_TEMPLATE}" text)
string(CONFIGURE "${text}" text @ONLY)
file(WRITE "${TAVRIN_LAUNCHER_MADE}" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${TAVRIN_LAUNCHER_MADE}")
