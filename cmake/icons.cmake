# The program's icon. icons/icon.svg is the one drawing; the build renders
# from it, into <build>/icons:
#   png/<n>.png                 square renderings, n = 16 ... 512 (the hicolor
#                               theme's sizes, installed by cmake/install.cmake)
#   icon.png, icon.ico, icon.icns   the bundle icons (512 px; 16-256 px;
#                               16-512 px)
# and compiles the small sizes into the program as a GResource, which the
# window shows as its icon (it has no installed theme to find when run from a
# build tree).
find_program(VANTREL_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(VANTREL_ICOTOOL icotool REQUIRED)
find_program(VANTREL_PNG2ICNS png2icns REQUIRED)
find_program(VANTREL_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(VANTREL_ICON_SVG ${PROJECT_SOURCE_DIR}/icons/icon.svg)
set(VANTREL_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
set(VANTREL_ICON_SIZES 16 24 32 48 64 128 256 512)

set(_pngs "")
set(_render "")
foreach(size IN LISTS VANTREL_ICON_SIZES)
  list(APPEND _pngs ${VANTREL_ICON_DIR}/png/${size}.png)
  list(APPEND _render COMMAND ${VANTREL_RSVG_CONVERT} --width ${size} --height ${size}
       --output ${VANTREL_ICON_DIR}/png/${size}.png ${VANTREL_ICON_SVG})
endforeach()
add_custom_command(OUTPUT ${_pngs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTREL_ICON_DIR}/png
  ${_render}
  DEPENDS ${VANTREL_ICON_SVG}
  COMMENT "Rendering the icon"
  VERBATIM)

set(_png ${VANTREL_ICON_DIR}/png)
# ICO keeps 256 px as PNG (--raw), as Windows expects; ICNS takes the sizes
# Apple's format has slots for.
add_custom_command(OUTPUT ${VANTREL_ICON_DIR}/icon.png ${VANTREL_ICON_DIR}/icon.ico ${VANTREL_ICON_DIR}/icon.icns
  COMMAND ${CMAKE_COMMAND} -E copy ${_png}/512.png ${VANTREL_ICON_DIR}/icon.png
  COMMAND ${VANTREL_ICOTOOL} --create --output=${VANTREL_ICON_DIR}/icon.ico
          ${_png}/16.png ${_png}/24.png ${_png}/32.png ${_png}/48.png ${_png}/64.png ${_png}/128.png --raw=${_png}/256.png
  COMMAND ${VANTREL_PNG2ICNS} ${VANTREL_ICON_DIR}/icon.icns
          ${_png}/16.png ${_png}/32.png ${_png}/48.png ${_png}/128.png ${_png}/256.png ${_png}/512.png > /dev/null
  DEPENDS ${_pngs}
  COMMENT "Making the bundle icons"
  VERBATIM)
add_custom_target(vantrel_icons ALL
  DEPENDS ${VANTREL_ICON_DIR}/icon.png ${VANTREL_ICON_DIR}/icon.ico ${VANTREL_ICON_DIR}/icon.icns)

# The window's icons: one resource per size up to 128 px (X11 window managers
# get no larger ones from GTK), under /com/vantrel/desktop/icons/<n>.png.
set(_resource_xml ${VANTREL_ICON_DIR}/icons.gresource.xml)
set(_resource_c ${VANTREL_ICON_DIR}/icon_resources.c)
set(_files "")
foreach(size 16 24 32 48 64 128)
  string(APPEND _files "    <file compressed=\"false\">${size}.png</file>\n")
endforeach()
file(CONFIGURE OUTPUT ${_resource_xml} CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"/com/vantrel/desktop/icons\">
${_files}  </gresource>
</gresources>
")
add_custom_command(OUTPUT ${_resource_c}
  COMMAND ${VANTREL_GLIB_COMPILE_RESOURCES} --sourcedir=${_png} --generate-source --target=${_resource_c}
          ${_resource_xml}
  DEPENDS ${_resource_xml} ${_pngs}
  COMMENT "Compiling the window icons"
  VERBATIM)
# An object library: its registration runs from a constructor that nothing
# refers to, which a static library's archive member would lose at link time.
add_library(vantrel_icon_resource OBJECT ${_resource_c})
target_link_libraries(vantrel_icon_resource PRIVATE PkgConfig::GTKWEB)
if(TARGET vantrel)
  target_link_libraries(vantrel PRIVATE vantrel_icon_resource)
endif()
