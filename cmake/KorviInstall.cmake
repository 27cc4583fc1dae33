# The installation as the installer lays it out. The install prefix is a platform root: every file goes where the
# programs look for it by its macOS path below that root (Platform::systemPath), e.g.
#   cmake --install build --prefix /srv/mac            # everything
#   cmake --install build --prefix /srv/mac --component relay
# Each component holds its programs with every library they load, so that a part installs and runs on its own:
#   app       "Korvi Backup" with its resources and the scheme handler, in the app bundle
#   app-resources  the app bundle's resources alone (style sheets, pictures and their list, the log's levels)
#   daemon    the daemon and its engine worker, with the daemon's resources, in the daemon's bundle
#   relay     alert-relay, in the daemon's bundle
#   notifier  the notification agent with its picture, in its own bundle
#   kext      the extension bundle: the device host with its own copy of the libraries it loads
#   markers   what the installer leaves in the working space (authCheck)
#   macos-standin  the stand-in Mac's tools, for the tests and the desktop program (not part of the installation)
# Programs find their libraries through a RUNPATH relative to themselves ($ORIGIN), so an installed tree works
# wherever it is copied.
# Each component has a build target, korvi-component-<name>, that builds everything the component installs from the
# build tree; build that before installing the component (scripts/run.sh, the desktop program and the tests that
# install do). The install rules below name what they need (korvi_component_needs); the test
# install_components_test checks from the build graph that nothing installed is left out.

set(KORVI_INSTALL_APP "Applications/Korvi Backup.app/Contents")
set(KORVI_INSTALL_FRAMEWORKS "${KORVI_INSTALL_APP}/Frameworks")
set(KORVI_INSTALL_APP_RESOURCES "${KORVI_INSTALL_APP}/Resources")
set(KORVI_INSTALL_DAEMON "${KORVI_INSTALL_APP}/Korvi Backup Daemon.app/Contents")
set(KORVI_INSTALL_NOTIFIER "${KORVI_INSTALL_APP}/Korvi Backup Notifier.app/Contents")
set(KORVI_INSTALL_KEXT "${KORVI_INSTALL_APP}/KorviBackupKextV2.kext/Contents")
set(KORVI_INSTALL_WORKING_SPACE "Library/Tolvern/Korvi Backup")
# Whatever the installing user's umask: every user's programs read the bundles (the relay and the app run as the
# console user).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(KORVI_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "The CA certificates installed as the daemon's certs.pem")

# korvi_component_needs(<component> <targets...>): building korvi-component-<component> builds <targets>.
function(korvi_component_needs component)
  set_property(GLOBAL APPEND PROPERTY KORVI_COMPONENT_NEEDS_${component} ${ARGN})
endfunction()

# korvi_install_libraries(<component> <destination> <libs...>): the shared libraries into <destination>, finding
# each other beside themselves.
function(korvi_install_libraries component destination)
  foreach(lib IN LISTS ARGN)
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${lib} LIBRARY DESTINATION "${destination}" COMPONENT ${component} NAMELINK_SKIP)
  endforeach()
  korvi_component_needs(${component} ${ARGN})
endfunction()

# korvi_install_program(<target> <component> <destination> <frameworks>): the program into <destination>, loading
# its libraries from <frameworks> (both below the prefix).
function(korvi_install_program target component destination frameworks)
  file(RELATIVE_PATH up "/${destination}" "/${frameworks}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}")
  install(TARGETS ${target} RUNTIME DESTINATION "${destination}" COMPONENT ${component})
  korvi_component_needs(${component} ${target})
endfunction()

set(korvi_client_libraries umbrix-core umbrix-dedup korvi-client)

# The daemon, its engine worker (started from beside it) and its resources.
korvi_install_program(korvi-backup-daemon daemon "${KORVI_INSTALL_DAEMON}/MacOS" "${KORVI_INSTALL_FRAMEWORKS}")
korvi_install_program(korvi-backup-engine daemon "${KORVI_INSTALL_DAEMON}/MacOS" "${KORVI_INSTALL_FRAMEWORKS}")
korvi_install_libraries(daemon "${KORVI_INSTALL_FRAMEWORKS}" ${korvi_client_libraries})
install(FILES "${PROJECT_SOURCE_DIR}/client/resources/gpt_header" "${PROJECT_SOURCE_DIR}/client/resources/service.debug"
        DESTINATION "${KORVI_INSTALL_DAEMON}/Resources" COMPONENT daemon)
install(FILES "${KORVI_CA_BUNDLE}" DESTINATION "${KORVI_INSTALL_DAEMON}/Resources" RENAME certs.pem COMPONENT daemon)

# The relay the daemon starts as the console user.
korvi_install_program(alert-relay relay "${KORVI_INSTALL_DAEMON}/MacOS" "${KORVI_INSTALL_FRAMEWORKS}")
korvi_install_libraries(relay "${KORVI_INSTALL_FRAMEWORKS}" ${korvi_client_libraries} tolvmira-qt)

# The notification agent, at the program name its bundle's name gives (Platform::applicationProgram).
korvi_install_program(korvi-backup-notifier notifier "${KORVI_INSTALL_NOTIFIER}/MacOS" "${KORVI_INSTALL_FRAMEWORKS}")
korvi_install_libraries(notifier "${KORVI_INSTALL_FRAMEWORKS}" ${korvi_client_libraries})
install(FILES "${KORVI_NOTIFIER_IMAGE}" DESTINATION "${KORVI_INSTALL_NOTIFIER}/Resources" COMPONENT notifier)
korvi_component_needs(notifier korvi-app-images)

# The extension bundle: the daemon copies it into its working space before loading it, so it carries what it loads.
korvi_install_program(korvi-kexthost kext "${KORVI_INSTALL_KEXT}/MacOS" "${KORVI_INSTALL_KEXT}/Frameworks")
korvi_install_libraries(kext "${KORVI_INSTALL_KEXT}/Frameworks" umbrix-core)

# The installer's marker that lets the daemon's start-up go on before the first sign-in.
install(FILES "${PROJECT_SOURCE_DIR}/client/resources/authCheck" DESTINATION "${KORVI_INSTALL_WORKING_SPACE}"
        COMPONENT markers)

# The desktop app, where the daemon and the scheme handler start it.
if(TARGET korvi-backup-app)
  korvi_install_program(korvi-backup-app app "${KORVI_INSTALL_APP}/MacOS" "${KORVI_INSTALL_FRAMEWORKS}")
  korvi_install_libraries(app "${KORVI_INSTALL_FRAMEWORKS}" ${korvi_client_libraries} tolvmira-qt)
  # The name Platform::applicationProgram gives the bundle's program, and the handler's blank-free one.
  install(CODE [[
    file(CREATE_LINK "Korvi Backup" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/Applications/Korvi Backup.app/Contents/MacOS/korvi-backup" SYMBOLIC)
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/bin")
    file(CREATE_LINK "../../Applications/Korvi Backup.app/Contents/MacOS/Korvi Backup" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/bin/korvi-backup" SYMBOLIC)
  ]] COMPONENT app)
  # xdg-open takes a handler's program as its first blank-separated word: the handler names the link without blanks,
  # at the prefix it is installed to.
  install(CODE [[
    file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/share/applications/korvi-backup-handler.desktop"
"[Desktop Entry]
Type=Application
Name=Korvi Backup
Comment=Hands the sign-in and notification addresses to the running Korvi Backup
Exec=${CMAKE_INSTALL_PREFIX}/usr/bin/korvi-backup %u
NoDisplay=true
Terminal=false
MimeType=x-scheme-handler/korvibackup;
")
  ]] COMPONENT app)

  # The bundle's resources, laid out in the build tree first (korvi-app-resources) from the app's own files and the
  # pictures drawn at build time (KORVI_APP_IMAGES_TARGET into KORVI_APP_IMAGES_DIR), a drawn one replacing a shipped
  # one of the same file name.
  set(resources "${CMAKE_BINARY_DIR}/resources/app/Resources")
  file(GLOB app_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/ui-agent/resources/*.stylesheet"
       "${PROJECT_SOURCE_DIR}/ui-agent/resources/images/*.png" "${PROJECT_SOURCE_DIR}/ui-common/resources/*.stylesheet"
       "${PROJECT_SOURCE_DIR}/widgets/resources/*.stylesheet")
  add_custom_target(korvi-app-resources ALL
    COMMAND "${CMAKE_COMMAND}" -D "APP_RESOURCES=${PROJECT_SOURCE_DIR}/ui-agent/resources"
            -D "WIZARD_RESOURCES=${PROJECT_SOURCE_DIR}/ui-common/resources"
            -D "COMPONENT_STYLE=${PROJECT_SOURCE_DIR}/widgets/resources/component.business.stylesheet"
            -D "DRAWN_IMAGES=${KORVI_APP_IMAGES_DIR}" -D "OUT=${resources}"
            -P "${PROJECT_SOURCE_DIR}/cmake/app_resources.cmake"
    BYPRODUCTS "${resources}/images.json" "${resources}/agent.stylesheet" "${resources}/component.business.stylesheet"
               "${resources}/agent.debug"
    SOURCES ${app_sources} VERBATIM)
  if(TARGET ${KORVI_APP_IMAGES_TARGET})
    add_dependencies(korvi-app-resources ${KORVI_APP_IMAGES_TARGET})
  endif()
  add_dependencies(korvi-backup-app korvi-app-resources)
  foreach(component app app-resources)
    install(DIRECTORY "${resources}/" DESTINATION "${KORVI_INSTALL_APP_RESOURCES}" COMPONENT ${component})
    korvi_component_needs(${component} korvi-app-resources)
  endforeach()
endif()

# The stand-in Mac's tools (testing/macos-standin): its programs in bin/ and the Python package they load beside it.
# Tests and the desktop program stage them below a folder every user may enter, since the console user's session
# runs them and a checkout may lie in a folder only its owner enters (MacosStandin::binDir).
if(KORVI_BUILD_TESTS)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/testing/macos-standin/bin" "${PROJECT_SOURCE_DIR}/testing/macos-standin/standin"
          DESTINATION "." COMPONENT macos-standin USE_SOURCE_PERMISSIONS PATTERN "__pycache__" EXCLUDE)
endif()

# Every component's build target, after all its install rules.
get_cmake_property(korvi_install_components COMPONENTS)
foreach(component IN LISTS korvi_install_components)
  add_custom_target(korvi-component-${component})
  get_property(needs GLOBAL PROPERTY KORVI_COMPONENT_NEEDS_${component})
  if(needs)
    list(REMOVE_DUPLICATES needs)
    add_dependencies(korvi-component-${component} ${needs})
  endif()
endforeach()

if(KORVI_BUILD_TESTS AND CMAKE_GENERATOR MATCHES "Ninja")
  # Read from this tree's install scripts and build graph, nothing built: each component's target builds all it
  # installs; and the check itself on a small project.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME install_components_test
           COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check-install-components.py" --build-dir
                   "${CMAKE_BINARY_DIR}" --cmake "${CMAKE_COMMAND}" --ninja "${CMAKE_MAKE_PROGRAM}"
                   ${korvi_install_components})
  add_test(NAME install_components_checker_test
           COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check-install-components_test.py")
  set_tests_properties(install_components_checker_test PROPERTIES ENVIRONMENT
                       "KORVI_CMAKE=${CMAKE_COMMAND};KORVI_NINJA=${CMAKE_MAKE_PROGRAM}")
  set_tests_properties(install_components_test install_components_checker_test PROPERTIES LABELS test)
endif()
