# Fills the bundle's Info.plist from Bexil.xcconfig when it exists. The
# xcconfig form is KEY = VALUE per line; "//" starts a comment and "$()"
# expands to nothing, so URLs are written as https:/$()/host.
set(BEXIL_XCCONFIG ${CMAKE_SOURCE_DIR}/Bexil.xcconfig)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BEXIL_XCCONFIG})

set(BEXIL_PLIST_ENTRIES "")
if(EXISTS ${BEXIL_XCCONFIG})
  file(STRINGS ${BEXIL_XCCONFIG} lines)
  foreach(line IN LISTS lines)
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

configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${BEXIL_BUNDLE_DIR}/Info.plist @ONLY)
add_custom_target(bexil_info_plist)
