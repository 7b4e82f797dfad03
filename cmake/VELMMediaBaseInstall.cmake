# Installation: the shared library, the headers a caller needs, a CMake
# package (find_package(VELMMediaBase) gives VELMMediaBase::VELMMediaBase) and
# a pkg-config file, in the GNUInstallDirs places under the prefix.
include(CMakePackageConfigHelpers)

# The headers that the public classes' declarations need, and nothing that
# includes a private or an FFmpeg header (the installed-tree test compiles
# each of them on its own). Kept in their folders, so that their own includes
# ("host/VELString.h") resolve under include/VELMMediaBase.
set(VELM_PUBLIC_HEADERS
  VELMMediaBase.h
  host/VELMMediaExport.h
  host/VELBaseUnknown.h
  host/VELString.h
  host/VELPixelImage.h
  host/VELMMediaPtr.h
  host/VELRecord.h
  host/VELCommand.h
  host/VELWindowSystem.h
  host/VELDialog.h
  host/VELDlgDialog.h
  host/VELDlgFrame.h
  host/VELDlgCombo.h
  host/VELNotification.h
  host/VELDialogResources.h
  siblings/audio/VELMMediaAudioStream.h
  util/VELMMediaPixelConversions.h
  util/VELMMediaPathUtilities.h
  movie/VELMMediaMovie.h
  movie/VELMMediaMovieCodec.h
  movie/VELMMediaVideoParameters.h
  movie/VELMMediaMovieServices.h
  movie/VELMMediaMovieConstants.h
  avi/VELMMediaAVIGenerator.h
  avi/VELMMediaAVIInterpreter.h
  backends/VELMMediaMovieDX.h
  backends/VELMMediaMovieCoreLib.h
  backends/VELMMediaCompressorChooser.h
  services/VELVideo.h
  services/VELMMediaMovieCodecOptionDialog.h
  siblings/video/VELMMediaVideoPlayerDialog.h
  siblings/video/VELMMediaVideoPropertiesDialog.h
)

set(VELM_INCLUDE_DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VELMMediaBase)
foreach(header ${VELM_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${VELM_INCLUDE_DESTINATION}/${dir}
    COMPONENT Development)
endforeach()
# The installed-tree test checks exactly this list.
string(REPLACE ";" "\n" VELM_PUBLIC_HEADER_LINES "${VELM_PUBLIC_HEADERS}")
file(WRITE ${PROJECT_BINARY_DIR}/velm_public_headers.txt "${VELM_PUBLIC_HEADER_LINES}\n")

install(TARGETS VELMMediaBase EXPORT VELMMediaBaseTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)

# The command-line program, which finds the library beside it.
if(TARGET velmmedia)
  file(RELATIVE_PATH VELM_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(velmmedia PROPERTIES INSTALL_RPATH "$ORIGIN/${VELM_BIN_TO_LIB}")
  install(TARGETS velmmedia RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()

set(VELM_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VELMMediaBase)
install(EXPORT VELMMediaBaseTargets NAMESPACE VELMMediaBase:: DESTINATION ${VELM_CMAKE_DESTINATION}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VELMMediaBaseConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VELMMediaBaseConfig.cmake INSTALL_DESTINATION ${VELM_CMAKE_DESTINATION})
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VELMMediaBaseConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VELMMediaBaseConfig.cmake
  ${PROJECT_BINARY_DIR}/VELMMediaBaseConfigVersion.cmake DESTINATION ${VELM_CMAKE_DESTINATION}
  COMPONENT Development)

# pkg-config: paths relative to the file itself, so that the tree can be
# installed under another prefix (cmake --install --prefix) or moved.
set(VELM_PKGCONFIG_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(VELM_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH VELM_PC_UP /prefix/${VELM_PKGCONFIG_DESTINATION} /prefix)
  string(REGEX REPLACE "/$" "" VELM_PC_UP "${VELM_PC_UP}")
  set(VELM_PC_PREFIX "\${pcfiledir}/${VELM_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(VELM_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(VELM_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmmediabase.pc.in
  ${PROJECT_BINARY_DIR}/velmmediabase.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmmediabase.pc DESTINATION ${VELM_PKGCONFIG_DESTINATION}
  COMPONENT Development)
