# The viewer's page, built into the library, and its OpenSeadragon copy in
# this build tree. Included after cylmosaic_core is defined.

# index.html, viewer.css and viewer.js as string constants of a generated
# header; editing them re-runs this step.
set(_page_dir ${CMAKE_CURRENT_LIST_DIR})
set(_page_header ${CMAKE_BINARY_DIR}/generated/viewer/page_assets.h)
set(_page_text "// Generated from viewer/page/ by viewer/page/viewer.cmake.\n#pragma once\n")
foreach(_pair "kPageTemplate;index.html" "kPageStyle;viewer.css" "kPageScript;viewer.js")
  list(GET _pair 0 _name)
  list(GET _pair 1 _file)
  file(READ ${_page_dir}/${_file} _content)
  string(APPEND _page_text "inline constexpr const char* ${_name} = R\"cylpage(${_content})cylpage\";\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page_dir}/${_file})
endforeach()
file(WRITE ${_page_header}.new "${_page_text}")
configure_file(${_page_header}.new ${_page_header} COPYONLY)
target_include_directories(cylmosaic_core PRIVATE ${CMAKE_BINARY_DIR}/generated)

# The pinned OpenSeadragon, fetched with npm into this build tree when it is
# not there yet (scripts/viewer-assets); the tool finds it beside itself.
set(CYLMOSAIC_OPENSEADRAGON_BUILD_DIR ${CMAKE_BINARY_DIR}/openseadragon)
if(NOT EXISTS ${CYLMOSAIC_OPENSEADRAGON_BUILD_DIR}/openseadragon.min.js)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/viewer-assets ${CYLMOSAIC_OPENSEADRAGON_BUILD_DIR}
                  RESULT_VARIABLE _assets_status OUTPUT_QUIET ERROR_VARIABLE _assets_error)
  if(NOT _assets_status EQUAL 0)
    message(WARNING "OpenSeadragon could not be fetched (${_assets_error}); --viewer will say so")
  endif()
endif()
target_compile_definitions(cylmosaic_core PRIVATE
  CYLMOSAIC_OPENSEADRAGON_BUILD_DIR="${CYLMOSAIC_OPENSEADRAGON_BUILD_DIR}")
# cmake/install.cmake installs this copy where the installed tool looks.
