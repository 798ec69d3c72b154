# The macOS parts of the build: the Objective-C++ backends and the application bundle.
# Included on every platform, so that the Linux build can check the bundle's Info.plist too; the
# functions that need Apple's tools are only called on Apple platforms.

set(LUMEDRIX_MACOS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The *_macos.mm backends of a target: ARC, and the frameworks they call. ScreenCaptureKit is
# linked weakly: it exists from macOS 12.3 on, and the capture checks the OS version first.
function(lumedrix_macos_backends target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)
  target_link_libraries(${target} PUBLIC
    "$<LINK_LIBRARY:FRAMEWORK,Foundation>"
    "$<LINK_LIBRARY:FRAMEWORK,AppKit>"
    "$<LINK_LIBRARY:FRAMEWORK,CoreGraphics>"
    "$<LINK_LIBRARY:WEAK_FRAMEWORK,ScreenCaptureKit>")
endfunction()

# Writes the bundle's Info.plist: identity, version, the deep-link scheme, the camera and
# microphone usage texts and the icon's file name.
function(lumedrix_info_plist output)
  set(MACOSX_BUNDLE_EXECUTABLE_NAME lumedrix)
  set(MACOSX_BUNDLE_BUNDLE_NAME ${LUMEDRIX_PRODUCT_NAME})
  set(MACOSX_BUNDLE_GUI_IDENTIFIER ${LUMEDRIX_BUNDLE_IDENTIFIER})
  set(MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
  set(MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
  set(MACOSX_BUNDLE_ICON_FILE icon.icns)
  configure_file(${LUMEDRIX_MACOS_DIR}/Info.plist.in ${output} @ONLY)
endfunction()

# Makes the executable target an application bundle: the Info.plist above, and icon.icns, which
# iconutil builds from the committed icon set (make_iconset.py draws it).
function(lumedrix_macos_bundle target)
  set(plist ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
  lumedrix_info_plist(${plist})
  set(icns ${CMAKE_CURRENT_BINARY_DIR}/icon.icns)
  file(GLOB pngs CONFIGURE_DEPENDS ${LUMEDRIX_MACOS_DIR}/icon.iconset/*.png)
  add_custom_command(OUTPUT ${icns}
    COMMAND iconutil -c icns -o ${icns} ${LUMEDRIX_MACOS_DIR}/icon.iconset
    DEPENDS ${pngs}
    COMMENT "Making the bundle icon"
    VERBATIM)
  target_sources(${target} PRIVATE ${icns})
  set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(${target} PROPERTIES MACOSX_BUNDLE TRUE MACOSX_BUNDLE_INFO_PLIST ${plist})
endfunction()
