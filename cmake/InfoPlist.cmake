# Fills the bundle's Info.plist from Bexil.xcconfig when it exists. The
# xcconfig form is KEY = VALUE per line; "//" starts a comment and "$()"
# expands to nothing, so URLs are written as https:/$()/host.
#
# Included by the build, this writes the file at configure time and adds a
# target that writes it again at every build (the file changes only when
# its text does), so a Bexil.xcconfig created or edited after configuring is
# picked up by the next build. Run with -P, it only does the writing.

function(bexil_write_info_plist xcconfig template out version)
  set(BEXIL_PLIST_ENTRIES "")
  if(EXISTS ${xcconfig})
    # Split into lines by hand: ";" and "[" "]" would otherwise act as CMake
    # list syntax and cut or join values.
    file(READ ${xcconfig} text)
    string(REPLACE ";" "__BEXIL_SEMICOLON__" text "${text}")
    string(REPLACE "[" "__BEXIL_LBRACKET__" text "${text}")
    string(REPLACE "]" "__BEXIL_RBRACKET__" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
      string(REPLACE "__BEXIL_SEMICOLON__" ";" line "${line}")
      string(REPLACE "__BEXIL_LBRACKET__" "[" line "${line}")
      string(REPLACE "__BEXIL_RBRACKET__" "]" line "${line}")
      string(REGEX REPLACE "//.*$" "" line "${line}")
      string(REPLACE "$()" "" line "${line}")
      if(line MATCHES "^[ \t]*(BEXIL_[A-Z_]+)[ \t]*=[ \t]*(.*)$")
        set(key ${CMAKE_MATCH_1})
        string(STRIP "${CMAKE_MATCH_2}" value)
        string(REPLACE "&" "&amp;" value "${value}")
        string(REPLACE "<" "&lt;" value "${value}")
        string(REPLACE ">" "&gt;" value "${value}")
        string(APPEND BEXIL_PLIST_ENTRIES "\t<key>${key}</key>\n\t<string>${value}</string>\n")
      endif()
    endforeach()
  endif()
  set(PROJECT_VERSION ${version})
  configure_file(${template} ${out} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  bexil_write_info_plist("${XCCONFIG}" "${TEMPLATE}" "${OUT}" "${VERSION}")
  return()
endif()

set(BEXIL_XCCONFIG ${CMAKE_SOURCE_DIR}/Bexil.xcconfig)
set(BEXIL_INFO_PLIST_TEMPLATE ${CMAKE_SOURCE_DIR}/cmake/Info.plist.in)
bexil_write_info_plist(${BEXIL_XCCONFIG} ${BEXIL_INFO_PLIST_TEMPLATE} ${BEXIL_BUNDLE_DIR}/Info.plist ${PROJECT_VERSION})
add_custom_target(bexil_info_plist ALL
  COMMAND ${CMAKE_COMMAND} -DXCCONFIG=${BEXIL_XCCONFIG} -DTEMPLATE=${BEXIL_INFO_PLIST_TEMPLATE}
          -DOUT=${BEXIL_BUNDLE_DIR}/Info.plist -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Writing Bexil.app/Info.plist"
  VERBATIM)
