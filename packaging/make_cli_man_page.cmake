# Writes snapsalvage-cli's manual page from its own --help, so that the two
# never disagree. No display is needed: the command line has no window.
#   cmake -DCLI=path -DVERSION=x.y -DOUTPUT=file.1 -P make_cli_man_page.cmake
execute_process(COMMAND ${CLI} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CLI} --help failed: ${rc}")
endif()

# roff reads a backslash as an escape, and a line starting with '.' or "'"
# as a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")

# The usage block (up to the first blank line) is the synopsis.
string(FIND "${help}" "\n\n" blank)
string(SUBSTRING "${help}" 0 ${blank} usage)
math(EXPR rest_start "${blank} + 2")
string(SUBSTRING "${help}" ${rest_start} -1 details)
string(REGEX REPLACE "^usage:\n" "" usage "${usage}")
string(REGEX REPLACE "(^|\n) +" "\\1" usage "${usage}")
string(REPLACE "\n" "\n.br\n" usage "${usage}")

file(WRITE ${OUTPUT}
".TH SNAPSALVAGE-CLI 1 \"\" \"Snapsalvage ${VERSION}\" \"User Commands\"
.SH NAME
snapsalvage-cli \\- rescue photos and other files from damaged or formatted disks
.SH SYNOPSIS
${usage}
.SH DESCRIPTION
.nf
${details}.fi
.SH SEE ALSO
.BR snapsalvage (1)
")
