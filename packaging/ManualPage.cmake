# Renders one scdoc source into a manual page: cmake -DSCDOC=... -DSOURCE=x.1.scd -DOUTPUT=x.1 -P ManualPage.cmake
# Hyphenation stays off for the whole page: a hyphen inserted at a line's end breaks a path or a
# command that is copied from it. scdoc turns it off before the header, but formatters that set it
# anew at the header (from the HY register) would turn it on again.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE page RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
string(REGEX REPLACE "\n(\\.TH [^\n]*)\n" "\n.nr HY 0\n\\1\n.nh\n" page "${page}")
if(NOT page MATCHES "\n\\.nr HY 0\n\\.TH [^\n]*\n\\.nh\n")
  message(FATAL_ERROR "no .TH line in the page made from ${SOURCE}")
endif()
file(WRITE ${OUTPUT} "${page}")
